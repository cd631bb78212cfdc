// The account-service stand-in as a test fixture: starts the real
// quiltarium-standin executable on free (or given) loopback ports, waits until it
// listens, drives its control surface (seed accounts, settings, scripted answers,
// recorded requests) and stops it when the object goes away.
//
//   quiltarium::test_support::StandinProcess standin;            // free ports
//   standin.seed_account("ada@example.com", "secret");
//   standin.script({.path = "/functions/v1/quiltarium/state", .status = 500});
//   ... point the service at standin.url(), key standin.publishable_key() ...
//   EXPECT_EQ(standin.requests_to("/auth/v1/token").size(), 1u);
//
// Link the CMake target `standin_test_support`; it builds the stand-in too.
// The stand-in is killed when the thread that started it ends (PR_SET_PDEATHSIG),
// so start it from the test's own thread, not from a short-lived helper thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace quiltarium::test_support {

// One request that reached the stand-in's account-service port.
struct StandinRecord {
    std::string method;
    std::string target;  // path with query
    std::string path;    // without the query
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

// The next answer(s) for one path; mirrors POST /control/script (see standin/README.md).
struct StandinScript {
    std::string path{};           // "/functions/v1/quiltarium/state"; with "?" the whole target
    std::optional<int> status{};  // absent: answer normally, after the delay or with the drop
    std::optional<boost::json::value> body{};  // JSON body (Content-Type added)
    std::optional<std::string> raw_body{};     // or a body as it stands
    std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"Location", "..."}
    int delay_ms = 0;
    bool drop = false;  // close the connection without an answer
    int times = 1;      // how many requests this script answers
};

struct StandinOptions {
    std::uint16_t port = 0;          // HTTPS port; 0: a free port
    std::uint16_t control_port = 0;  // control port; 0: a free port
    std::string prefix{};            // device-token prefix; empty: the build's setting
    std::string publishable_key{};   // empty: StandinProcess::DEFAULT_PUBLISHABLE_KEY
    std::string certificate{};       // PEM chain; empty: the test certificate
    std::string private_key{};       // PEM key; empty: the test certificate's key
    std::vector<std::string> extra_args{};  // further command-line options, e.g. {"--seed", path}
};

class StandinProcess {
public:
    static constexpr std::string_view DEFAULT_PUBLISHABLE_KEY = "sb_publishable_standin";
    // The account seeded at start and after reset(), picked by Google sign-in.
    static constexpr std::string_view GOOGLE_EMAIL = "google.user@example.com";

    // Starts the stand-in and waits for its READY line; throws std::runtime_error
    // when it does not start (its standard error goes to the test's).
    explicit StandinProcess(StandinOptions options = {});
    // Stops the stand-in (SIGTERM, then SIGKILL if it lingers).
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    // The port of the build's QUILTARIUM_SUPABASE_URL (47443 in test presets), for
    // tests of the service built with that address. Such tests should share a CTest
    // RESOURCE_LOCK, since only one stand-in can hold the port.
    static std::uint16_t configured_port();
    // The CA file that signs the stand-in's certificate.
    static std::string ca_file();

    std::uint16_t port() const { return port_; }
    std::uint16_t control_port() const { return control_port_; }
    // "https://127.0.0.1:<port>", no trailing "/": the service's `supabaseUrl`.
    std::string url() const;
    // The full address of an account function operation, e.g. function_url("state").
    std::string function_url(std::string_view operation) const;
    const std::string& publishable_key() const { return publishable_key_; }
    // The prefix of the device credentials it issues.
    const std::string& device_token_prefix() const { return prefix_; }

    // ---- control surface; each throws std::runtime_error on an answer other than 200
    boost::json::value control_get(std::string_view path) const;
    boost::json::value control_post(std::string_view path, const boost::json::value& body) const;

    void reset();
    // POST /control/accounts with one account object; answers the account's view.
    boost::json::value seed_account(const boost::json::value& account);
    boost::json::value seed_account(std::string_view email, std::string_view password,
                                    std::string_view state = "confirmed", std::int64_t credits = 0);
    // POST /control/settings; answers the settings after the change.
    boost::json::value set_settings(const boost::json::value& settings);
    void script(const StandinScript& script);

    std::vector<StandinRecord> requests() const;
    // Recorded requests whose path (query left out) equals `path`.
    std::vector<StandinRecord> requests_to(std::string_view path) const;
    void clear_requests();
    boost::json::array recoveries() const;  // [{"email", "redirect_to"}]
    boost::json::array logouts() const;     // [{"email", "scope", "access_token"}]
    boost::json::array devices() const;     // [{"token", "email", "revoked"}]

    // The browser's part of a Google sign-in: GET `authorize_url` over TLS, trusting
    // the stand-in's CA, without following the redirect.
    struct Redirect {
        int status = 0;
        std::string location;  // the Location header, empty when there is none
        std::string body;
    };
    Redirect open_authorize(const std::string& authorize_url) const;

    // Stops the stand-in now; the destructor does the same if not yet done.
    void stop();

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t control_port_ = 0;
    std::string publishable_key_;
    std::string prefix_;
};

}  // namespace quiltarium::test_support
