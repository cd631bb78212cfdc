// The account-service stand-in as a test fixture (Linux, where the stand-in runs):
// starts the real quiltarium-standin executable on loopback ports it chooses (or
// given ones), reads them from its READY line, is its control client
// (StandinControl), and stops it when the object goes away.
//
//   quiltarium::test_support::StandinProcess standin;            // free ports
//   standin.seed_account("ada@example.com", "secret");
//   standin.script({.path = "/functions/v1/quiltarium/state", .status = 500});
//   ... point the service at standin.url(), key standin.publishable_key() ...
//   EXPECT_EQ(standin.requests_to("/auth/v1/token").size(), 1u);
//
// Link the CMake target `test_support`; it builds the stand-in too. The stand-in
// is killed when the thread that started it ends, so start it from the test's own
// thread, not from a short-lived helper thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/standin_control.hpp"

namespace quiltarium::test_support {

struct StandinOptions {
    std::uint16_t port = 0;          // HTTPS port; 0: a free port
    std::uint16_t control_port = 0;  // control port; 0: a free port
    std::string prefix{};            // device-token prefix; empty: the build's setting
    std::string publishable_key{};   // empty: StandinProcess::DEFAULT_PUBLISHABLE_KEY
    std::string certificate{};       // PEM chain; empty: the test certificate
    std::string private_key{};       // PEM key; empty: the test certificate's key
    std::vector<std::string> extra_args{};  // further command-line options, e.g. {"--seed", path}
};

class StandinProcess : public StandinControl {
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

    // The CA file that signs the stand-in's certificate.
    static std::string ca_file();

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>", no trailing "/": the service's `supabaseUrl`, as
    // the configuration of an installation writes it (valid_config(key, url())).
    std::string url() const;
    // The full address of an account function operation, e.g. function_url("state").
    std::string function_url(std::string_view operation) const;
    const std::string& publishable_key() const { return publishable_key_; }
    // The prefix of the device credentials it issues.
    const std::string& device_token_prefix() const { return prefix_; }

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
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
    std::string publishable_key_;
    std::string prefix_;
};

}  // namespace quiltarium::test_support
