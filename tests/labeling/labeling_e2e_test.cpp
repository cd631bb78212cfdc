// Labeling end to end: the real service and the real stand-in over HTTPS. A run
// that outlives two restarts of the service (one of them a kill while a label
// call is under way), the delivery receipt confirmed, the labels restorable
// afterwards, and three unsettled answers with the real one-second pauses.
#include <thread>

#include "e2e.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium::labeling_e2e {
namespace {

using LabelingE2e = Fixture;

json::value step_body(const std::string& job, std::int64_t position, const std::string& name) {
    return json::object{{"job", job}, {"position", position}, {"image", "data:image/png;base64,iVBORw0KGgo="},
                        {"file_name", "C:\\Designs\\" + name}};
}

TEST_F(LabelingE2e, RunSurvivesRestartsAndEndsRestorable) {
    const std::string a = fp("rose.pes"), b = fp("tulip.dst"), c = fp("lily.jef");
    standin().control_post("/control/labeling/labels",
                           json::object{{"email", EMAIL}, {"labels", json::array{json::object{{"files", json::array{a}}}}}});
    auto service = start();
    sign_in(*service);

    // The estimate restores a and quotes b and c.
    const json::value quote = post(*service, "/assess", json::object{{"items", json::array{a, b, c}}});
    EXPECT_EQ(quote.at("restored").as_object().size(), 1u);
    EXPECT_EQ(json_text(quote.at("pending")), "[\"" + b + "\", \"" + c + "\"]");
    EXPECT_EQ(json_text(quote.at("credits")), "2");
    const std::string job(post(*service, "/begin", json::object{{"quote", quote.at("quote")}}).at("job").as_string());

    // Group b: the label call hangs; the service is killed while it waits. The
    // stand-in has taken the request (its first answer is lost with the service).
    standin().script({.path = LABEL_PATH, .delay_ms = 4000});
    plan(json::array{"waiting", "waiting", "complete"});
    std::thread pending([port = service->port(), body = json_text(step_body(job, 0, "tulip.dst"))] {
        test_support::post(port, "/step", body);
    });
    for (int i = 0; i < 2000 && standin().requests_to(LABEL_PATH).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    service->process().kill();
    service->process().wait();
    pending.join();
    const std::string request_id(stored_job().at("requests").at("0").as_string());
    EXPECT_EQ(json_text(stored_job().at("groups").at(0).at("file_name")), R"("tulip.dst")");

    // After the restart the same request id goes out again: the stand-in continues
    // the request it knows, now queued with a key.
    service.reset();
    service = start();
    json::value answer = post(*service, "/step", step_body(job, 0, "other.dst"));
    EXPECT_EQ(json_text(answer), R"({"position": 0, "status": "active", "count": 2, "pending": true, "retry_after": 3,)"
                                 R"( "queue_state": "waiting", "reason": null})");
    EXPECT_EQ(label_ids()[b], std::set<std::string>{request_id});
    EXPECT_EQ(standin().requests_to(LABEL_PATH).size(), 2u);

    // A clean restart; the known key is only asked about.
    service.reset();
    service = start();
    answer = post(*service, "/step", step_body(job, 0, "tulip.dst"));
    EXPECT_EQ(json_text(answer.at("position")), "1");
    const auto status_calls = standin().requests_to(STATUS_PATH);
    ASSERT_EQ(status_calls.size(), 1u);
    EXPECT_EQ(parse_json(status_calls[0].body).at("request_id").as_string(), request_id);
    EXPECT_EQ(standin().requests_to(LABEL_PATH).size(), 2u);

    // Group c completes with a delivery receipt, which the page confirms.
    plan(json::array{"complete_ack"});
    answer = post(*service, "/step", step_body(job, 1, "lily.jef"));
    EXPECT_EQ(json_text(answer.at("status")), R"("completed")");
    const json::value receipt = answer.at("delivery_receipt");
    EXPECT_EQ(json_text(post(*service, "/label/ack", receipt)), R"({"acknowledged": true})");
    EXPECT_EQ(json_text(post(*service, "/label/ack", receipt)), R"({"acknowledged": true})");
    EXPECT_EQ(standin().requests_to("/functions/v1/quiltarium/label/ack").size(), 1u);
    const json::value group_c = stored_job().at("groups").at(1);
    EXPECT_EQ(json_text(group_c.at("delivery_acknowledged")), "true");
    EXPECT_EQ(json_text(group_c.at("delivery_pending")), "false");

    // The state lists the run; two credits were used; everything restores now.
    const json::value state = ok(test_support::get(service->port(), "/state"));
    EXPECT_EQ(json_text(state.at("available")), "4998");
    ASSERT_EQ(state.at("jobs").as_array().size(), 1u);
    EXPECT_EQ(state.at("jobs").at(0).at("designs").as_string(), json_text(json::array{b, c}));
    const json::value again = post(*service, "/assess", json::object{{"items", json::array{a, b, c}}});
    EXPECT_EQ(again.at("restored").as_object().size(), 3u);
    EXPECT_EQ(json_text(again.at("needed")), "0");

    // Cancelling the finished run marks it cancelled without a hosted call.
    EXPECT_EQ(json_text(post(*service, "/cancel", json::object{{"job", job}})), R"({"ok": true})");
    EXPECT_EQ(json_text(stored_job().at("status")), R"("cancelled")");
    EXPECT_TRUE(standin().requests_to("/functions/v1/quiltarium/label/cancel").empty());

    // A credential the account service no longer accepts: the refusal, then signed out.
    standin().control_post("/control/labeling/unauthorized", json::object{{"times", 1}});
    EXPECT_EQ(error_of(test_support::post(service->port(), "/assess", json_text(json::object{{"items", json::array{a}}}))),
              "Not signed in");
    EXPECT_EQ(error_of(test_support::get(service->port(), "/state")), "Sign in to continue");
}

TEST_F(LabelingE2e, ThreeUnsettledAnswersWaitASecondEach) {
    const std::string a = fp("unsettled.pes");
    auto service = start();
    sign_in(*service);
    const json::value quote = post(*service, "/assess", json::object{{"items", json::array{a}}});
    const std::string job(post(*service, "/begin", json::object{{"quote", quote.at("quote")}}).at("job").as_string());
    plan(json::array{"unsettled", "failed_charged", "processing", "complete"});

    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer answer = test_support::post(service->port(), "/step", json_text(step_body(job, 0, "unsettled.pes")));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error_of(answer), "Recognition is still being processed. Resume shortly to check its saved result.");
    // The pauses are real: three of one second, the last one before the refusal.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_EQ(standin().requests_to(LABEL_PATH).size(), 2u);   // submitted, submitted again
    EXPECT_EQ(standin().requests_to(STATUS_PATH).size(), 1u);  // the third attempt had a key
    EXPECT_EQ(label_ids()[a].size(), 1u);
    EXPECT_EQ(json_text(stored_job().at("position")), "0");

    // Resumed: the status query finds it complete.
    EXPECT_EQ(json_text(post(*service, "/step", step_body(job, 0, "unsettled.pes")).at("status")), R"("completed")");
}

// A design the account already holds, left out of the proposed groups, is not
// charged again and keeps the key it is labelled under.
TEST_F(LabelingE2e, ALeftoverHeldDesignIsNotCharged) {
    const std::string held = fp("held.pes"), fresh = fp("fresh.pes");
    standin().control_post("/control/labeling/labels",
                           json::object{{"email", EMAIL},
                                        {"labels", json::array{json::object{{"files", json::array{held}}, {"key", "lbl_held"}}}}});
    auto service = start();
    sign_in(*service);
    const json::value quote = post(*service, "/assess", json::object{{"items", json::array{held, fresh}},
                                                                       {"groups", json::array{json::array{fresh}}}});
    EXPECT_EQ(json_text(quote.at("pending")), "[\"" + fresh + "\"]");
    EXPECT_EQ(json_text(quote.at("credits")), "1");
    EXPECT_EQ(json_text(quote.at("aliases").at(held)), R"("lbl_held")");
    const std::string job(post(*service, "/begin", json::object{{"quote", quote.at("quote")}}).at("job").as_string());
    EXPECT_EQ(json_text(post(*service, "/step", step_body(job, 0, "fresh.pes")).at("status")), R"("completed")");
    EXPECT_EQ(json_text(ok(test_support::get(service->port(), "/state")).at("available")), "4999");
    EXPECT_EQ(label_ids().count(held), 0u);
}

// The account service forgets a queued group: the step keeps failing, but the page
// can still estimate (the group is reported) and cancel the run.
TEST_F(LabelingE2e, ARunTheServiceForgotCanBeCancelledAndEstimatedAgain) {
    const std::string a = fp("forgotten.pes"), b = fp("other.pes");
    auto service = start();
    sign_in(*service);
    json::value quote = post(*service, "/assess", json::object{{"items", json::array{a}}});
    const std::string job(post(*service, "/begin", json::object{{"quote", quote.at("quote")}}).at("job").as_string());
    plan(json::array{"waiting"});
    EXPECT_EQ(json_text(post(*service, "/step", step_body(job, 0, "forgotten.pes")).at("queue_state")), R"("waiting")");
    const std::string key(stored_job().at("groups").at(0).at("server_key").as_string());
    standin().control_post("/control/labeling/forget", json::object{{"key", key}});
    EXPECT_EQ(error_of(test_support::post(service->port(), "/step", json_text(step_body(job, 0, "forgotten.pes")))),
              "Label request not found");

    const json::value unknown = json::array{json::object{{"job", job}, {"position", 0}, {"key", key}}};
    quote = post(*service, "/assess", json::object{{"items", json::array{a}}, {"recoverQueueJob", job}});
    EXPECT_EQ(quote.at("unknown_requests"), unknown);
    EXPECT_EQ(json_text(quote.at("pending")), "[\"" + a + "\"]");
    quote = post(*service, "/assess", json::object{{"items", json::array{a, b}}});
    EXPECT_EQ(quote.at("unknown_requests"), unknown);
    EXPECT_EQ(json_text(quote.at("credits")), "2");

    EXPECT_EQ(json_text(post(*service, "/cancel", json::object{{"job", job}})), R"({"ok": true})");
    EXPECT_EQ(json_text(stored_job().at("status")), R"("cancelled")");
    EXPECT_EQ(json_text(stored_job().at("cancel_answer")), R"({"error": "Label request not found"})");

    // A fresh run of the same design starts and completes.
    quote = post(*service, "/assess", json::object{{"items", json::array{a}}});
    const std::string again(post(*service, "/begin", json::object{{"quote", quote.at("quote")}}).at("job").as_string());
    EXPECT_EQ(json_text(post(*service, "/step", step_body(again, 0, "forgotten.pes")).at("status")), R"("completed")");
}

TEST_F(LabelingE2e, StoreThatIsNotJsonStopsTheStart) {
    const std::string broken = R"({"5d7b6c1a-0000-4000-8000-000000000000": {"id": )";
    write_text(jobs_file(), broken);
    Service service(*installation, data());
    EXPECT_FALSE(service.ready());
    EXPECT_NE(service.process().exit_code(), 0);
    const std::string report = service.process().stderr_text();
    EXPECT_NE(report.find("jobs.json"), std::string::npos) << report;
    EXPECT_NE(report.find("not valid JSON"), std::string::npos) << report;
    EXPECT_EQ(read_text(jobs_file()), broken);
    EXPECT_FALSE(fs::exists(data() / "account" / "jobs.tmp"));
}

}  // namespace
}  // namespace quiltarium::labeling_e2e
