// The account state: the account service's answer with the members this service
// sets, and what a 401 does to the credential.
#include <gtest/gtest.h>

#include "common/common.hpp"
#include "support.hpp"

namespace quiltarium {
namespace {

using namespace testing;

using StateTest = BridgeTest;

TEST_F(StateTest, SignedOutSendsNothing) {
    EXPECT_EQ(failure_of([&] { signin::state(*bridge); }), "Sign in to continue");
    EXPECT_TRUE(script->sent().empty());
}

TEST_F(StateTest, MergesTheServiceMembersInOrder) {
    signin::save_session(*bridge, prefix() + "held", "ann\xC3\xA9@example.com");
    script->queue("state", answer(200, R"({"email": "hosted@example.com", "customer": "cus_1",)"
                                       R"( "available": 12, "jobs": [1, 2], "plan": {"n": 1}})"));
    const json::value state = signin::state(*bridge);
    EXPECT_EQ(json_text(state),
              R"({"email": "ann\u00e9@example.com", "customer": "cus_1", "available": 12, "jobs": [],)"
              R"( "plan": {"n": 1}, "session_only": false, "collection_plan": null})");
    EXPECT_EQ(bridge->owner, json::value("cus_1"));
    const auto sent = script->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://account.test/functions/v1/quiltarium/state");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(header(sent[0], "Authorization"), "Bearer " + prefix() + "held");
}

TEST_F(StateTest, NoEmailAndSessionOnly) {
    bridge->token = prefix() + "held";
    bridge->session_only = true;
    script->queue("state", answer(200, R"({"customer": "cus_2"})"));
    EXPECT_EQ(json_text(signin::state(*bridge)),
              R"({"customer": "cus_2", "jobs": [], "session_only": true, "email": null,)"
              R"( "collection_plan": null})");
}

TEST_F(StateTest, UnexpectedAnswers) {
    bridge->token = prefix() + "held";
    script->queue("state", answer(200, R"({"available": 1})"));
    EXPECT_EQ(failure_of([&] { signin::state(*bridge); }), "'customer'");
    script->queue("state", answer(200, "[]"));
    EXPECT_THROW(signin::state(*bridge), WrongType);
    script->queue("state", answer(500, R"({"error": "Try later"})"));
    EXPECT_EQ(failure_of([&] { signin::state(*bridge); }), "Try later");
    EXPECT_EQ(bridge->token, prefix() + "held");
}

TEST_F(StateTest, UnauthorizedForgetsTheCredentialButKeepsTheFile) {
    signin::save_session(*bridge, prefix() + "revoked", "ann@example.com");
    const std::string file = read_text(account / "session.bin");
    script->queue("state", answer(401, R"({"error": "Device signed out"})"));
    EXPECT_EQ(failure_of([&] { signin::state(*bridge); }), "Device signed out");
    EXPECT_EQ(bridge->token, std::nullopt);
    EXPECT_EQ(bridge->email, std::nullopt);
    EXPECT_EQ(read_text(account / "session.bin"), file);
    EXPECT_EQ(failure_of([&] { signin::state(*bridge); }), "Sign in to continue");
    // The next start loads the same credential again.
    EXPECT_EQ(make_test_bridge(account, script, test.seams)->token, prefix() + "revoked");
}

TEST_F(StateTest, ListsTheOwnersJobsInStoreOrderWithTheirDesigns) {
    bridge->token = prefix() + "held";
    bridge->jobs["j-b"] = json::object{{"owner", "cus_1"}, {"keys", json::array{"k1", "k2"}}};
    bridge->jobs["j-other"] = json::object{{"owner", "cus_9"}, {"keys", json::array{"k3"}}};
    bridge->jobs["j-a"] = json::object{{"owner", "cus_1"}, {"keys", json::array{}}};
    bridge->plan_summary = [](const json::value& owner) {
        return json::value(json::object{{"for", owner}});
    };
    script->queue("state", answer(200, R"({"customer": "cus_1"})"));
    EXPECT_EQ(json_text(signin::state(*bridge)),
              R"({"customer": "cus_1", "jobs": [{"owner": "cus_1", "keys": ["k1", "k2"],)"
              R"( "designs": "[\"k1\", \"k2\"]"}, {"owner": "cus_1", "keys": [], "designs": "[]"}],)"
              R"( "session_only": false, "email": null, "collection_plan": {"for": "cus_1"}})");
    // The stored records are not changed.
    EXPECT_FALSE(bridge->jobs.at("j-b").as_object().contains("designs"));
}

TEST_F(StateTest, FreeLabelBackupOnlyForTheSignedInOwner) {
    bridge->token = prefix() + "held";
    struct {
        const char* body;
        bool sent;
    } cases[] = {
        {R"({"owner": "cus_2", "designs": ["d"]})", false},
        {R"({"designs": ["d"]})", false},
        {R"({"owner": null})", false},
        {R"({"owner": "cus_1", "designs": ["d"]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        script->requests.clear();
        script->queue("state", answer(200, R"({"customer": "cus_1"})"));
        if (c.sent) script->queue("backup/free-labels", answer(200, R"({"saved": 1})"));
        const std::string failure = failure_of([&] {
            EXPECT_EQ(json_text(signin::backup_free_labels(*bridge, parse_json(c.body))),
                      R"({"saved": 1})");
        });
        const auto sent = script->sent();
        if (c.sent) {
            EXPECT_EQ(failure, "");
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[1].body, R"({"designs": ["d"]})");
        } else {
            EXPECT_EQ(failure, "Account changed. Please retry backup.");
            EXPECT_EQ(sent.size(), 1u) << "only the account state was asked";
        }
    }
}

}  // namespace
}  // namespace quiltarium
