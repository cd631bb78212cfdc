// Every write of the collection plan store during a whole plan, failed in turn (no
// space, an I/O error; at each step of the write), then let through: what the
// page is told, what the file holds at the next start, and that no batch request
// id goes out for two different chunks.
#include <map>
#include <set>
#include <system_error>

#include <gtest/gtest.h>

#include "api/server.hpp"
#include "collection/collection.hpp"
#include "tests/collection/support.hpp"
#include "tests/support/bridge_fixture.hpp"
#include "tests/support/files.hpp"

namespace quiltarium {
namespace {

using namespace testing;
using collection_test::selection;
using test_support::FailOneWrite;

const std::string JOB = "0f8e5a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b";

class PlanFaults : public BridgeTest {
protected:
    void SetUp() override {
        script->always("state", answer(200, R"({"customer": "cus_1", "available": 10})"));
        script->always("batch/state", answer(200, R"({"jobs": []})"));
        script->always("batch/config", answer(200, R"({"ready": true, "wallet": true, "maximum": 1})"));
        // The account service answers a prepare with the same job for a request id
        // it has seen, and each batch is imported at once.
        script->always("batch/prepare", answer(200, json_text(json::object{{"job", JOB}})));
        script->always("batch/wallet-status",
                       answer(200, json_text(json::object{{"job", JOB}, {"state", "imported"}, {"paid", true}})));
        open();
    }
    void open() {
        signin::session(*bridge).token = prefix() + "held";
        collection::open_collection_plans(*bridge);
    }
    // The next start of the service.
    void restart() {
        bridge = make_test_bridge(account, script, test.seams);
        open();
    }
    json::value post(std::string_view path, const json::value& body = json::object{}) {
        const Route* route = find_route(routes, Method::post, path);
        std::lock_guard hold(bridge->lock);
        return parsed(route->run(*bridge, body));
    }
    // What the page drives: start, then next until the plan is complete, repeating
    // whatever was refused. Returns the plan id and the refusals the page saw.
    std::pair<json::value, std::vector<std::string>> run() {
        std::vector<std::string> refusals;
        json::value id;
        while (id.is_null()) {
            try {
                id = post("/collection/start", json::object{{"groups", selection(2, 2)}}).at("plan").at("id");
            } catch (const UserError& refused) {
                refusals.push_back(refused.what());
            }
        }
        for (int turn = 0; turn < 20; ++turn) {
            try {
                if (post("/collection/next").at("plan").at("state") == "complete") break;
            } catch (const UserError& refused) {
                refusals.push_back(refused.what());
            }
        }
        return {id, refusals};
    }

    RouteTable routes = loopback_routes();
};

TEST_F(PlanFaults, EveryFailedWriteIsToldAndNothingUnsavedIsKept) {
    int writes = 0;
    {
        FailOneWrite count(0, "open", std::errc::io_error);
        run();
        writes = count.writes();
    }
    ASSERT_EQ(writes, 7);  // start; per chunk: opened, attached, done

    for (std::errc code : {std::errc::no_space_on_device, std::errc::io_error})
        for (const char* at : {"open", "write", "sync", "rename"})
            for (int nth = 1; nth <= writes; ++nth) {
                SCOPED_TRACE(std::string(at) + " of write " + std::to_string(nth) + ", " +
                             std::make_error_code(code).message());
                std::pair<json::value, std::vector<std::string>> outcome;
                {
                    FailOneWrite fault(nth, at, code);
                    outcome = run();
                    EXPECT_TRUE(fault.failed());
                }
                const auto& [id, refusals] = outcome;
                // Told once, in words: the chunk's own sentence where a chunk opens.
                ASSERT_EQ(refusals.size(), 1u);
                EXPECT_TRUE(refusals[0] == RECORDS_NOT_SAVED || refusals[0] == CollectionPlans::NOT_SAVED)
                    << refusals[0];

                restart();
                const json::value plan = collection::plans(*bridge).plans().at("cus_1");
                EXPECT_EQ(plan.at("id"), id);
                EXPECT_EQ(json_text(plan.at("state")), R"("complete")");
                EXPECT_EQ(json_text(plan.at("offset")), "2");
                EXPECT_TRUE(plan.at("request_id").is_null());
            }

    // Across every plan: a batch request id always went out with the same chunk,
    // and each chunk of each plan under one id.
    std::map<std::string, json::value> sent;
    std::set<std::string> ids;
    for (const net::ClientRequest& request : script->sent()) {
        if (Script::path_of(request.url) != "batch/prepare") continue;
        const json::value body = parse_json(request.body);
        const std::string request_id(body.at("request_id").as_string());
        ids.insert(request_id);
        const auto [at, fresh] = sent.emplace(request_id, body.at("groups"));
        if (!fresh) {
            EXPECT_EQ(at->second, body.at("groups")) << request_id;
        }
    }
    EXPECT_EQ(ids.size(), 2u * (1 + 2 * 4 * static_cast<std::size_t>(writes)));
}

}  // namespace
}  // namespace quiltarium
