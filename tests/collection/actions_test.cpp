// The collection routes over a Bridge whose account service is scripted: what
// each action asks the service, what it records in the plan, and every refusal.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "api/server.hpp"
#include "collection/collection.hpp"
#include "tests/collection/support.hpp"
#include "tests/support/bridge_fixture.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium {
namespace {

using namespace testing;
using collection_test::fingerprint;
using collection_test::selection;

// Two UUID-shaped ids that differ only in their first character. JOB is lower case, so an
// upper-cased copy tests that ids are made canonical.
const std::string JOB = "0f8e5a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b";
const std::string OTHER_JOB = "1f8e5a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b";
// The refusal for any config whose "ready" and "wallet" are not both literally true.
constexpr const char* NOT_READY = "Credit-funded labeling is being connected";

// Builds a batch/prepare answer that names the job.
std::string job_answer(const std::string& job) { return json_text(json::object{{"job", job}}); }
// Builds a batch/wallet-status answer for JOB with the given state and paid flag.
std::string status(std::string_view state, bool paid = false) {
    return json_text(json::object{{"job", JOB}, {"state", state}, {"paid", paid}});
}

// Runs the route handlers in-process against the fixture's bridge, and script records every
// request they make to the account service.
class ActionsTest : public BridgeTest {
protected:
    // A token in the session makes every route treat the user as signed in. The default answers
    // name customer "cus_1", which keys the stored plan, report no running batch, and give a ready
    // config with a maximum of 5000, so start(4) opens a single chunk of 4.
    void SetUp() override {
        signin::session(*bridge).token = prefix() + "held";
        collection::open_collection_plans(*bridge);
        script->always("state", answer(200, R"({"customer": "cus_1", "available": 10})"));
        script->always("batch/state", answer(200, R"({"jobs": []})"));
        script->always("batch/config", answer(200, R"({"ready": true, "wallet": true, "maximum": 5000})"));
    }

    // Takes bridge->lock around the handler, as route handlers are run elsewhere. A missing route
    // throws a logic_error, so a mistyped path fails the test instead of reading as a refusal
    // message.
    json::value post(std::string_view path, const json::value& body = json::object{}) {
        const Route* route = find_route(routes, Method::post, path);
        if (!route) throw std::logic_error("no route " + std::string(path));
        std::lock_guard hold(bridge->lock);
        return parsed(route->run(*bridge, body));
    }
    // Returns the "plan" member of the state answer, which is null when the current customer has
    // no plan.
    json::value plan() {
        const Route* route = find_route(routes, Method::get, "/collection/state");
        std::lock_guard hold(bridge->lock);
        return parsed(route->run(*bridge, nullptr)).at("plan");
    }
    json::value start(std::size_t families, std::size_t size = 1) {
        return post("/collection/start", json::object{{"groups", selection(families, size)}});
    }
    // The bodies sent to one operation, in order.
    std::vector<json::value> sent_to(const std::string& path) {
        std::vector<json::value> out;
        for (const net::ClientRequest& request : script->sent())
            if (Script::path_of(request.url) == path) out.push_back(parse_json(request.body));
        return out;
    }
    // Lists the paths asked since script->sent().size() was first. The tests use it to assert
    // exactly which operations an action asked, and in what order.
    std::vector<std::string> paths_after(std::size_t first) {
        const std::vector<std::string> all = script->paths();
        return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
    }
    // Opens the first chunk and attaches JOB to it.
    void start_with_job(std::size_t families = 4) {
        start(families);
        script->queue("batch/prepare", answer(200, job_answer(JOB)));
        post("/collection/next");
    }
    // The stored record for "cus_1", which includes fields the plan summary leaves out, such as
    // request_id and chunk_size.
    const json::object& record() { return collection::plans(*bridge).plans().at("cus_1").as_object(); }

    RouteTable routes = loopback_routes();
};

// A running batch refuses start after asking only state and batch/state. The configs cover wallet
// 1, ready 0, a missing ready, and an empty object, so both flags must be the JSON value true. A
// refused start leaves no plan and writes no file.
TEST_F(ActionsTest, StartRefusals) {
    script->queue("batch/state", answer(200, R"({"jobs": ["x"]})"));
    EXPECT_EQ(failure_of([&] { start(2); }), "Finish the current batch first");
    EXPECT_EQ(script->paths(), (std::vector<std::string>{"state", "batch/state"}));

    for (const char* config : {R"({"ready": true, "wallet": 1, "maximum": 10})",
                               R"({"ready": 0, "wallet": true, "maximum": 10})",
                               R"({"wallet": true})", "{}"}) {
        SCOPED_TRACE(config);
        script->queue("batch/config", answer(200, config));
        EXPECT_EQ(failure_of([&] { start(2); }), NOT_READY);
    }
    EXPECT_EQ(failure_of([&] { post("/collection/start"); }), "Invalid collection selection");
    EXPECT_EQ(failure_of([&] { post("/collection/start", json::object{{"groups", nullptr}}); }),
              "Invalid collection selection");
    EXPECT_TRUE(plan().is_null());
    EXPECT_FALSE(std::filesystem::exists(account / "collection-plans.json"));

    // With start(3, 2), total counts the 3 groups, not their sizes, and the answered plan equals
    // what /collection/state reports.
    const json::value started = start(3, 2);
    EXPECT_EQ(json_text(started.at("plan").at("total")), "3");
    EXPECT_EQ(plan(), started.at("plan"));
    EXPECT_EQ(failure_of([&] { start(1); }), "Finish or stop the current collection plan first");
}

// Worked trace with maximum 2 over 3 groups. The first chunk prepares groups 0 to 1. Once its job
// is imported and paid, the offset goes from 0 to 2 and the job is cleared. The second chunk
// prepares the one remaining group, and after its import the plan is complete; a further next
// leaves it complete.
TEST_F(ActionsTest, NextPreparesEachChunkOnceAndMovesOnWhenImported) {
    start(3, 2);
    script->always("batch/config", answer(200, R"({"ready": true, "wallet": true, "maximum": 2})"));
    script->queue("batch/prepare", answer(200, job_answer(JOB)));
    const json::value first = post("/collection/next");
    EXPECT_EQ(first.at("job"), json::value(JOB));
    EXPECT_EQ(first.at("plan").at("job"), json::value(JOB));
    const std::vector<json::value> prepared = sent_to("batch/prepare");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(json_text(prepared[0].at("wallet")), "true");
    EXPECT_EQ(prepared[0].at("groups"), json::value(selection(2, 2)));
    // The request_id sent with prepare is the one saved in the record, so a retry can be matched
    // to the same chunk.
    EXPECT_EQ(prepared[0].at("request_id"), record().at("request_id"));

    // While the job runs, next answers it again and prepares nothing.
    const std::size_t before = script->sent().size();
    script->queue("batch/wallet-status", answer(200, status("uploading")));
    EXPECT_EQ(post("/collection/next").at("job"), json::value(JOB));
    // While a job runs, next asks only state, config and the job's wallet status, and does not
    // prepare again.
    EXPECT_EQ(paths_after(before), (std::vector<std::string>{"state", "batch/config", "batch/wallet-status"}));
    EXPECT_EQ(sent_to("batch/wallet-status").back(), (json::value{{"job", JOB}}));

    script->queue("batch/wallet-status", answer(200, status("imported", true)));
    const json::value moved = post("/collection/next");
    EXPECT_FALSE(moved.as_object().contains("job"));
    EXPECT_EQ(json_text(moved.at("plan").at("offset")), "2");
    EXPECT_TRUE(moved.at("plan").at("job").is_null());

    script->queue("batch/prepare", answer(200, job_answer(OTHER_JOB)));
    post("/collection/next");
    EXPECT_EQ(sent_to("batch/prepare").back().at("groups"), json::value(selection(1, 2, 4)));
    script->queue("batch/wallet-status", answer(200, status("imported", true)));
    EXPECT_EQ(json_text(post("/collection/next").at("plan").at("state")), R"("complete")");
    EXPECT_EQ(json_text(post("/collection/next").at("plan").at("state")), R"("complete")");
}

// start(6, 3) with the default maximum of 5000 opens one chunk of 6 groups. Two failed prepares
// and a final success send three identical bodies, request_id included. Lowering the maximum to 1
// before the retry does not shrink the chunk that is already open.
TEST_F(ActionsTest, ALostPrepareAnswerIsAskedAgainUnderTheSameRequestId) {
    start(6, 3);
    script->queue("batch/prepare", no_answer());
    EXPECT_EQ(failure_of([&] { post("/collection/next"); }),
              "Connection interrupted. Saved labels will be restored when you reconnect.");
    script->queue("batch/prepare", answer(500, R"({"error": "Busy"})"));
    EXPECT_EQ(failure_of([&] { post("/collection/next"); }), "Busy");
    // A smaller capacity now does not change the open chunk.
    script->always("batch/config", answer(200, R"({"ready": true, "wallet": true, "maximum": 1})"));
    script->queue("batch/prepare", answer(200, job_answer(JOB)));
    EXPECT_EQ(post("/collection/next").at("job"), json::value(JOB));
    const std::vector<json::value> prepared = sent_to("batch/prepare");
    ASSERT_EQ(prepared.size(), 3u);
    for (const json::value& body : prepared) {
        EXPECT_EQ(body, prepared[0]);
    }
    EXPECT_EQ(prepared[0].at("groups").as_array().size(), 6u);
}

// maximum must be a positive integer. 20000 and 20000.0 are both capped at 5000, and 7 gives 7. A
// missing value, 0, 0.5, 7.0, a string, null or an array is refused. Each case stops any earlier
// plan and starts 6000 groups, so the cap is reachable.
TEST_F(ActionsTest, Capacity) {
    struct Case {
        const char* config;
        std::size_t chunk;  // 0: refused
    };
    const Case cases[] = {
        {R"({"ready": true, "wallet": true, "maximum": 20000})", 5'000},
        {R"({"ready": true, "wallet": true, "maximum": 20000.0})", 5'000},
        {R"({"ready": true, "wallet": true, "maximum": 7})", 7},
        {R"({"ready": true, "wallet": true})", 0},
        {R"({"ready": true, "wallet": true, "maximum": 0})", 0},
        {R"({"ready": true, "wallet": true, "maximum": 0.5})", 0},
        {R"({"ready": true, "wallet": true, "maximum": 7.0})", 0},
        {R"({"ready": true, "wallet": true, "maximum": "7"})", 0},
        {R"({"ready": true, "wallet": true, "maximum": null})", 0},
        {R"({"ready": true, "wallet": true, "maximum": [7]})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        script->always("batch/config", answer(200, c.config));
        post("/collection/stop");
        start(6'000);
        if (c.chunk == 0) {
            EXPECT_EQ(failure_of([&] { post("/collection/next"); }), "Batch capacity is unavailable");
            // A capacity refusal opens no chunk, so no request_id is saved.
            EXPECT_TRUE(record().at("request_id").is_null());
            continue;
        }
        // An empty answer counts the chunk as done, so the offset equals the chunk size, for
        // example 7 in the third case.
        script->queue("batch/prepare", answer(200, R"({"empty": true})"));
        post("/collection/next");
        EXPECT_EQ(sent_to("batch/prepare").back().at("groups").as_array().size(), c.chunk);
        EXPECT_EQ(record().at("offset"), json::value(c.chunk));
    }
}

// For a paused or stopped plan, next asks only state and config, and answers the plan unchanged.
// The config is still checked, so wallet false is refused with NOT_READY.
TEST_F(ActionsTest, NextOnAPlanThatIsNotActiveAsksOnlyTheConfiguration) {
    for (const char* action : {"pause", "stop"}) {
        SCOPED_TRACE(action);
        post("/collection/stop");
        start(2);
        post(std::string("/collection/") + action);
        const std::size_t before = script->sent().size();
        const json::value answer = post("/collection/next");
        EXPECT_EQ(paths_after(before), (std::vector<std::string>{"state", "batch/config"}));
        EXPECT_EQ(answer, (json::value{{"plan", plan()}}));
    }
    script->queue("batch/config", answer(200, R"({"ready": true, "wallet": false})"));
    EXPECT_EQ(failure_of([&] { post("/collection/next"); }), NOT_READY);
}

// start(3) opens one chunk of 3. An empty prepare answer moves the offset to 3 and marks the plan
// complete without naming a job.
TEST_F(ActionsTest, AnEmptyChunkCountsAsDone) {
    start(3);
    script->queue("batch/prepare", answer(200, R"({"empty": true})"));
    const json::value answer = post("/collection/next");
    EXPECT_FALSE(answer.as_object().contains("job"));
    EXPECT_EQ(json_text(answer.at("plan").at("offset")), "3");
    EXPECT_EQ(json_text(answer.at("plan").at("state")), R"("complete")");
}

// A prepare answer missing "job" fails with the message "'job'", the bare key name. A wrong type,
// a malformed id, a non-object prepare answer and a non-object config answer each fail too. After
// every failure the record still has no job and offset 0.
TEST_F(ActionsTest, UnusableHostedAnswersLeaveThePlanAsItWas) {
    start(3);
    struct Case {
        const char* path;
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {"batch/prepare", R"({"ok": true})", "'job'"},
        {"batch/prepare", R"({"job": 5})", "The prepared job must be text, not number"},
        {"batch/prepare", R"({"job": "not a uuid"})", "Invalid id"},
        {"batch/prepare", "[]", "The account service's batch/prepare answer is not a JSON object"},
        {"batch/config", "null", "The account service's batch/config answer is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        script->queue(c.path, answer(200, c.body));
        EXPECT_EQ(failure_of([&] { post("/collection/next"); }), c.message);
        EXPECT_TRUE(record().at("job").is_null());
        EXPECT_EQ(json_text(record().at("offset")), "0");
    }
    // Every attempt sent the one chunk that next opened first.
    const std::vector<json::value> prepared = sent_to("batch/prepare");
    ASSERT_EQ(prepared.size(), 4u);
    for (const json::value& body : prepared) EXPECT_EQ(body.at("request_id"), prepared[0].at("request_id"));
}

// An empty wallet-status answer is refused, and the plan keeps its job. A cancelled job pauses the
// plan and clears the job without counting the chunk, so the offset stays 0.
TEST_F(ActionsTest, WhatTheServiceKnowsOfTheSavedJob) {
    start_with_job();
    script->queue("batch/wallet-status", answer(200, "{}"));
    EXPECT_EQ(failure_of([&] { post("/collection/next"); }),
              "The saved collection job could not be found. Stop the remaining plan before starting again.");
    EXPECT_EQ(plan().at("job"), json::value(JOB));

    script->queue("batch/wallet-status", answer(200, status("cancelled")));
    const json::value answer = post("/collection/next");
    EXPECT_EQ(json_text(answer.at("plan").at("state")), R"("paused")");
    EXPECT_TRUE(answer.at("plan").at("job").is_null());
    EXPECT_EQ(json_text(answer.at("plan").at("offset")), "0");
}

// The ack body is checked first: a missing job, a malformed id and a non-text id each fail. Only a
// state of "imported" with paid true counts as imported, so "{}", a paid "ready" and a paid answer
// with no state are refused. An id other than the plan's job is refused as changed.
TEST_F(ActionsTest, Ack) {
    start_with_job();
    EXPECT_EQ(failure_of([&] { post("/collection/ack"); }), "'job'");
    EXPECT_EQ(failure_of([&] { post("/collection/ack", json::object{{"job", "nope"}}); }), "Invalid id");
    EXPECT_EQ(failure_of([&] { post("/collection/ack", json::object{{"job", 7}}); }), "job must be text, not number");
    for (const char* hosted : {"{}", R"({"state": "ready", "paid": true})", R"({"paid": true})"}) {
        SCOPED_TRACE(hosted);
        script->queue("batch/wallet-status", answer(200, hosted));
        EXPECT_EQ(failure_of([&] { post("/collection/ack", json::object{{"job", JOB}}); }),
                  "Import the batch labels first");
    }
    script->queue("batch/wallet-status", answer(200, status("imported", true)));
    EXPECT_EQ(failure_of([&] { post("/collection/ack", json::object{{"job", OTHER_JOB}}); }),
              "Collection job changed");

    // The job in upper case is made canonical first.
    std::string upper = JOB;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    script->queue("batch/wallet-status", answer(200, status("imported", true)));
    const json::value acked = post("/collection/ack", json::object{{"job", upper}});
    EXPECT_EQ(sent_to("batch/wallet-status").back(), (json::value{{"job", JOB}}));
    // Acking the one 4-group chunk moves the offset to 4, which completes the plan.
    EXPECT_EQ(json_text(acked.at("plan").at("offset")), "4");
    EXPECT_EQ(json_text(acked.at("plan").at("state")), R"("complete")");
}

// Stop cancels only an unpaid job in checkout or uploading, and clears the job from the plan. A
// paid job, an imported job or an empty status answer keeps the job recorded and sends no cancel.
// The plan ends stopped in every case.
TEST_F(ActionsTest, StopCancelsOnlyAnUnpaidJobThatHasNotGoneFurther) {
    struct Case {
        std::string hosted;
        bool cancelled;
    };
    const Case cases[] = {
        {status("checkout"), true},
        {status("uploading"), true},
        {status("checkout", true), false},
        {status("ready", true), false},
        {status("imported"), false},
        {"{}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosted);
        start_with_job();  // replaces the stopped plan of the case before
        const std::size_t cancels = sent_to("batch/cancel").size();
        script->queue("batch/wallet-status", answer(200, c.hosted));
        if (c.cancelled) script->queue("batch/cancel", answer(200, R"({"ok": true})"));
        const json::value stopped = post("/collection/stop").at("plan");
        EXPECT_EQ(json_text(stopped.at("state")), R"("stopped")");
        EXPECT_EQ(sent_to("batch/cancel").size(), cancels + (c.cancelled ? 1 : 0));
        EXPECT_EQ(stopped.at("job"), c.cancelled ? json::value(nullptr) : json::value(JOB));
    }
    // A stop without a job asks nothing beyond the account state.
    start(1);
    const std::size_t before = script->sent().size();
    EXPECT_EQ(json_text(post("/collection/stop").at("plan").at("state")), R"("stopped")");
    post("/collection/stop");
    // Without a job, each stop asks only the account state; a second stop is accepted the same
    // way.
    EXPECT_EQ(paths_after(before), (std::vector<std::string>{"state", "state"}));
}

// A plan stopped after its batch was paid keeps the job until the page has
// collected it: deliver answers the job while it still has to be collected, and
// counts it done once imported. Only a stopped plan is delivered this way.
TEST_F(ActionsTest, DeliverHandsOutThePaidJobOfAStoppedPlanUntilItIsImported) {
    // A maximum of 2 makes the four-group plan's first chunk 2 groups, so a counted chunk moves
    // the offset to 2.
    script->always("batch/config", answer(200, R"({"ready": true, "wallet": true, "maximum": 2})"));
    // Builds a stopped plan that still holds JOB because it was paid at stop time. ASSERT inside
    // the lambda returns only from the lambda.
    auto stopped_with_paid_job = [&] {
        start_with_job(4);  // replaces the stopped plan of the case before
        script->queue("batch/wallet-status", answer(200, status("checkout", true)));
        const json::value stopped = post("/collection/stop").at("plan");
        ASSERT_EQ(json_text(stopped.at("state")), R"("stopped")");
        ASSERT_EQ(stopped.at("job"), json::value(JOB));
    };
    struct Case {
        std::string hosted;
        bool handed_out;        // the answer names the job to collect
        const char* offset;     // of the plan afterwards
        bool keeps_job;         // the plan still records the job
        bool cancelled;         // batch/cancel was asked
    };
    // Expected outcomes by status. A paid job that is labeling, ready or in checkout is handed
    // out, and the plan keeps it. Imported and paid counts the chunk, moves the offset to 2 and
    // clears the job. Cancelled or an empty answer hands nothing out and keeps the job. An unpaid
    // job in checkout or uploading is cancelled and cleared, with the offset still 0.
    const Case cases[] = {
        {status("labeling", true), true, "0", true, false},
        {status("ready", true), true, "0", true, false},
        {status("checkout", true), true, "0", true, false},
        {status("imported", true), false, "2", false, false},
        {status("cancelled"), false, "0", true, false},
        {"{}", false, "0", true, false},
        {status("checkout"), false, "0", false, true},
        {status("uploading"), false, "0", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosted);
        stopped_with_paid_job();
        const std::size_t before = script->sent().size();
        script->queue("batch/wallet-status", answer(200, c.hosted));
        if (c.cancelled) script->queue("batch/cancel", answer(200, R"({"ok": true})"));
        const json::value delivered = post("/collection/deliver");
        std::vector<std::string> asked{"state", "batch/wallet-status"};
        if (c.cancelled) asked.push_back("batch/cancel");
        EXPECT_EQ(paths_after(before), asked);
        EXPECT_EQ(sent_to("batch/wallet-status").back(), (json::value{{"job", JOB}}));
        EXPECT_EQ(delivered.as_object().contains("job"), c.handed_out);
        if (c.handed_out) {
            EXPECT_EQ(delivered.at("job"), json::value(JOB));
        }
        EXPECT_EQ(delivered.at("plan"), plan());
        EXPECT_EQ(json_text(plan().at("state")), R"("stopped")");
        EXPECT_EQ(json_text(plan().at("offset")), c.offset);
        EXPECT_EQ(plan().at("job"), c.keeps_job ? json::value(JOB) : json::value(nullptr));
        // The saved request_id is cleared exactly when the job is, which ties request_id to an
        // open chunk.
        EXPECT_EQ(record().at("request_id").is_null(), !c.keeps_job);
    }

    // Collected to the end as the page does it: ack counts the stopped plan's
    // chunk as done, deliver then has nothing more, and a new plan can start.
    stopped_with_paid_job();
    script->queue("batch/wallet-status", answer(200, status("ready", true)));
    EXPECT_EQ(post("/collection/deliver").at("job"), json::value(JOB));
    script->queue("batch/wallet-status", answer(200, status("imported", true)));
    const json::value acked = post("/collection/ack", json::object{{"job", JOB}}).at("plan");
    EXPECT_EQ(json_text(acked.at("state")), R"("stopped")");
    EXPECT_EQ(json_text(acked.at("offset")), "2");
    EXPECT_TRUE(acked.at("job").is_null());
    const json::value expected{{"plan", plan()}};
    const std::size_t before = script->sent().size();
    EXPECT_EQ(post("/collection/deliver"), expected);
    EXPECT_EQ(paths_after(before), (std::vector<std::string>{"state"}));
    EXPECT_EQ(json_text(start(1).at("plan").at("state")), R"("active")");
}

// Stopped after the answer to a prepare was lost: deliver sends the same chunk
// again, so that a batch the service made for it is named, and cancels it unpaid.
TEST_F(ActionsTest, DeliverCancelsTheBatchOfAChunkWhosePrepareAnswerWasLost) {
    // Run once with the retried prepare naming a job and once with it answering empty.
    script->always("batch/config", answer(200, R"({"ready": true, "wallet": true, "maximum": 2})"));
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty);
        start(4);
        script->queue("batch/prepare", no_answer());
        // The failure message is ignored here; only the lost answer matters. It leaves request_id
        // saved when the plan is stopped.
        failure_of([&] { post("/collection/next"); });
        post("/collection/stop");
        ASSERT_FALSE(record().at("request_id").is_null());
        const json::value lost = sent_to("batch/prepare").back();

        const std::size_t before = script->sent().size();
        script->queue("batch/prepare", answer(200, empty ? R"({"empty": true})" : job_answer(JOB)));
        if (!empty) {
            script->queue("batch/wallet-status", answer(200, status("uploading")));
            script->queue("batch/cancel", answer(200, R"({"ok": true})"));
        }
        // Deliver resends the saved body unchanged. An empty answer counts the chunk, giving
        // offset 2. A named job that is unpaid and uploading is cancelled, keeping offset 0.
        // Either way no job is handed out and request_id is cleared.
        const json::value delivered = post("/collection/deliver");
        EXPECT_EQ(sent_to("batch/prepare").back(), lost);
        EXPECT_EQ(paths_after(before), empty ? (std::vector<std::string>{"state", "batch/prepare"})
                                             : (std::vector<std::string>{"state", "batch/prepare", "batch/wallet-status",
                                                                         "batch/cancel"}));
        EXPECT_FALSE(delivered.as_object().contains("job"));
        EXPECT_EQ(json_text(plan().at("state")), R"("stopped")");
        EXPECT_EQ(json_text(plan().at("offset")), empty ? "2" : "0");
        EXPECT_TRUE(plan().at("job").is_null());
        EXPECT_TRUE(record().at("request_id").is_null());
    }
}

// With no plan, deliver answers a null plan. For an active or paused plan it asks only state and
// leaves the job to next.
TEST_F(ActionsTest, DeliverLeavesPlansThatAreNotStoppedToNext) {
    EXPECT_EQ(post("/collection/deliver"), (json::value{{"plan", nullptr}}));
    start_with_job();
    for (const char* state : {"active", "paused"}) {
        SCOPED_TRACE(state);
        if (std::string_view(state) == "paused") post("/collection/pause");
        const json::value expected{{"plan", plan()}};
        const std::size_t before = script->sent().size();
        EXPECT_EQ(post("/collection/deliver"), expected);
        EXPECT_EQ(paths_after(before), (std::vector<std::string>{"state"}));
        EXPECT_EQ(plan().at("job"), json::value(JOB));
    }
}

// The body is passed on as it is, extra fields included, and the answer is passed back as it is.
// Cancelling another job leaves the plan alone. A refused cancel keeps the job. A successful
// cancel of the plan's own job pauses the plan and closes the chunk, clearing request_id and
// zeroing chunk_size.
TEST_F(ActionsTest, BatchCancelRoute) {
    start_with_job();
    // Another job: passed on, the plan untouched.
    script->queue("batch/cancel", answer(200, R"({"job": "x", "state": "cancelled"})"));
    EXPECT_EQ(json_text(post("/batch/cancel", json::object{{"job", OTHER_JOB}, {"why", 1}})),
              R"({"job": "x", "state": "cancelled"})");
    EXPECT_EQ(sent_to("batch/cancel").back(), (json::value{{"job", OTHER_JOB}, {"why", 1}}));
    EXPECT_EQ(json_text(plan().at("state")), R"("active")");
    // A refused cancel leaves the plan as it is.
    script->queue("batch/cancel", answer(409, R"({"error": "A paid batch cannot be cancelled"})"));
    EXPECT_EQ(failure_of([&] { post("/batch/cancel", json::object{{"job", JOB}}); }),
              "A paid batch cannot be cancelled");
    EXPECT_EQ(plan().at("job"), json::value(JOB));
    // The plan's job: paused, chunk closed.
    script->queue("batch/cancel", answer(200, "{}"));
    post("/batch/cancel", json::object{{"job", JOB}});
    EXPECT_EQ(json_text(plan().at("state")), R"("paused")");
    EXPECT_TRUE(record().at("request_id").is_null());
    EXPECT_EQ(json_text(record().at("chunk_size")), "0");
}

// Three actions make three requests, all to state: pause, resume and the refused second resume.
TEST_F(ActionsTest, PauseAndResumeAskOnlyTheAccountState) {
    start(2);
    const std::size_t before = script->sent().size();
    EXPECT_EQ(json_text(post("/collection/pause").at("plan").at("state")), R"("paused")");
    EXPECT_EQ(json_text(post("/collection/resume").at("plan").at("state")), R"("active")");
    EXPECT_EQ(failure_of([&] { post("/collection/resume"); }), "No paused collection plan");
    EXPECT_EQ(paths_after(before), (std::vector<std::string>{"state", "state", "state"}));
}

// The plan belongs to the customer named in the account state. "cus_2" and ["cus_1"] both see no
// plan, and pause answers a null plan. A start under ["cus_1"] asks to sign in. Switching back to
// "cus_1" finds the plan again, still active.
TEST_F(ActionsTest, AnotherOwnerSeesNoPlanAndOwnersCompareAsJsonValues) {
    start(2);
    script->always("state", answer(200, R"({"customer": "cus_2"})"));
    EXPECT_TRUE(plan().is_null());
    EXPECT_TRUE(post("/collection/pause").at("plan").is_null());
    script->always("state", answer(200, R"({"customer": ["cus_1"]})"));
    EXPECT_TRUE(plan().is_null());
    EXPECT_EQ(failure_of([&] { start(1); }), "Sign in to continue");
    script->always("state", answer(200, R"({"customer": "cus_1"})"));
    EXPECT_EQ(json_text(plan().at("state")), R"("active")");
    // The account state carries the summary.
    EXPECT_EQ(parsed(account_state(*bridge)).at("collection_plan"), plan());
}

// With the token removed, every route asks to sign in and no request is sent. An unknown action
// name is refused as invalid before the sign-in check.
TEST_F(ActionsTest, SignedOutEveryRouteAsksToSignIn) {
    signin::session(*bridge).token.reset();
    for (const char* path : {"/collection/start", "/collection/next", "/collection/ack", "/collection/pause",
                             "/collection/resume", "/collection/stop", "/collection/deliver", "/batch/cancel"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failure_of([&] { post(path); }), "Sign in to continue");
    }
    EXPECT_EQ(failure_of([&] { plan(); }), "Sign in to continue");
    EXPECT_EQ(failure_of([&] { collection::collection_action(*bridge, "restart", json::object{}); }),
              "Invalid collection action");
    EXPECT_TRUE(script->sent().empty());
}

// A plan file holding "[]", not an object, leaves the store unavailable. Each action asks only the
// account state and is then refused. The cancel route still forwards, and the file is left as
// "[]".
TEST_F(ActionsTest, AnUnavailableStoreRefusesEveryActionAfterTheAccountState) {
    test_support::write_text(account / "collection-plans.json", "[]");
    collection::open_collection_plans(*bridge);
    for (const char* path : {"/collection/start", "/collection/next", "/collection/ack", "/collection/pause",
                             "/collection/resume", "/collection/stop", "/collection/deliver"}) {
        SCOPED_TRACE(path);
        const std::size_t before = script->sent().size();
        EXPECT_EQ(failure_of([&] { post(path, json::object{{"groups", selection(1, 1)}, {"job", JOB}}); }),
                  CollectionPlans::UNAVAILABLE);
        EXPECT_EQ(paths_after(before), (std::vector<std::string>{"state"}));
    }
    EXPECT_TRUE(plan().is_null());
    EXPECT_TRUE(parsed(account_state(*bridge)).at("collection_plan").is_null());
    script->queue("batch/cancel", answer(200, "{}"));
    post("/batch/cancel", json::object{{"job", JOB}});
    EXPECT_EQ(test_support::read_text(account / "collection-plans.json"), "[]");
}

// Opening the store reads nothing: the file is read, by the same rules, when the
// store is first used, so a start does not wait on a large plan.
TEST_F(ActionsTest, ThePlanFileIsReadWhenTheStoreIsFirstUsed) {
    const std::filesystem::path file = account / "collection-plans.json";
    test_support::write_text(file, "[]");
    collection::open_collection_plans(*bridge);
    // Replaced before the first use: what the store holds is what the file then says.
    std::filesystem::remove(file);
    // A second CollectionPlans over the same directory writes the file before the bridge's store
    // has read it, so the bridge sees that plan.
    CollectionPlans(account).create("cus_1", selection(2, 1));
    EXPECT_EQ(json_text(parsed(account_state(*bridge)).at("collection_plan").at("total")), "2");
    // Damaged after the first use: the store keeps what it read, and its next
    // write replaces the file.
    test_support::write_text(file, "{");
    EXPECT_EQ(json_text(post("/collection/pause").at("plan").at("state")), R"("paused")");
    EXPECT_EQ(json_text(parse_json(test_support::read_text(file)).at("cus_1").at("state")), R"("paused")");
    // Opened again over a damaged file: refused at the next use, the file kept.
    test_support::write_text(file, "{");
    // Reopening drops what the store had read. The file is read again at first use, found damaged,
    // and left unchanged by the refused resume.
    collection::open_collection_plans(*bridge);
    EXPECT_TRUE(parsed(account_state(*bridge)).at("collection_plan").is_null());
    EXPECT_EQ(failure_of([&] { post("/collection/resume"); }), CollectionPlans::UNAVAILABLE);
    EXPECT_EQ(test_support::read_text(file), "{");
}

}  // namespace
}  // namespace quiltarium
