// The labeling estimate: restore slices, the grouping table, blocked designs, the
// recovery job and the scan of saved deliveries, and bodies it refuses.
#include "support.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium::testing {
namespace {

using EstimateTest = LabelingTest;

// Builds a JSON array of strings, keeping the order and any repeats of the list.
json::array texts(std::initializer_list<std::string> items) {
    json::array out;
    for (const std::string& item : items) out.emplace_back(item);
    return out;
}

// An empty selection makes no hosted call yet still returns a full quote. The quote id is 36
// characters long, and the owner comes from the fixture's account state.
TEST_F(EstimateTest, EmptySelectionMakesNoCall) {
    const json::value quote = parsed(labeling::assess(*bridge, json::object{{"items", json::array{}}}));
    EXPECT_TRUE(hosted_paths().empty());
    json::object rest = quote.as_object();
    EXPECT_EQ(rest.at("quote").as_string().size(), 36u);
    // Replacing the generated id with a fixed "Q" lets the rest of the quote be compared as exact
    // text.
    rest["quote"] = "Q";
    EXPECT_EQ(json_text(rest),
              R"({"quote": "Q", "aliases": {}, "restored": {}, "groups": [], "pending": [], "needed": 0, "credits": 0,)"
              R"( "unsupported": 0, "blocked": 0, "owner": "cus_1", "delivery_receipts": [], "delivery_confirmed": []})");
}

// 4500 items are restored in slices of at most 2000, so three requests of 2000, 2000 and 500. Each
// restore answer is queued ahead.
TEST_F(EstimateTest, RestoresInSlicesOf2000) {
    json::array items;
    for (int i = 0; i < 4500; ++i) items.emplace_back(fp(std::to_string(i)));
    for (int i = 0; i < 3; ++i) queue("restore", R"({"restored": {}, "aliases": {}})");
    const json::value quote = parsed(labeling::assess(*bridge, json::object{{"items", items}}));
    const auto sent = sent_to("restore");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].at("hashes").as_array().size(), 2000u);
    EXPECT_EQ(sent[1].at("hashes").as_array().size(), 2000u);
    EXPECT_EQ(sent[2].at("hashes").as_array().size(), 500u);
    // Slices keep the selection's order: the second slice starts at item 2000, and the last ends
    // at item 4499.
    EXPECT_EQ(sent[1].at("hashes").as_array()[0], items[2000]);
    EXPECT_EQ(sent[2].at("hashes").as_array()[499], items[4499]);
    // Nothing was restored and no groups were given, so each item is its own group and all 4500
    // are needed.
    EXPECT_EQ(json_text(quote.at("needed")), "4500");
}

TEST_F(EstimateTest, GroupingTable) {
    struct Case {
        const char* name;
        json::array items;
        json::value groups;
        const char* restore;     // the restore answer
        const char* failures;    // label_failures of the account state
        const char* expected;    // groups, pending, blocked and aliases of the quote
    };
    const std::string a = "a", b = "b", c = "c", z = "z";
    // Each expected text joins groups, pending, blocked count and aliases with spaces.
    // "overlapping groups" gives b to the first group, so the second keeps only c. An alias from
    // the restore answer becomes the key of the whole group. A group whose key is restored is
    // neither charged nor counted as blocked. A blocked design takes its group out of groups and
    // counts once, and "blocked": 1 counts as blocked too.
    const Case cases[] = {
        {"repeats", texts({a, b, a}), nullptr, R"({"restored": {}, "aliases": {}})", "[]",
         R"([{"key": "a", "files": ["a"]}, {"key": "b", "files": ["b"]}] ["a", "b"] 0 {"a": "a", "b": "b"})"},
        {"overlapping groups", texts({a, b, c}), js(R"([["a", "b"], ["b", "c"]])"), R"({"restored": {}, "aliases": {}})", "[]",
         R"([{"key": "a", "files": ["a", "b"]}, {"key": "c", "files": ["c"]}] ["a", "c"] 0 {"a": "a", "b": "a", "c": "c"})"},
        {"unselected member and leftover item", texts({a, b}), js(R"([["a", "z"]])"), R"({"restored": {}, "aliases": {}})", "[]",
         R"([{"key": "a", "files": ["a"]}, {"key": "b", "files": ["b"]}] ["a", "b"] 0 {"a": "a", "b": "b"})"},
        {"alias of the second member", texts({a, b}), js(R"([["a", "b"]])"), R"({"restored": {}, "aliases": {"b": "K"}})", "[]",
         R"([{"key": "K", "files": ["a", "b"]}] ["K"] 0 {"b": "K", "a": "K"})"},
        {"restored group with a blocked design", texts({a, b}), js(R"([["a", "b"]])"),
         R"({"restored": {"K": {"t": 1}}, "aliases": {"a": "K"}})", R"([{"blocked": true, "files": ["b"]}])",
         R"([] [] 0 {"a": "K", "b": "K"})"},
        {"blocked counted once per group", texts({a, b, c}), js(R"([["a", "b"], ["c"]])"), R"({"restored": {}, "aliases": {}})",
         R"([{"blocked": true, "files": ["a", "b"]}, {"blocked": false, "files": ["c"]}])",
         R"([{"key": "c", "files": ["c"]}] ["c"] 1 {"a": "a", "b": "a", "c": "c"})"},
        {"blocked leftover item", texts({a, b}), js(R"([["a"]])"), R"({"restored": {}, "aliases": {}})",
         R"([{"blocked": 1, "files": ["b"]}])", R"([{"key": "a", "files": ["a"]}] ["a"] 1 {"a": "a", "b": "b"})"},
        {"restored leftover item is not charged and keeps its alias", texts({a, b}), js(R"([["a"]])"),
         R"({"restored": {"K": {"t": 1}}, "aliases": {"b": "K"}})", "[]",
         R"([{"key": "a", "files": ["a"]}] ["a"] 0 {"b": "K", "a": "a"})"},
        {"leftover item with an alias but no label is keyed by it", texts({a, b}), js(R"([["a"]])"),
         R"({"restored": {}, "aliases": {"b": "K"}})", "[]",
         R"([{"key": "a", "files": ["a"]}, {"key": "K", "files": ["b"]}] ["a", "K"] 0 {"b": "K", "a": "a"})"},
        {"restored leftover item with a blocked design is not counted", texts({a, b}), js(R"([["a"]])"),
         R"({"restored": {"K": {"t": 1}}, "aliases": {"b": "K"}})", R"([{"blocked": true, "files": ["b"]}])",
         R"([{"key": "a", "files": ["a"]}] ["a"] 0 {"b": "K", "a": "a"})"},
        {"empty groups means one per item", texts({a, b}), json::array{}, R"({"restored": {}, "aliases": {}})", "[]",
         R"([{"key": "a", "files": ["a"]}, {"key": "b", "files": ["b"]}] ["a", "b"] 0 {"a": "a", "b": "b"})"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // label_failures of each case goes into an account state whose owner is cus_1 and whose
        // balance is 10.
        set_state(std::string(R"({"customer": "cus_1", "available": 10, "label_failures": )") + test_case.failures + "}");
        queue("restore", test_case.restore);
        json::object body{{"items", test_case.items}};
        // Only cases with groups send that member. The "repeats" case sends items alone.
        if (!test_case.groups.is_null()) body["groups"] = test_case.groups;
        const json::value quote = parsed(labeling::assess(*bridge, body));
        EXPECT_EQ(json_text(quote.at("groups")) + " " + json_text(quote.at("pending")) + " " +
                      json_text(quote.at("blocked")) + " " + json_text(quote.at("aliases")),
                  test_case.expected);
        // Needed and credits agree, and each equals the number of charged groups: one credit per
        // group that is neither restored nor blocked.
        EXPECT_EQ(quote.at("needed"), quote.at("credits"));
        EXPECT_EQ(quote.at("needed").as_int64(), static_cast<std::int64_t>(quote.at("groups").as_array().size()));
    }
}

// A malformed body throws WrongType: items not an array, a non-string item, a group that is not an
// array or holds null, groups as an object, a numeric recovery job id, or a top-level array.
TEST_F(EstimateTest, RefusesBadBodiesBeforeAnyCall) {
    const char* bodies[] = {
        R"({"items": "a"})", R"({"items": ["a", 1]})", R"({"items": ["a"], "groups": [["a"], "b"]})",
        R"({"items": ["a"], "groups": [["a", null]]})", R"({"items": ["a"], "groups": {"a": 1}})",
        R"({"items": ["a"], "recoverQueueJob": 5})", R"([])",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_THROW(labeling::assess(*bridge, js(body)), WrongType);
    }
    // A body without items fails with a message naming the missing member.
    EXPECT_EQ(failure_of([&] { labeling::assess(*bridge, js(R"({"groups": []})")); }), "'items'");
    // No request reached the hosted script for any refused body.
    EXPECT_TRUE(script->sent().empty());
}

// Restore answers missing a member, with members of the wrong type, or with status 503 all fail
// the estimate.
TEST_F(EstimateTest, HostedAnswersMissingMembers) {
    const json::object body{{"items", texts({"a"})}};
    queue("restore", R"({"restored": {}})");
    EXPECT_EQ(failure_of([&] { labeling::assess(*bridge, body); }), "'aliases'");
    queue("restore", R"({"aliases": {}})");
    EXPECT_EQ(failure_of([&] { labeling::assess(*bridge, body); }), "'restored'");
    queue("restore", R"({"restored": [], "aliases": {}})");
    EXPECT_THROW(labeling::assess(*bridge, body), WrongType);
    queue("restore", R"({"restored": {}, "aliases": {"a": 3}})");
    EXPECT_THROW(labeling::assess(*bridge, body), WrongType);
    queue("restore", "", 503);
    EXPECT_EQ(failure_of([&] { labeling::assess(*bridge, body); }), "Account service unavailable");
    // After these failures no quote is kept and no job store is written.
    EXPECT_TRUE(labeling::store(*bridge).quotes.empty());
    EXPECT_FALSE(std::filesystem::exists(jobs_file()));
}

TEST_F(EstimateTest, RecoveryJob) {
    const std::string a = fp("a"), b = fp("b");
    // Earlier runs leave the owner's scan, so each case sees only its own run.
    auto saved_run = [&](bool keyed, const char* status, bool retire_others = true) {
        if (retire_others)
            for (auto& entry : labeling::store(*bridge).jobs) entry.value().as_object()["owner"] = "cus_old";
        const std::string id = begin_run({a});
        json::object& g = group(id, 0);
        if (keyed) {
            g["delivery_protocol"] = 2;
            g["server_key"] = "S";
        }
        job(id)["requests"] = json::object{{"0", "11111111-1111-4111-8111-111111111111"}};
        job(id)["status"] = status;
        labeling::persist(*bridge);
        script->requests.clear();
        return id;
    };
    // The file a appears twice. Repeats collapse to one group, which matches the run's single
    // group.
    const json::object items{{"items", texts({a, a})}};
    auto with = [&](const std::string& id) {
        json::object body = items;
        body["recoverQueueJob"] = id;
        return body;
    };

    // Mismatches: two groups, another owner, other files, no such job.
    const std::string two = begin_run({a, b});
    // This run keeps other jobs' owners and is then handed to cus_2, so it belongs to another
    // account.
    const std::string mine = saved_run(true, "active", false);
    job(mine)["owner"] = "cus_2";
    // Four mismatches: a run with two groups, another owner's run, an unknown id, and a matching
    // run estimated with the other files a and b. Each fails before any hosted call.
    for (const json::object& body : {with(two), with(mine), with("7a1c0d2e-0000-4000-8000-000000000000"),
                                     json::object{{"items", texts({a, b})}, {"recoverQueueJob", saved_run(true, "active", false)}}}) {
        script->requests.clear();
        EXPECT_EQ(failure_of([&] { labeling::assess(*bridge, body); }),
                  "Saved labeling queue request does not match this account and design");
        EXPECT_TRUE(hosted_paths().empty());
    }

    // "complete" while the run is cancelled: restored, aliases set, run stays cancelled.
    std::string id = saved_run(true, "cancelled");
    queue("restore", R"({"restored": {}, "aliases": {}})");
    queue("label/status", R"({"status": "complete", "key": "S", "saved": {"t": 1}})");
    json::value quote = parsed(labeling::assess(*bridge, with(id)));
    // The status query sends the group's server key and its saved request id.
    EXPECT_EQ(json_text(sent_to("label/status")[0]), R"({"key": "S", "request_id": "11111111-1111-4111-8111-111111111111"})");
    EXPECT_EQ(json_text(quote.at("restored")), R"({"S": {"t": 1}})");
    EXPECT_EQ(json_text(quote.at("groups")), "[]");
    EXPECT_EQ(json_text(job(id).at("status")), R"("cancelled")");

    // The same while active: the run becomes completed at position 1, on disk too.
    id = saved_run(true, "active");
    queue("restore", R"({"restored": {}, "aliases": {}})");
    queue("label/status", R"({"status": "complete", "key": "S", "saved": {"t": 1}})");
    labeling::assess(*bridge, with(id));
    EXPECT_EQ(json_text(parse_json(store_text()).at(id).at("status")), R"("completed")");
    EXPECT_EQ(json_text(parse_json(store_text()).at(id).at("position")), "1");

    // "delivered": confirmed, the restored entry removed, the file grouped again.
    id = saved_run(true, "active");
    queue("restore", R"({"restored": {"S": {"old": 1}}, "aliases": {")" + a + R"(": "S"}})");
    queue("label/status", R"({"status": "delivered", "key": "S"})");
    quote = parsed(labeling::assess(*bridge, with(id)));
    EXPECT_EQ(json_text(quote.at("delivery_confirmed")), R"([{"key": "S", "files": [")" + a + R"("]}])");
    EXPECT_EQ(json_text(quote.at("restored")), "{}");
    EXPECT_EQ(json_text(quote.at("pending")), R"(["S"])");

    // Acknowledged already: confirmed without a status query.
    id = saved_run(true, "active");
    group(id, 0)["delivery_acknowledged"] = true;
    queue("restore", R"({"restored": {}, "aliases": {}})");
    quote = parsed(labeling::assess(*bridge, with(id)));
    EXPECT_EQ(json_text(quote.at("delivery_confirmed")), R"([{"key": "S", "files": [")" + a + R"("]}])");
    EXPECT_TRUE(sent_to("label/status").empty());

    // No service key, every file restored: completed without any status query.
    id = saved_run(false, "active");
    queue("restore", R"({"restored": {"R": {}}, "aliases": {")" + a + R"(": "R"}})");
    labeling::assess(*bridge, with(id));
    EXPECT_EQ(json_text(job(id).at("status")), R"("completed")");
    EXPECT_EQ(hosted_paths(), std::vector<std::string>{"restore"});
}

TEST_F(EstimateTest, ScanAsksOnlyAboutSavedUnconfirmedSelectedGroups) {
    const std::string a = fp("a"), b = fp("b");
    // Saves an unpersisted run with one group holding the given files, delivery protocol 2, the
    // given key and owner, and a request id.
    auto saved = [&](const std::vector<std::string>& files, const std::string& owner, const std::string& key) {
        json::array items;
        for (const std::string& f : files) items.emplace_back(f);
        const std::string id = begin_run({fp(key)});
        group(id, 0)["files"] = items;
        group(id, 0)["delivery_protocol"] = 2;
        group(id, 0)["server_key"] = key;
        job(id)["owner"] = owner;
        job(id)["requests"] = json::object{{"0", "22222222-2222-4222-8222-222222222222"}};
        return id;
    };
    // Four runs: another owner's, one with a file outside the selection, the one to be asked, and
    // one already acknowledged. Only the asked run is sent a status query.
    saved({a}, "cus_2", "OTHER");
    saved({a, b}, "cus_1", "OUTSIDE");
    const std::string asked = saved({a}, "cus_1", "ASKED");
    const std::string done = saved({a}, "cus_1", "DONE");
    group(done, 0)["delivery_acknowledged"] = true;
    script->requests.clear();
    queue("restore", R"({"restored": {}, "aliases": {}})");
    queue("label/status", R"({"status": "complete", "key": "ASKED", "saved": {"s": 1}, "delivery_protocol": 2,)"
                          R"( "acknowledgment_required": true})");
    const json::value quote = parsed(labeling::assess(*bridge, json::object{{"items", texts({a})}}));
    EXPECT_EQ(hosted_paths(), (std::vector<std::string>{"restore", "label/status"}));
    EXPECT_EQ(json_text(sent_to("label/status")[0].at("key")), R"("ASKED")");
    // A complete answer that requires acknowledgment gives a receipt naming job, position, owner
    // and key. Its saved label goes into restored, so nothing is charged.
    EXPECT_EQ(json_text(quote.at("delivery_receipts")),
              R"([{"job": ")" + asked + R"(", "position": 0, "owner": "cus_1", "key": "ASKED"}])");
    EXPECT_EQ(json_text(quote.at("restored")), R"({"ASKED": {"s": 1}})");
    EXPECT_EQ(json_text(quote.at("groups")), "[]");
    // The receipt's pending flag reached the file.
    EXPECT_EQ(json_text(parse_json(store_text()).at(asked).at("groups").at(0).at("delivery_pending")), "true");
}

// A saved group whose request the account service no longer knows is reported;
// the other groups are asked about and the selection is estimated all the same,
// the recovery job's included.
TEST_F(EstimateTest, ARequestTheServiceForgotIsReportedNotFatal) {
    // Saves a run for one file with protocol 2, the given key and a request id. Each run keeps its
    // owner, so both runs take part in the scan.
    const std::string a = fp("a"), b = fp("b");
    auto saved = [&](const std::string& file, const std::string& key) {
        const std::string id = begin_run({file});
        group(id, 0)["delivery_protocol"] = 2;
        group(id, 0)["server_key"] = key;
        job(id)["requests"] = json::object{{"0", "22222222-2222-4222-8222-222222222222"}};
        return id;
    };
    const std::string forgotten = saved(a, "GONE");
    const std::string known = saved(b, "KNOWN");
    script->requests.clear();
    // Queued answers are taken in order. The 404 goes to the first saved run (key GONE) and the
    // complete answer to KNOWN.
    queue("restore", R"({"restored": {}, "aliases": {}})");
    queue("label/status", R"({"error": "Label request not found"})", 404);
    queue("label/status", R"({"status": "complete", "key": "KNOWN", "saved": {"s": 2}})");
    const json::value quote = parsed(labeling::assess(*bridge, json::object{{"items", texts({a, b})}}));
    EXPECT_EQ(hosted_paths(), (std::vector<std::string>{"restore", "label/status", "label/status"}));
    // The 404 run is listed under unknown_requests with job, position and key. Its file a stays
    // pending instead of failing the estimate.
    EXPECT_EQ(json_text(quote.at("unknown_requests")),
              R"([{"job": ")" + forgotten + R"(", "position": 0, "key": "GONE"}])");
    EXPECT_EQ(json_text(quote.at("restored")), R"({"KNOWN": {"s": 2}})");
    EXPECT_EQ(json_text(quote.at("pending")), R"([")" + a + R"("])");

    // The same group named as the recovery job: reported, and estimated.
    script->requests.clear();
    queue("restore", R"({"restored": {}, "aliases": {}})");
    queue("label/status", R"({"error": "Label request not found"})", 404);
    // With the forgotten run named as the recovery job, one status query is sent. The run is
    // reported and its file estimated.
    const json::value recovered =
        parsed(labeling::assess(*bridge, json::object{{"items", texts({a})}, {"recoverQueueJob", forgotten}}));
    EXPECT_EQ(hosted_paths(), (std::vector<std::string>{"restore", "label/status"}));
    EXPECT_EQ(json_text(recovered.at("unknown_requests")),
              R"([{"job": ")" + forgotten + R"(", "position": 0, "key": "GONE"}])");
    EXPECT_EQ(json_text(recovered.at("pending")), R"([")" + a + R"("])");
    // Neither job's status changes: the recovery job was not confirmed, and the known run is not
    // the recovery job.
    EXPECT_EQ(json_text(job(forgotten).at("status")), R"("active")");
    EXPECT_EQ(json_text(job(known).at("status")), R"("active")");

    // Any other refusal of a status query still fails the estimate.
    queue("restore", R"({"restored": {}, "aliases": {}})");
    // Only a 404 is reported this way. A 503 to a status query still fails the whole estimate with
    // its message.
    queue("label/status", R"({"error": "Account service unavailable"})", 503);
    EXPECT_EQ(failure_of([&] { labeling::assess(*bridge, json::object{{"items", texts({a})}}); }),
              "Account service unavailable");
}

// A scanned group answered "complete" must name its key and carry the saved label.
TEST_F(EstimateTest, ScanAnswerWithoutKeyOrSaved) {
    const std::string a = fp("a");
    const std::string id = begin_run({a});
    group(id, 0)["delivery_protocol"] = 2;
    group(id, 0)["server_key"] = "S";
    job(id)["requests"] = json::object{{"0", "22222222-2222-4222-8222-222222222222"}};
    // A complete answer missing key, or one missing saved, fails the estimate with a message
    // naming the missing member.
    for (const auto& [answer, missing] : {std::pair{R"({"status": "complete", "saved": {}})", "'key'"},
                                          std::pair{R"({"status": "complete", "key": "S"})", "'saved'"}}) {
        SCOPED_TRACE(missing);
        queue("restore", R"({"restored": {}, "aliases": {}})");
        queue("label/status", answer);
        EXPECT_EQ(failure_of([&] { labeling::assess(*bridge, json::object{{"items", texts({a})}}); }), missing);
    }
}

// Each estimate issues a new quote id. An earlier quote is still accepted by begin after a later
// one has been issued.
TEST_F(EstimateTest, TwoEstimatesGiveTwoUsableQuotes) {
    const std::string a = fp("a");
    queue("restore", R"({"restored": {}, "aliases": {}})");
    queue("restore", R"({"restored": {}, "aliases": {}})");
    const json::value first = parsed(labeling::assess(*bridge, json::object{{"items", texts({a})}}));
    const json::value second = parsed(labeling::assess(*bridge, json::object{{"items", texts({a})}}));
    EXPECT_NE(first.at("quote"), second.at("quote"));
    EXPECT_NO_THROW(labeling::begin(*bridge, json::object{{"quote", first.at("quote")}}));
    EXPECT_NO_THROW(labeling::begin(*bridge, json::object{{"quote", second.at("quote")}}));
}

}  // namespace
}  // namespace quiltarium::testing
