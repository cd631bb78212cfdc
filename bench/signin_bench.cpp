// What sign-in costs at every start and at every sign-in: protecting and
// unprotecting the session text, loading the session file while the Bridge is
// built, and a whole password sign-in against the account-service stand-in over
// HTTPS on loopback (grant, three pairing calls, Supabase logout, protected save).
#include <benchmark/benchmark.h>

#include <filesystem>

#include <boost/json/object.hpp>

#include "bridge/bridge.hpp"
#include "common/json.hpp"
#include "signin/signin.hpp"
#include "tests/support/files.hpp"
#include "tests/support/signin_seams.hpp"
#include "tests/support/standin_process.hpp"

namespace quiltarium {
namespace {

namespace fs = std::filesystem;

// Every post throws a TransportError, so a Bridge built with this client can make no network call;
// loading a saved session in session_load has to succeed without one.
class NoNetwork : public net::HttpClient {
public:
    net::ClientResponse post(const net::ClientRequest&) override {
        throw net::TransportError("no network in this benchmark");
    }
};

// Shared by the protect and unprotect benchmarks: a token of "qdt_" followed by 43 characters, the
// account-function address and an email.
const std::string SESSION_TEXT = session_text(
    "qdt_" + std::string(43, 'x'), "https://account.pomeridge.example/functions/v1/quiltarium/",
    "someone@example.com");

void protect_session(benchmark::State& state) {
    test_support::TempDir folder{"signin-bench"};
    auto seams = test_support::seams_in(folder.path());
    // Each protect result goes through DoNotOptimize so the call is not dropped as unused.
    for (auto _ : state)
        benchmark::DoNotOptimize(protect(SESSION_TEXT, false, *seams));
}
BENCHMARK(protect_session);

void unprotect_session(benchmark::State& state) {
    test_support::TempDir folder{"signin-bench"};
    auto seams = test_support::seams_in(folder.path());
    // The blob is protected once, before the loop, so that only the call with true as its second
    // argument is timed.
    const std::string blob = protect(SESSION_TEXT, false, *seams);
    for (auto _ : state)
        benchmark::DoNotOptimize(protect(blob, true, *seams));
}
BENCHMARK(unprotect_session);

// The configuration the Bridge reads: its constructor derives the account endpoint from
// supabaseUrl and throws unless that is HTTPS or loopback HTTP with a port.
json::object config(const std::string& url, const std::string& key) {
    return json::object{{"supabaseUrl", url},
                        {"websiteUrl", "https://www.pomeridge.example"},
                        {"publishableKey", key},
                        {"googleEnabled", true}};
}

// Bridge construction with a saved session: what the service does at start.
void session_load(benchmark::State& state) {
    test_support::TempDir folder{"signin-bench"};
    auto seams = test_support::seams_in(folder.path());
    const json::object settings = config("https://account.pomeridge.example", "sb_publishable_x");
    {
        // The session is saved by a Bridge in its own scope, so it is destroyed before the timed
        // Bridges open the same account folder.
        Bridge saving(folder.path() / "account", settings, std::make_unique<NoNetwork>(), seams);
        signin::save_session(saving, "qdt_" + std::string(43, 'x'), "someone@example.com");
    }
    for (auto _ : state) {
        Bridge bridge(folder.path() / "account", settings, std::make_unique<NoNetwork>(), seams);
        signin::load_session(bridge);
        // A Bridge left without a token marks the run as an error instead of reporting the time of
        // a load that did nothing.
        if (!signin::session(bridge).token)
            state.SkipWithError("the session did not load");
    }
}
BENCHMARK(session_load);

void password_sign_in(benchmark::State& state) {
    test_support::TempDir folder{"signin-bench"};
    test_support::StandinProcess standin;
    standin.seed_account("bench@example.com", "bench password");
    Bridge bridge(folder.path() / "account", config(standin.url(), standin.publishable_key()),
                  net::make_curl_client(test_support::StandinProcess::ca_file()),
                  test_support::seams_in(folder.path()));
    const json::value body =
        json::object{{"email", "bench@example.com"}, {"password", "bench password"}};
    for (auto _ : state) {
        signin::password_login(bridge, body);
        state.PauseTiming();
        signin::logout(bridge);
        standin.clear_requests();
        state.ResumeTiming();
    }
}
BENCHMARK(password_sign_in)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quiltarium

BENCHMARK_MAIN();
