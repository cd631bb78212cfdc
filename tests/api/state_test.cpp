// The account state of GET /state, assembled by the loopback API from each
// subsystem: the account service's answer with the members this service sets,
// the owner's jobs, what a 401 does to the credential; and opening a Bridge.
#include <gtest/gtest.h>

#include "api/server.hpp"
#include "collection/collection.hpp"
#include "labeling/labeling.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace quiltarium {
namespace {

using namespace testing;

using StateTest = BridgeTest;

// Without a token in the session, `account_state` fails with the sign-in message before building
// any request, so the scripted client records nothing.
TEST_F(StateTest, SignedOutSendsNothing) {
    EXPECT_EQ(failure_of([&] { account_state(*bridge); }), "Sign in to continue");
    EXPECT_TRUE(script->sent().empty());
}

TEST_F(StateTest, MergesTheServiceMembersInOrder) {
    signin::save_session(*bridge, prefix() + "held", "ann\xC3\xA9@example.com");
    script->queue("state", answer(200, R"({"email": "hosted@example.com", "customer": "cus_1",)"
                                       R"( "available": 12, "jobs": [1, 2], "plan": {"n": 1}})"));
    EXPECT_EQ(account_state(*bridge).text,
              R"({"email": "ann\u00e9@example.com", "customer": "cus_1", "available": 12, "jobs": [],)"
              R"( "plan": {"n": 1}, "session_only": false, "collection_plan": null})");
    EXPECT_EQ(signin::session(*bridge).owner, json::value("cus_1"));
    // Exactly one POST goes to the `state` route, with an empty-object body and the saved token as
    // the bearer credential.
    const auto sent = script->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://account.test/functions/v1/quiltarium/state");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(header(sent[0], "Authorization"), "Bearer " + prefix() + "held");
}

// When the service sends neither `email` nor `jobs`, both are appended. `jobs` comes right after
// the service members, then `session_only`, then `email` as null because the session holds none,
// then `collection_plan`.
TEST_F(StateTest, NoEmailAndSessionOnly) {
    signin::session(*bridge).token = prefix() + "held";
    signin::session(*bridge).session_only = true;
    script->queue("state", answer(200, R"({"customer": "cus_2"})"));
    EXPECT_EQ(account_state(*bridge).text,
              R"({"customer": "cus_2", "jobs": [], "session_only": true, "email": null,)"
              R"( "collection_plan": null})");
}

// A missing `customer` fails with the quoted member name, and a non-object answer throws
// WrongType. A 500 surfaces the service's own error text. None of these failures clears the token.
TEST_F(StateTest, UnexpectedAnswers) {
    signin::session(*bridge).token = prefix() + "held";
    script->queue("state", answer(200, R"({"available": 1})"));
    EXPECT_EQ(failure_of([&] { account_state(*bridge); }), "'customer'");
    script->queue("state", answer(200, "[]"));
    EXPECT_THROW(account_state(*bridge), WrongType);
    script->queue("state", answer(500, R"({"error": "Try later"})"));
    EXPECT_EQ(failure_of([&] { account_state(*bridge); }), "Try later");
    EXPECT_EQ(signin::session(*bridge).token, prefix() + "held");
}

// A 401 clears the token and email in memory only: the bytes of session.bin are compared before
// and after. The next call then fails at the sign-in check without a request.
TEST_F(StateTest, UnauthorizedForgetsTheCredentialButKeepsTheFile) {
    signin::save_session(*bridge, prefix() + "revoked", "ann@example.com");
    const std::string file = read_text(account / "session.bin");
    script->queue("state", answer(401, R"({"error": "Device signed out"})"));
    EXPECT_EQ(failure_of([&] { account_state(*bridge); }), "Device signed out");
    EXPECT_EQ(signin::session(*bridge).token, std::nullopt);
    EXPECT_EQ(signin::session(*bridge).email, std::nullopt);
    EXPECT_EQ(read_text(account / "session.bin"), file);
    EXPECT_EQ(failure_of([&] { account_state(*bridge); }), "Sign in to continue");
    // The next start loads the same credential again.
    EXPECT_EQ(signin::session(*make_test_bridge(account, script, test.seams)).token, prefix() + "revoked");
}

// Only jobs whose `owner` equals the answer's `customer` are listed, in insertion order (j-b
// before j-a, not key order). Each listed job gains `designs`, its `keys` serialised to JSON text:
// ["k1","k2"] becomes the string "[\"k1\", \"k2\"]", and [] becomes "[]".
TEST_F(StateTest, ListsTheOwnersJobsInStoreOrderWithTheirDesigns) {
    signin::session(*bridge).token = prefix() + "held";
    labeling::store(*bridge).jobs["j-b"] = json::object{{"owner", "cus_1"}, {"keys", json::array{"k1", "k2"}}};
    labeling::store(*bridge).jobs["j-other"] = json::object{{"owner", "cus_9"}, {"keys", json::array{"k3"}}};
    labeling::store(*bridge).jobs["j-a"] = json::object{{"owner", "cus_1"}, {"keys", json::array{}}};
    // A plan of the owner and one of another account: the owner's is the one listed.
    CollectionPlans& plans = collection::plans(*bridge);
    plans.create("cus_9", json::array{json::array{std::string(64, 'b')}});
    const json::value summary = plans.create("cus_1", json::array{json::array{std::string(64, 'a')}});
    // The two summaries must differ, or the expected text could match whichever plan was picked.
    ASSERT_NE(summary, plans.summary("cus_9"));
    script->queue("state", answer(200, R"({"customer": "cus_1"})"));
    EXPECT_EQ(account_state(*bridge).text,
              R"({"customer": "cus_1", "jobs": [{"owner": "cus_1", "keys": ["k1", "k2"],)"
              R"( "designs": "[\"k1\", \"k2\"]"}, {"owner": "cus_1", "keys": [], "designs": "[]"}],)"
              R"( "session_only": false, "email": null, "collection_plan": )" + json_text(summary) + "}");
    // The stored records are not changed.
    EXPECT_FALSE(labeling::store(*bridge).jobs.at("j-b").as_object().contains("designs"));
}

// The jobs are written into the answer straight from the store: a member the
// account service already sends keeps its place, and so does a record's own
// `designs`; records that are not objects are left out.
TEST_F(StateTest, WritesTheJobsInTheirPlaceWithoutChangingTheStore) {
    // j-1's own `designs` keeps its place before `keys`, but its value becomes the keys text. The
    // é is escaped twice, once inside that text and once when the text itself is written as a JSON
    // string. j-3 has no `keys`, so it gets "[]" appended at its end. j-2, a plain string, is left
    // out.
    signin::session(*bridge).token = prefix() + "held";
    labeling::store(*bridge).jobs["j-1"] = json::object{{"owner", "cus_1"}, {"designs", 7}, {"keys", json::array{"k\xC3\xA9"}}};
    labeling::store(*bridge).jobs["j-2"] = json::value("not a record");
    labeling::store(*bridge).jobs["j-3"] = json::object{{"owner", "cus_1"}, {"status", "active"}};
    // The service's `"jobs": "theirs"` is overwritten in its first position, and 2.5 passes
    // through unchanged.
    script->always("state", answer(200, R"({"jobs": "theirs", "customer": "cus_1", "available": 2.5})"));
    const std::string text = account_state(*bridge).text;
    EXPECT_EQ(text, R"({"jobs": [{"owner": "cus_1", "designs": "[\"k\\u00e9\"]", "keys": ["k\u00e9"]}, )"
                    R"({"owner": "cus_1", "status": "active", "designs": "[]"}], "customer": "cus_1", )"
                    R"("available": 2.5, "session_only": false, "email": null, "collection_plan": null})");
    // Our text is JSON that reads back to itself.
    EXPECT_EQ(json_text(parsed(account_state(*bridge))), text);
    // The answer is built from copies: j-1 still holds 7 and j-3 still has no `designs`.
    EXPECT_EQ(labeling::store(*bridge).jobs.at("j-1").at("designs"), 7);
    EXPECT_FALSE(labeling::store(*bridge).jobs.at("j-3").as_object().contains("designs"));
}

// Opening reads jobs.json from the bridge folder into the store by job id. A top-level array in
// place of an object makes opening throw.
TEST_F(StateTest, OpeningLoadsAnExistingJobStore) {
    write_text(dir / "opened" / "jobs.json", R"({"j1": {"owner": "c1"}, "j2": {}})");
    auto opened = make_test_bridge(dir / "opened", script, test.seams);
    open_bridge(*opened);
    ASSERT_EQ(labeling::store(*opened).jobs.size(), 2u);
    EXPECT_EQ(labeling::store(*opened).jobs.at("j1"), (json::value{{"owner", "c1"}}));

    // The second bridge is built over the same folder, so only the replaced file content differs.
    write_text(dir / "opened" / "jobs.json", "[]");
    EXPECT_ANY_THROW(open_bridge(*make_test_bridge(dir / "opened", script, test.seams)));
}

}  // namespace
}  // namespace quiltarium
