// Crash safety of the job store: the service is killed with SIGKILL at random
// moments while a run steps, then started again. Every time, jobs.json parses,
// the store loaded is jobs.json (never a left-over jobs.tmp), no answered
// progress is lost, and no group ever reaches `label` under a second request id.
//
// QUILTARIUM_SOAK_KILLS raises the number of kills (scripts/soak-labeling).
#include <atomic>
#include <iostream>
#include <cstdlib>
#include <random>
#include <thread>

#include "e2e.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium::labeling_e2e {
namespace {

using LabelingCrash = Fixture;

int kills_wanted() {
    if (const char* text = std::getenv("QUILTARIUM_SOAK_KILLS"))
        return std::max(1, std::atoi(text));
    return 110;
}

TEST_F(LabelingCrash, KilledWhileSteppingLosesNothing) {
    const int kills = kills_wanted();
    // Enough groups that the kills, not the end of the run, end the loop however
    // fast the steps are.
    const int group_count = std::max(2000, kills * 20);
    json::array items;
    for (int i = 0; i < group_count; ++i) items.emplace_back(fp("design-" + std::to_string(i)));
    // Each group is queued first and completes on the status query that follows.
    default_plan(json::array{"waiting", "complete"});

    auto service = start();
    sign_in(*service);
    const json::value quote = post(*service, "/assess", json::object{{"items", items}});
    const std::string job(post(*service, "/begin", json::object{{"quote", quote.at("quote")}}).at("job").as_string());

    std::mt19937 random(20261216);
    std::int64_t answered = 0;  // the highest position that an answer reported
    int done_kills = 0;
    for (; done_kills < kills; ++done_kills) {
        // The page's part: step from the stored position until the service is gone.
        std::atomic<std::int64_t> last_answered{answered};
        std::atomic<bool> finished{false};
        const json::value state = ok(test_support::get(service->port(), "/state"));
        ASSERT_EQ(state.at("jobs").as_array().size(), 1u);
        const std::int64_t resumed_at = state.at("jobs").at(0).at("position").to_number<std::int64_t>();
        ASSERT_GE(resumed_at, answered) << "an answered step was lost";
        std::thread page([&, port = service->port(), position = resumed_at]() mutable {
            for (;;) {
                const HttpAnswer answer = test_support::post(
                    port, "/step",
                    json_text(json::object{{"job", job}, {"position", position}, {"image", "data:image/png;base64,AA=="}}));
                if (answer.status != 200) return;
                const json::value body = parse_json(answer.body);
                position = body.at("position").to_number<std::int64_t>();
                last_answered = position;
                if (body.at("status").as_string() == "completed") {
                    finished = true;
                    return;
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 120'000)(random)));
        service->process().kill();
        service->process().wait();
        page.join();
        answered = last_answered;

        // The file parses and holds the one job; a jobs.tmp may be left over.
        const std::string text = read_text(jobs_file());
        json::value stored;
        ASSERT_NO_THROW(stored = parse_json(text)) << text.substr(0, 200);
        ASSERT_EQ(stored.as_object().size(), 1u);
        ASSERT_TRUE(stored.as_object().contains(job));
        ASSERT_GE(stored.at(job).at("position").to_number<std::int64_t>(), answered);
        const std::optional<std::string> left_over =
            fs::exists(data() / "account" / "jobs.tmp") ? std::optional(read_text(data() / "account" / "jobs.tmp"))
                                                        : std::nullopt;

        // Once, a left-over jobs.tmp that names no job at all: it must be ignored.
        if (done_kills == 0) write_text(data() / "account" / "jobs.tmp", "{}");

        service.reset();
        service = start();
        ASSERT_TRUE(service->ready());
        // The store loaded is jobs.json as it was, whatever jobs.tmp holds.
        const json::value listed = ok(test_support::get(service->port(), "/state")).at("jobs").at(0);
        EXPECT_EQ(listed.at("position"), stored.at(job).at("position"));
        EXPECT_EQ(listed.at("requests"), stored.at(job).at("requests"));
        if (left_over && *left_over != text) {
            EXPECT_EQ(read_text(jobs_file()), text);
        }
        if (finished) break;
    }
    EXPECT_GE(done_kills, std::min(kills, 100));

    // No group went to `label` under two request ids.
    std::size_t groups_sent = 0;
    for (const auto& [file, ids] : label_ids()) {
        EXPECT_EQ(ids.size(), 1u) << file;
        ++groups_sent;
    }
    EXPECT_GT(groups_sent, 0u);
    std::cout << "kills: " << done_kills << ", position reached: " << answered << ", groups sent: " << groups_sent << "\n";
}

}  // namespace
}  // namespace quiltarium::labeling_e2e
