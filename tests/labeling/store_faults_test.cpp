// Every write of the job store during a labeling run, failed in turn (no space,
// an I/O error; at each step of the write), then let through: what the page is
// told, what the file holds at the next start, and that no request id goes out
// for two different contents.
#include <map>
#include <set>
#include <system_error>

#include "common/files.hpp"
#include "tests/labeling/support.hpp"
#include "tests/support/files.hpp"

namespace quiltarium::testing {
namespace {

using test_support::FailOneWrite;

struct StoreFaults : LabelingTest {
    // What the page drives: an estimate, begin until it answers, then each step
    // until the run is completed, repeating whatever was refused. Returns the job
    // id and the refusals the page saw.
    std::pair<std::string, std::vector<std::string>> run(const std::vector<std::string>& files) {
        std::vector<std::string> refusals;
        json::array items;
        for (const std::string& f : files) items.emplace_back(f);
        queue("restore", R"({"restored": {}, "aliases": {}})");
        const json::value quote = parsed(labeling::assess(*bridge, json::object{{"items", items}}));
        std::string id;
        while (id.empty()) {
            try {
                id = std::string(labeling::begin(*bridge, json::object{{"quote", quote.at("quote")}})
                                     .at("job").as_string());
            } catch (const UserError& refused) {
                refusals.push_back(refused.what());
            }
        }
        std::int64_t position = 0;
        for (int turn = 0; position < static_cast<std::int64_t>(files.size()) && turn < 20; ++turn) {
            try {
                position = step_at(id, position).at("position").to_number<std::int64_t>();
            } catch (const UserError& refused) {
                refusals.push_back(refused.what());
            }
        }
        return {id, refusals};
    }
};

TEST_F(StoreFaults, EveryFailedWriteIsToldAndNothingUnsavedIsKept) {
    // Each label request settles at once; the account service keeps one label per
    // request id, so a repeated request id costs nothing.
    script->always("label", answer(200, R"({"status": "complete", "key": "k", "saved": {"label": "x"},
                                            "delivery_protocol": 2, "acknowledgment_required": false})"));
    int writes = 0;
    {
        FailOneWrite count(0, "open", std::errc::io_error);
        run({fp("a"), fp("b")});
        writes = count.writes();
    }
    ASSERT_EQ(writes, 5);  // begin, then a write before and after each of two steps

    std::size_t runs = 1;
    for (std::errc code : {std::errc::no_space_on_device, std::errc::io_error})
        for (const char* at : {"open", "write", "sync", "rename"})
            for (int nth = 1; nth <= writes; ++nth) {
                SCOPED_TRACE(std::string(at) + " of write " + std::to_string(nth) + ", " +
                             std::make_error_code(code).message());
                std::pair<std::string, std::vector<std::string>> outcome;
                {
                    FailOneWrite fault(nth, at, code);
                    outcome = run({fp("a"), fp("b")});
                    EXPECT_TRUE(fault.failed());
                }
                ++runs;
                const auto& [id, refusals] = outcome;
                // Told once, in words, and then it went on.
                EXPECT_EQ(refusals, std::vector<std::string>{RECORDS_NOT_SAVED});

                // The next start finds the runs the page was told of, each done.
                restart();
                const json::object& jobs = labeling::store(*bridge).jobs;
                EXPECT_EQ(jobs.size(), runs);
                ASSERT_TRUE(jobs.contains(id));
                EXPECT_EQ(json_text(jobs.at(id).at("status")), R"("completed")");
                EXPECT_EQ(json_text(jobs.at(id).at("position")), "2");
                EXPECT_EQ(jobs.at(id).at("requests").as_object().size(), 2u);
                EXPECT_EQ(jobs.at(id).at("groups").at(1).at("delivery_acknowledged"), json::value(true));
            }

    // Across every run: a request id always went out with the same design.
    std::map<std::string, json::value> sent;
    std::set<std::string> ids;
    for (const json::value& request : sent_to("label")) {
        const std::string request_id(request.at("request_id").as_string());
        ids.insert(request_id);
        const auto [at, fresh] = sent.emplace(request_id, request.at("files"));
        if (!fresh) {
            EXPECT_EQ(at->second, request.at("files")) << request_id;
        }
    }
    EXPECT_EQ(ids.size(), 2 * runs);  // one per group of each run, however often sent
}

// A folder where the store's temporary file belongs stops every write: each is
// refused in words (and said once on standard error), and begin leaves no run.
TEST_F(StoreFaults, AFolderAtTheTemporaryPathIsRefusedInWords) {
    const std::string id = begin_run({fp("a")});
    const std::string before = store_text();
    std::filesystem::create_directory(account / "jobs.tmp");
    json::array items{json::value(fp("b"))};
    queue("restore", R"({"restored": {}, "aliases": {}})");
    const json::value quote = parsed(labeling::assess(*bridge, json::object{{"items", items}}));
    EXPECT_EQ(failure_of([&] { labeling::begin(*bridge, json::object{{"quote", quote.at("quote")}}); }),
              RECORDS_NOT_SAVED);
    EXPECT_EQ(failure_of([&] { step_at(id, 0); }), RECORDS_NOT_SAVED);
    EXPECT_EQ(failure_of([&] { labeling::cancel(*bridge, json::object{{"job", id}}); }), RECORDS_NOT_SAVED);
    EXPECT_TRUE(sent_to("label").empty());  // refused before anything was sent
    EXPECT_EQ(labeling::store(*bridge).jobs.size(), 1u);
    EXPECT_EQ(json_text(job(id).at("status")), R"("active")");
    EXPECT_TRUE(job(id).at("requests").as_object().empty());
    EXPECT_EQ(store_text(), before);
    EXPECT_TRUE(std::filesystem::is_directory(account / "jobs.tmp"));
}

}  // namespace
}  // namespace quiltarium::testing
