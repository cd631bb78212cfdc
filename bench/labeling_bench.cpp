// What paid labeling costs: an estimate of 100,000 design files (50 restore calls
// of 2000 fingerprints) against the account-service stand-in over HTTPS on
// loopback, and the same estimate with instant hosted answers, which leaves the
// service's own work (restore bodies, grouping, the quote's text as the route
// answers it); one labeling step with 0, 1,000 and 10,000 jobs in the store,
// against the stand-in and with instant answers (the step writes the whole store
// twice); a step and a begin with 50,000 jobs (about 30 MB) in the store; one
// write of the store, and the account state's listing of the owner's jobs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <boost/json/object.hpp>

#include "api/server.hpp"
#include "bridge/bridge.hpp"
#include "common/crypto.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "labeling/labeling.hpp"
#include "signin/signin.hpp"
#include "tests/support/answers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/signin_seams.hpp"
#include "tests/support/standin_process.hpp"
#include "transform/memory.hpp"

namespace quiltarium {
namespace {

namespace fs = std::filesystem;
using test_support::StandinProcess;

// The allocator settings the service process makes at its start (large blocks from
// the heap, freed space kept), so the figures are those of the service's own work.
const bool service_allocator = (rotation_service048::retain_freed_memory(), true);

// Answers every account function call at once, as a hosted service that takes no time.
class InstantClient : public net::HttpClient {
public:
    net::ClientResponse post(const net::ClientRequest& request) override {
        if (request.url.ends_with("/state")) return {200, R"({"customer": "cus_bench", "available": 1000000})", {}};
        if (request.url.ends_with("/restore")) return {200, R"({"restored": {}, "aliases": {}})", {}};
        return {200, R"({"status": "complete", "key": "K", "saved": {"tags": ["bench"]}})", {}};
    }
};

json::object config(const std::string& url, const std::string& key) {
    return json::object{{"supabaseUrl", url},
                        {"websiteUrl", "https://www.pomeridge.example"},
                        {"publishableKey", key},
                        {"googleEnabled", true}};
}

// The stand-in and a Bridge signed in to it, shared by the benchmarks that use it.
struct Hosted {
    test_support::TempDir folder{"labeling-bench"};
    StandinProcess standin;
    std::unique_ptr<Bridge> bridge;
    Hosted() {
        standin.seed_account("bench@example.com", "bench password", "confirmed", 100'000'000);
        bridge = std::make_unique<Bridge>(folder.path() / "account", config(standin.url(), standin.publishable_key()),
                                          net::make_curl_client(StandinProcess::ca_file()), test_support::seams_in(folder.path()));
        signin::password_login(*bridge, json::object{{"email", "bench@example.com"}, {"password", "bench password"}});
    }
};
Hosted& hosted() {
    static Hosted* shared = new Hosted();  // lives to the end of the process
    return *shared;
}

std::unique_ptr<Bridge> instant_bridge(const fs::path& folder) {
    auto bridge = std::make_unique<Bridge>(folder / "account", config("https://account.bench.example", "sb_publishable_b"),
                                           std::make_unique<InstantClient>(), test_support::seams_in(folder));
    signin::session(*bridge).token = "qdt_bench";
    return bridge;
}

json::value items(std::size_t count, std::size_t family_size) {
    json::array all, groups, family;
    for (std::size_t i = 0; i < count; ++i) {
        json::string fingerprint(sha256_hex("bench design " + std::to_string(i)));
        all.emplace_back(fingerprint);
        family.emplace_back(fingerprint);
        if (family.size() == family_size) groups.emplace_back(std::move(family)), family = json::array{};
    }
    json::object body{{"items", std::move(all)}};
    if (family_size > 1) body["groups"] = std::move(groups);
    return body;
}

void assess_100k_standin(benchmark::State& state) {
    Hosted& h = hosted();
    const json::value body = items(100'000, 1);
    for (auto _ : state) benchmark::DoNotOptimize(labeling::assess(*h.bridge, body));
}
BENCHMARK(assess_100k_standin)->Unit(benchmark::kMillisecond)->UseRealTime();

// Families of `range(0)` files; 1 means one group per item.
void assess_100k_instant(benchmark::State& state) {
    test_support::TempDir folder{"labeling-bench"};
    auto bridge = instant_bridge(folder.path());
    const json::value body = items(100'000, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(labeling::assess(*bridge, body));
}
BENCHMARK(assess_100k_instant)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store of `count` finished runs of `owner` with `groups` groups each (three: about
// 1.5 kB a run; one: about 600 bytes), then one active run of one group.
std::string fill_store(Bridge& bridge, std::size_t count, const json::value& owner, int group_count = 3) {
    labeling::store(bridge).jobs = json::object{};
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = new_uuid();
        json::array keys, groups;
        json::object requests;
        for (int g = 0; g < group_count; ++g) {
            const std::string f = sha256_hex(id + std::to_string(g));
            keys.emplace_back(f);
            groups.emplace_back(json::object{{"key", f},
                                             {"files", json::array{json::value(f)}},
                                             {"file_name", "design " + std::to_string(i) + ".pes"},
                                             {"delivery_protocol", 2},
                                             {"server_key", "lbl_" + f.substr(0, 24)},
                                             {"delivery_pending", false},
                                             {"delivery_acknowledged", true}});
            requests[std::to_string(g)] = new_uuid();
        }
        labeling::store(bridge).jobs[id] = json::object{{"id", id},         {"owner", owner},         {"keys", keys},
                                       {"groups", groups}, {"position", group_count}, {"status", "completed"},
                                       {"requests", requests}};
    }
    const std::string id = new_uuid();
    const std::string f = sha256_hex("active " + id);
    labeling::store(bridge).jobs[id] = json::object{{"id", id},
                                   {"owner", owner},
                                   {"keys", json::array{json::value(f)}},
                                   {"groups", json::array{json::object{{"key", f}, {"files", json::array{json::value(f)}}}}},
                                   {"position", 0},
                                   {"status", "active"},
                                   {"requests", json::object{}}};
    labeling::persist(bridge);
    return id;
}

void run_steps(benchmark::State& state, Bridge& bridge, const json::value& owner, int group_count = 3) {
    const std::string id = fill_store(bridge, static_cast<std::size_t>(state.range(0)), owner, group_count);
    const json::value body = json::object{{"job", id}, {"position", 0}, {"image", "data:image/png;base64,AAAA"},
                                          {"file_name", "rose.pes"}};
    for (auto _ : state) {
        state.PauseTiming();
        json::object& job = labeling::store(bridge).jobs.at(id).as_object();
        job["position"] = 0;
        job["status"] = "active";
        job["requests"] = json::object{};
        job["groups"].as_array()[0] = json::object{{"key", job["keys"].as_array()[0]}, {"files", job["keys"]}};
        state.ResumeTiming();
        benchmark::DoNotOptimize(labeling::step(bridge, body));
    }
    state.counters["store_bytes"] = static_cast<double>(fs::file_size(labeling::store(bridge).path));
}

void step_standin(benchmark::State& state) {
    Hosted& h = hosted();
    const json::value owner = test_support::parsed(account_state(*h.bridge)).at("customer");
    run_steps(state, *h.bridge, owner);
}
BENCHMARK(step_standin)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void step_instant(benchmark::State& state) {
    test_support::TempDir folder{"labeling-bench"};
    auto bridge = instant_bridge(folder.path());
    run_steps(state, *bridge, json::value("cus_bench"));
}
BENCHMARK(step_instant)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest store: 50,000 one-group runs (about 30 MB), a step and a begin.
void step_instant_one_group_runs(benchmark::State& state) {
    test_support::TempDir folder{"labeling-bench"};
    auto bridge = instant_bridge(folder.path());
    run_steps(state, *bridge, json::value("cus_bench"), 1);
}
BENCHMARK(step_instant_one_group_runs)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

void begin_instant_one_group_runs(benchmark::State& state) {
    test_support::TempDir folder{"labeling-bench"};
    auto bridge = instant_bridge(folder.path());
    fill_store(*bridge, static_cast<std::size_t>(state.range(0)), json::value("cus_bench"), 1);
    std::size_t made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const json::value quote = test_support::parsed(labeling::assess(
            *bridge, json::object{{"items", json::array{json::value(sha256_hex("begin " + std::to_string(made++)))}}}));
        const json::value body = json::object{{"quote", quote.at("quote")}};
        state.ResumeTiming();
        benchmark::DoNotOptimize(labeling::begin(*bridge, body));
    }
    state.counters["store_bytes"] = static_cast<double>(fs::file_size(labeling::store(*bridge).path));
}
BENCHMARK(begin_instant_one_group_runs)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two parts of a step's own work that grow with the store: one write of the
// whole store, and the account state's listing of the owner's jobs.
void persist_store(benchmark::State& state) {
    test_support::TempDir folder{"labeling-bench"};
    auto bridge = instant_bridge(folder.path());
    fill_store(*bridge, static_cast<std::size_t>(state.range(0)), json::value("cus_bench"));
    for (auto _ : state) labeling::persist(*bridge);
    state.counters["store_bytes"] = static_cast<double>(fs::file_size(labeling::store(*bridge).path));
    // The script times Python's json module writing this same store beside it.
    if (const char* copy = std::getenv("QUILTARIUM_BENCH_STORE_COPY"); copy && state.range(0) == 10000)
        fs::copy_file(labeling::store(*bridge).path, copy, fs::copy_options::overwrite_existing);
}
BENCHMARK(persist_store)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void state_listing(benchmark::State& state) {
    test_support::TempDir folder{"labeling-bench"};
    auto bridge = instant_bridge(folder.path());
    fill_store(*bridge, static_cast<std::size_t>(state.range(0)), json::value("cus_bench"));
    for (auto _ : state) benchmark::DoNotOptimize(account_state(*bridge));
}
BENCHMARK(state_listing)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quiltarium

BENCHMARK_MAIN();
