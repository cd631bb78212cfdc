// What a whole-collection plan costs in process: `create` + `save` of 100,000
// fingerprints in 1,000 families (the file is about 7 MB), the load of that file
// when the service starts, and one chunk opened and closed on it.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <boost/json/array.hpp>

#include "collection/collection.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "tests/support/files.hpp"

namespace quiltarium {
namespace {

namespace fs = std::filesystem;

json::array collection_of(std::size_t families, std::size_t size) {
    json::array out;
    std::size_t n = 0;
    for (std::size_t f = 0; f < families; ++f) {
        json::array family;
        for (std::size_t i = 0; i < size; ++i) family.emplace_back(sha256_hex(std::to_string(n++)));
        out.emplace_back(std::move(family));
    }
    return out;
}

const json::value OWNER = "cus_bench";

void create_and_save(benchmark::State& state) {
    test_support::TempDir folder{"collection-bench"};
    const json::array selection = collection_of(1'000, 100);
    CollectionPlans plans(folder.path());
    for (auto _ : state) {
        state.PauseTiming();
        json::value copy = selection;
        plans.stop(OWNER);
        state.ResumeTiming();
        benchmark::DoNotOptimize(plans.create(OWNER, std::move(copy)));
    }
}
BENCHMARK(create_and_save)->Unit(benchmark::kMillisecond);

void load_plan_file(benchmark::State& state) {
    test_support::TempDir folder{"collection-bench"};
    CollectionPlans(folder.path()).create(OWNER, collection_of(1'000, 100));
    for (auto _ : state) {
        CollectionPlans plans(folder.path());
        if (plans.availability_error()) state.SkipWithError("the plan file did not load");
        benchmark::DoNotOptimize(plans.summary(OWNER));
    }
}
BENCHMARK(load_plan_file)->Unit(benchmark::kMillisecond);

// chunk (opens 150 families, saved) + advance (saved): two whole-file writes.
void chunk_and_advance(benchmark::State& state) {
    test_support::TempDir folder{"collection-bench"};
    CollectionPlans plans(folder.path());
    for (auto _ : state) {
        state.PauseTiming();
        if (plans.summary(OWNER).is_null() || plans.summary(OWNER).at("state") != "active") {
            plans.stop(OWNER);
            plans.create(OWNER, collection_of(1'000, 100));
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(plans.chunk(OWNER, 5'000));
        benchmark::DoNotOptimize(plans.advance(OWNER, std::nullopt));
    }
}
BENCHMARK(chunk_and_advance)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quiltarium

BENCHMARK_MAIN();
