// Collection plans end to end: the real service process against the real
// account-service stand-in, driven through the loopback API as the page drives it
// (next, the batch job through the pass-through routes, ack), across an orderly
// restart, and across SIGKILLs at random moments while a plan advances.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <boost/json/object.hpp>

#include "collection/collection.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "tests/collection/support.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/installation.hpp"
#include "tests/support/process.hpp"
#include "tests/support/socket.hpp"
#include "tests/support/standin_suite.hpp"

namespace quiltarium {
namespace {

using collection_test::selection;
using test_support::fixture_page;
using test_support::free_port;
using test_support::HttpAnswer;
using test_support::Installation;
using test_support::Process;
using test_support::publishable_key;
using test_support::read_text;
using test_support::StandinProcess;
using test_support::TempDir;
using test_support::valid_config;
namespace fs = std::filesystem;

constexpr const char* KEY_SUFFIX = "collection-e2e_1";
constexpr const char* EMAIL = "quilter@example.com";
constexpr const char* PASSWORD = "feather stitch";

struct Reply {
    int status = 0;  // 0: no answer (the service is gone)
    json::value body;
};

// Sends the body as JSON text and parses the answer. A body that fails to parse is folded into
// status 0, like no answer at all, and the body stays null whenever the status is 0.
Reply post(std::uint16_t port, std::string_view path, const json::value& body = json::object{}) {
    const HttpAnswer answer = test_support::post(port, path, json_text(body));
    Reply reply{answer.status, nullptr};
    try {
        if (answer.status != 0) reply.body = parse_json(answer.body);
    } catch (const UserError&) {
        reply.status = 0;  // cut short by a kill
    }
    return reply;
}

// Folds answers the same way as post, for GET routes such as /collection/state and /state.
Reply get(std::uint16_t port, std::string_view path) {
    const HttpAnswer answer = test_support::get(port, path);
    Reply reply{answer.status, nullptr};
    try {
        if (answer.status != 0) reply.body = parse_json(answer.body);
    } catch (const UserError&) {
        reply.status = 0;
    }
    return reply;
}

// Wraps a job as {"job": job}, the body that every batch route and /collection/ack take.
json::object job_body(const json::value& job) { return json::object{{"job", job}}; }

// Carries one batch job through the pass-through routes as the page does, up to
// /collection/ack. False when the service stopped answering on the way.
bool run_job(std::uint16_t port, const json::value& job) {
    // Each round polls wallet-status and takes one step for the state it finds. Ten rounds cover
    // uploading through imported with polls to spare. A job still unfinished after ten is reported
    // as a failure rather than polled forever.
    for (int round = 0; round < 10; ++round) {
        const Reply status = post(port, "/batch/wallet-status", job_body(job));
        if (status.status != 200) return false;
        const json::object& s = status.body.as_object();
        const std::string state(s.at("state").as_string());
        // Uploads every file of every family in the job's groups in one call, then seals, so the
        // next round should find the job past uploading.
        if (state == "uploading") {
            json::array files;
            for (const json::value& family : s.at("groups").as_array())
                for (const json::value& file : family.as_array()) files.push_back(file);
            if (post(port, "/batch/upload", json::object{{"job", job}, {"files", files}}).status != 200) return false;
            if (post(port, "/batch/seal", job_body(job)).status != 200) return false;
        } else if (state == "checkout") {
            if (post(port, "/batch/checkout", job_body(job)).status != 200) return false;
        } else if (state == "ready") {
            const Reply receipt = post(port, "/batch/receipt", job_body(job));
            if (receipt.status != 200) return false;
            // The receipt must carry one label per family in the job.
            EXPECT_EQ(receipt.body.at("labels").as_array().size(), s.at("groups").as_array().size());
            if (post(port, "/batch/import", job_body(job)).status != 200) return false;
        } else if (state == "imported") {
            if (post(port, "/batch/ack", job_body(job)).status != 200) return false;
            const Reply acked = post(port, "/collection/ack", job_body(job));
            return acked.status == 200;
        } else {
            ADD_FAILURE() << "unexpected job state " << state;
            return false;
        }
    }
    ADD_FAILURE() << "the job did not finish";
    return false;
}

// Drives the plan until it is complete (true) or the service stops answering
// (false), at most `chunks` chunks.
bool drive(std::uint16_t port, int chunks = 1'000) {
    // Each /collection/next either reports the plan complete or returns it, with or without a job.
    // Only a present job is carried through run_job.
    for (int i = 0; i < chunks; ++i) {
        const Reply next = post(port, "/collection/next");
        // Status 0 is the expected end under a kill, so it returns false without a test failure.
        // Any other non-200 status is a failure.
        if (next.status == 0) return false;
        if (next.status != 200) {
            ADD_FAILURE() << "next: " << json_text(next.body);
            return false;
        }
        if (next.body.at("plan").at("state") == "complete") return true;
        const json::value* job = next.body.as_object().if_contains("job");
        if (job && !run_job(port, *job)) return false;
    }
    // Running out of chunks also returns false, and callers that assert drive() report it.
    return false;
}

class CollectionE2e : public test_support::StandinSuite {
protected:
    static void SetUpTestSuite() {
        test_support::raise_open_file_limit();
        start_standin({.publishable_key = publishable_key(KEY_SUFFIX)});
    }
    void SetUp() override {
        // Reset, then seed, gives every test the same confirmed account with 1,000,000 available,
        // which the "available" checks count down from.
        standin().reset();
        standin().seed_account(EMAIL, PASSWORD, "confirmed", 1'000'000);
    }

    fs::path data() const { return tmp_.path() / "data"; }
    // The plan store the service writes under its data folder. Tests read it directly to see what
    // a restart would load.
    fs::path plan_file() const { return data() / "account" / "collection-plans.json"; }

    std::unique_ptr<Process> start_service(std::uint16_t port) {
        auto child = std::make_unique<Process>(installation_.exe("quiltarium-service"),
                                                  std::vector<std::string>{data().string(), std::to_string(port)});
        // The child prints READY once it is up. Reading that line before returning keeps the first
        // request from racing the start.
        EXPECT_EQ(child->read_line(), std::optional<std::string>("READY"));
        return child;
    }
    static int stop_service(std::unique_ptr<Process>& child) {
        // Closing stdin is the orderly stop, and exit_code waits for it; the tests expect 0.
        // Resetting the pointer lets the caller start a new service in it.
        child->close_stdin();
        const int code = child->exit_code();
        child.reset();
        return code;
    }
    void sign_in(std::uint16_t port) {
        const Reply signed_in = post(port, "/auth/signin", json::object{{"email", EMAIL}, {"password", PASSWORD}});
        ASSERT_EQ(signed_in.status, 200) << json_text(signed_in.body);
    }
    void batch_config(std::int64_t maximum) {
        standin().control_post("/control/batch/config",
                               json::object{{"ready", true}, {"wallet", true}, {"maximum", maximum}});
    }
    json::array jobs() { return standin().control_get("/control/batch/jobs").at("jobs").as_array(); }

    // tmp_ is declared before installation_, so it is built first; installation_ needs its path.
    TempDir tmp_;
    Installation installation_{tmp_.path() / "install", fixture_page(), valid_config(KEY_SUFFIX, standin().url())};
};

TEST_F(CollectionE2e, APlanWalksToTheEndAcrossARestart) {
    std::uint16_t port = free_port();
    auto service = start_service(port);
    sign_in(port);
    // At most 2 groups per batch, so the 7 groups below make chunks of 2, 2, 2 and 1.
    batch_config(2);
    const json::array groups = selection(7, 3);
    const Reply started = post(port, "/collection/start", json::object{{"groups", groups}});
    ASSERT_EQ(started.status, 200) << json_text(started.body);
    EXPECT_EQ(json_text(started.body.at("plan").at("total")), "7");

    // The first chunk, all the way.
    const Reply first = post(port, "/collection/next");
    ASSERT_EQ(first.status, 200) << json_text(first.body);
    ASSERT_TRUE(run_job(port, first.body.at("job")));
    // Once the first chunk is acknowledged, the offset has moved past its 2 groups.
    EXPECT_EQ(json_text(get(port, "/collection/state").body.at("plan").at("offset")), "2");

    // The answer to the second prepare is lost; the retry gets the same job.
    standin().script({.path = "/functions/v1/quiltarium/batch/prepare", .drop = true});
    const Reply lost = post(port, "/collection/next");
    EXPECT_EQ(lost.status, 400);
    EXPECT_EQ(json_text(lost.body),
              R"({"error": "Connection interrupted. Saved labels will be restored when you reconnect."})");
    const Reply second = post(port, "/collection/next");
    ASSERT_EQ(second.status, 200) << json_text(second.body);
    const json::value job = second.body.at("job");
    EXPECT_EQ(jobs().size(), 2u);
    // Half uploaded when the service restarts.
    json::array files{groups[2].as_array()[0]};
    ASSERT_EQ(post(port, "/batch/upload", json::object{{"job", job}, {"files", files}}).status, 200);
    ASSERT_EQ(stop_service(service), 0);

    // A fresh process on a fresh port, so the restored plan can only come from the plan file.
    port = free_port();
    service = start_service(port);
    const Reply state = get(port, "/collection/state");
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.body.at("plan").at("job"), job);
    EXPECT_EQ(json_text(state.body.at("plan").at("offset")), "2");
    // The general /state answer carries the same plan under collection_plan.
    EXPECT_EQ(get(port, "/state").body.at("collection_plan"), state.body.at("plan"));
    // After a restart, next hands back the unfinished job instead of preparing another chunk.
    const Reply again = post(port, "/collection/next");
    EXPECT_EQ(again.body.at("job"), job);
    ASSERT_TRUE(drive(port));

    // Four chunks, each prepared under one request id, in order, all imported.
    const json::array made = jobs();
    ASSERT_EQ(made.size(), 4u);
    // Chunk edges for 7 groups at 2 per batch: job i covers groups[bounds[i]] up to
    // groups[bounds[i+1]]. For example, job 3 holds group 6 alone.
    const std::size_t bounds[] = {0, 2, 4, 6, 7};
    std::set<std::string> request_ids;
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        const json::array chunk(groups.begin() + bounds[i], groups.begin() + bounds[i + 1]);
        EXPECT_EQ(made[i].at("groups"), json::value(chunk));
        EXPECT_EQ(json_text(made[i].at("state")), R"("imported")");
        EXPECT_EQ(json_text(made[i].at("acknowledged")), "true");
        // Only the second chunk was prepared twice: once for the dropped answer and once for the
        // retry.
        EXPECT_EQ(json_text(made[i].at("prepares")), i == 1 ? "2" : "1");
        request_ids.insert(std::string(made[i].at("request_id").as_string()));
    }
    // Four distinct request ids, one per chunk, with none shared.
    EXPECT_EQ(request_ids.size(), 4u);
    const json::value stored = parse_json(read_text(plan_file()));
    // The record of the file object's first entry; only one account has a plan here.
    const json::object& record = stored.as_object().begin()->value().as_object();
    EXPECT_EQ(json_text(record.at("state")), R"("complete")");
    EXPECT_EQ(json_text(record.at("offset")), "7");
    // 999993 is the seeded 1,000,000 less 7, one for each group collected.
    EXPECT_EQ(json_text(get(port, "/state").body.at("available")), "999993");
    ASSERT_EQ(stop_service(service), 0);
}

// The write that opens a chunk fails (a folder stands where the temporary file is
// written, which no file mode can be relied on for): nothing is prepared, the page
// is told, and after a restart every prepared batch carries an id from the file.
TEST_F(CollectionE2e, AChunkWhoseWriteFailsIsNeverPrepared) {
    std::uint16_t port = test_support::free_port();
    auto service = start_service(port);
    sign_in(port);
    batch_config(2);
    ASSERT_EQ(post(port, "/collection/start", json::object{{"groups", selection(3, 1)}}).status, 200);
    // A folder with content standing at the temporary file's path makes that write fail, whatever
    // the folder's permissions.
    const fs::path blocker = data() / "account" / "collection-plans.tmp";
    fs::create_directories(blocker / "inside");
    // Two attempts are refused alike, so the first failed write does not let the second next slip
    // through.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Reply refused = post(port, "/collection/next");
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(json_text(refused.body),
                  R"({"error": "The collection plan could not be saved. Check that the account folder can be )"
                  R"(written, then try again."})");
    }
    EXPECT_TRUE(jobs().empty());
    ASSERT_EQ(stop_service(service), 0);
    // The blocker is removed only after the service has stopped, so the next start finds the path
    // free.
    fs::remove_all(blocker);

    port = test_support::free_port();
    service = start_service(port);
    ASSERT_TRUE(drive(port));
    const json::value stored = parse_json(test_support::read_text(plan_file()));
    EXPECT_EQ(json_text(stored.as_object().begin()->value().at("offset")), "3");
    const json::array made = jobs();
    // 3 groups at 2 per batch make two chunks, each prepared exactly once.
    ASSERT_EQ(made.size(), 2u);
    for (const json::value& job : made) EXPECT_EQ(json_text(job.at("prepares")), "1");
    ASSERT_EQ(stop_service(service), 0);
}

TEST_F(CollectionE2e, StopCancelsAnUnpaidJobButKeepsAPaidOne) {
    const std::uint16_t port = free_port();
    auto service = start_service(port);
    sign_in(port);
    // Unpaid first, then paid. The selections start at different fingerprints (0 and 100), so
    // their files differ.
    for (const bool pay : {false, true}) {
        SCOPED_TRACE(pay);
        const json::array groups = selection(2, 2, pay ? 100 : 0);
        ASSERT_EQ(post(port, "/collection/start", json::object{{"groups", groups}}).status, 200);
        const json::value job = post(port, "/collection/next").body.at("job");
        json::array files;
        for (const json::value& family : groups)
            for (const json::value& file : family.as_array()) files.push_back(file);
        ASSERT_EQ(post(port, "/batch/upload", json::object{{"job", job}, {"files", files}}).status, 200);
        ASSERT_EQ(post(port, "/batch/seal", job_body(job)).status, 200);
        // Only the paid pass goes through checkout; the unpaid one stops right after sealing.
        if (pay) {
            ASSERT_EQ(post(port, "/batch/checkout", job_body(job)).status, 200);
        }
        const Reply stopped = post(port, "/collection/stop");
        ASSERT_EQ(stopped.status, 200) << json_text(stopped.body);
        EXPECT_EQ(json_text(stopped.body.at("plan").at("state")), R"("stopped")");
        // Stop drops an unpaid job from the plan but keeps a paid one.
        EXPECT_EQ(stopped.body.at("plan").at("job"), pay ? job : json::value(nullptr));
        const json::value status = post(port, "/batch/wallet-status", job_body(job)).body;
        EXPECT_EQ(json_text(status.at("state")), pay ? R"("ready")" : R"("cancelled")");
    }
    // The paid batch is still in progress at the service.
    EXPECT_EQ(json_text(post(port, "/collection/start", json::object{{"groups", selection(1, 1, 500)}}).body),
              R"({"error": "Finish the current batch first"})");
    ASSERT_EQ(stop_service(service), 0);
}

// Stop after the payment: the plan is stopped, the paid batch is collected to
// the end (its labels handed out, imported, acknowledged), and then a new plan
// starts; once straight on, once with the service restarted in between.
TEST_F(CollectionE2e, AStoppedPaidBatchIsDeliveredThenANewPlanStarts) {
    // At most 2 groups per batch, so each 3-group plan's first chunk holds groups[0] and
    // groups[1], the only ones uploaded.
    batch_config(2);
    // A paid batch labels for a minute a family, unless a test moves it on.
    standin().set_settings(json::object{{"batch_pace_ms", 60'000}});
    std::uint16_t port = free_port();
    auto service = start_service(port);
    sign_in(port);
    std::size_t first = 0;
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart);
        const json::array groups = selection(3, 2, first);
        // Moves on by 3×2, so the second selection does not reuse the first one's fingerprints.
        first += 6;
        ASSERT_EQ(post(port, "/collection/start", json::object{{"groups", groups}}).status, 200);
        const json::value job = post(port, "/collection/next").body.at("job");
        json::array files;
        for (const json::value& family : {groups[0], groups[1]})
            for (const json::value& file : family.as_array()) files.push_back(file);
        ASSERT_EQ(post(port, "/batch/upload", json::object{{"job", job}, {"files", files}}).status, 200);
        ASSERT_EQ(post(port, "/batch/seal", job_body(job)).status, 200);
        ASSERT_EQ(post(port, "/batch/checkout", job_body(job)).status, 200);

        const Reply stopped = post(port, "/collection/stop");
        ASSERT_EQ(stopped.status, 200) << json_text(stopped.body);
        EXPECT_EQ(json_text(stopped.body.at("plan").at("state")), R"("stopped")");
        EXPECT_EQ(stopped.body.at("plan").at("job"), job);
        // A start while the paid batch is out is refused, on both passes.
        EXPECT_EQ(json_text(post(port, "/collection/start", json::object{{"groups", selection(1, 1, 900)}}).body),
                  R"({"error": "Finish the current batch first"})");
        if (restart) {
            ASSERT_EQ(stop_service(service), 0);
            port = free_port();
            service = start_service(port);
        }

        // The page asks what is left to collect, and follows the labeling.
        const Reply delivering = post(port, "/collection/deliver");
        ASSERT_EQ(delivering.status, 200) << json_text(delivering.body);
        EXPECT_EQ(delivering.body.at("job"), job);
        const json::value labeling = post(port, "/batch/wallet-status", job_body(job)).body;
        EXPECT_EQ(json_text(labeling.at("state")), R"("labeling")");
        // Two families and none labeled yet, since the pace is a minute per family.
        EXPECT_EQ(json_text(labeling.at("families")), "2");
        EXPECT_EQ(json_text(labeling.at("labeled")), "0");
        // Moves the job's clock on by 60,000 ms, one family's pace: labeled becomes 1 and
        // elapsed_seconds falls in [60, 120).
        standin().control_post("/control/batch/job", json::object{{"job", job}, {"elapsed_ms", 60'000}});
        const json::value halfway = post(port, "/batch/wallet-status", job_body(job)).body;
        EXPECT_EQ(json_text(halfway.at("labeled")), "1");
        const std::int64_t elapsed = halfway.at("elapsed_seconds").as_int64();
        EXPECT_TRUE(elapsed >= 60 && elapsed < 120) << elapsed;
        // Forces the job to ready, so run_job can take it through receipt, import and both acks.
        standin().control_post("/control/batch/job", json::object{{"job", job}, {"state", "ready"}});
        ASSERT_TRUE(run_job(port, job));

        const json::value plan = get(port, "/collection/state").body.at("plan");
        EXPECT_EQ(json_text(plan.at("state")), R"("stopped")");
        // The plan stays stopped with offset 2: the delivered chunk counts, and the third group is
        // never collected.
        EXPECT_EQ(json_text(plan.at("offset")), "2");
        EXPECT_TRUE(plan.at("job").is_null());
        const json::array made = jobs();
        EXPECT_EQ(json_text(made.back().at("state")), R"("imported")");
        EXPECT_EQ(json_text(made.back().at("acknowledged")), "true");
        // With nothing left to deliver, deliver answers only with the plan, without a job.
        EXPECT_EQ(post(port, "/collection/deliver").body, (json::value{{"plan", plan}}));

        // A new plan starts, and is stopped before anything is paid.
        const Reply fresh = post(port, "/collection/start", json::object{{"groups", selection(1, 1, 1'000 + first)}});
        ASSERT_EQ(fresh.status, 200) << json_text(fresh.body);
        EXPECT_EQ(json_text(fresh.body.at("plan").at("state")), R"("active")");
        ASSERT_EQ(post(port, "/collection/stop").status, 200);
    }
    // Only the two paid chunks of 2 groups were collected, so 1,000,000 less 4.
    EXPECT_EQ(json_text(get(port, "/state").body.at("available")), "999996");
    ASSERT_EQ(stop_service(service), 0);
}

// SIGKILL at random moments while a plan advances: after every kill the plan
// file parses and passes the loading rules, `offset` never goes back, and in
// the end no chunk was prepared under a second request id.
TEST_F(CollectionE2e, KilledAtRandomMomentsThePlanNeitherLosesNorRepeatsAChunk) {
    // QUILTARIUM_COLLECTION_KILLS sets the number of kills, and unset means 100. atoi gives 0 for
    // text it cannot read, which runs no kills.
    const char* wanted = std::getenv("QUILTARIUM_COLLECTION_KILLS");
    const int kills = wanted ? std::atoi(wanted) : 100;
    // A fresh seed each run. SCOPED_TRACE puts it in every failure message, so a failing run
    // records the seed behind its delays.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Each kill lands between 0 and 120 ms after the service reports READY.
    std::uniform_int_distribution<int> delay_us(0, 120'000);

    // One group per batch, so each 12-group plan has 12 chunks and many plan writes for a kill to
    // land in.
    batch_config(1);
    std::size_t next_fingerprint = 0;
    auto new_plan = [&](std::uint16_t port) {
        const json::array groups = selection(12, 2, next_fingerprint);
        // Moves on by 12×2, so each plan's selection starts past the last. That lets the final
        // check catch any file that shows up in two batches.
        next_fingerprint += 24;
        return post(port, "/collection/start", json::object{{"groups", groups}}).status != 0;
    };
    {
        const std::uint16_t port = free_port();
        auto service = start_service(port);
        sign_in(port);
        ASSERT_TRUE(new_plan(port));
        ASSERT_EQ(stop_service(service), 0);
    }

    std::map<std::string, std::int64_t> offsets;  // plan id -> highest offset seen
    for (int kill = 0; kill < kills; ++kill) {
        const std::uint16_t port = free_port();
        auto service = start_service(port);
        const auto delay = std::chrono::microseconds(delay_us(random));
        // The killer sleeps the random delay, then SIGKILLs the child, most likely while the main
        // thread is mid-request.
        std::thread killer([&] {
            std::this_thread::sleep_for(delay);
            service->kill();
        });
        // Completes plans and starts new ones until a call finds the service gone: drive or
        // new_plan then returns false.
        while (drive(port) && new_plan(port)) {
        }
        killer.join();
        // Reaps the killed child before the plan file is read.
        service->wait();
        service.reset();

        // read_plans applies the service's loading rules; an empty optional means the file would
        // not load.
        std::optional<json::object> plans = collection::read_plans(read_text(plan_file()));
        ASSERT_TRUE(plans) << "kill " << kill << ": the plan file does not load";
        // One account, so one plan entry, whichever plan is current.
        ASSERT_EQ(plans->size(), 1u);
        const json::object& plan = plans->begin()->value().as_object();
        const std::string id(plan.at("id").as_string());
        const std::int64_t offset = plan.at("offset").as_int64();
        // Across kills, the same plan's offset may stay put or grow, never shrink. A new plan id
        // starts its own record.
        if (const auto seen = offsets.find(id); seen != offsets.end()) {
            ASSERT_GE(offset, seen->second) << "kill " << kill << ": offset went back";
        }
        offsets[id] = offset;
    }

    // Finish the plan in progress, then look at every batch the service made.
    {
        const std::uint16_t port = free_port();
        auto service = start_service(port);
        // Ends on a complete plan, so every chunk prepared before a kill has been carried to
        // import.
        ASSERT_TRUE(drive(port));
        ASSERT_EQ(stop_service(service), 0);
    }
    std::map<std::string, std::set<std::string>> request_ids;  // chunk -> request ids
    std::set<std::string> files;
    std::size_t prepared = 0;
    for (const json::value& job : jobs()) {
        const json::value& groups = job.at("groups");
        // Chunks are keyed by the text of their groups. A chunk prepared again after a kill must
        // carry the same request id.
        request_ids[json_text(groups)].insert(std::string(job.at("request_id").as_string()));
        EXPECT_EQ(json_text(job.at("state")), R"("imported")");
        for (const json::value& family : groups.as_array())
            for (const json::value& file : family.as_array())
                EXPECT_TRUE(files.insert(std::string(file.as_string())).second) << "a file in two batches";
        ++prepared;
    }
    for (const auto& [chunk, ids] : request_ids) EXPECT_EQ(ids.size(), 1u) << chunk;
    EXPECT_GT(prepared, 0u);
    // A summary for the run log; offsets.size() counts the distinct plans seen after kills.
    std::printf("%d kills, %zu plans, %zu batches prepared\n", kills, offsets.size(), prepared);
}

}  // namespace
}  // namespace quiltarium
