// The fixture of the Google sign-in tests: a signed-out Bridge whose sign-in
// attempts run the real callback server on loopback, and the raw requests a
// browser would send to it.
#pragma once

#include "signin/google_login.hpp"  // before windows.h, which defines CALLBACK

#include <optional>
#include <string>

#include "tests/support/bridge_fixture.hpp"
#include "tests/support/http.hpp"

namespace quiltarium::testing {

using test_support::get_request;
using test_support::send_request;
using RawAnswer = test_support::HttpAnswer;

inline const std::string GRANT = R"({"access_token": "google-access", "user": {"email": "gus@example.com"}})";

struct GoogleTest : BridgeTest {
    ~GoogleTest() override {
        // End an attempt still open so that its thread lets go of the Bridge.
        if (signin::session(*bridge).google_login && !signin::session(*bridge).google_login->is_finished()) {
            test.clock->advance(GOOGLE_LOGIN_LIFETIME);
            wait_until([&] { return signin::session(*bridge).google_login->is_finished(); });
            wait_until([&] { return !send_request(port(), "x").connected; });
        }
    }

    std::string start() { return std::string(signin::login(*bridge, "google").at("url").as_string()); }
    std::uint16_t port() const { return signin::session(*bridge).google_login->port(); }
    std::string host() const { return test_support::host_of(port()); }
    // The browser's GET of `target`, with the right Host unless another is given.
    RawAnswer callback(const std::string& target, std::optional<std::string> host_value = {}) {
        const RawAnswer raw = send_request(port(), get_request(target, host_value.value_or(host())));
        EXPECT_TRUE(raw.connected);
        return raw;
    }
    void script_google_success(const std::string& token = prefix() + "google") {
        script->queue("token?grant_type=pkce", answer(200, GRANT));
        script_pairing(*script, token);
    }
    // Whether the callback server stops taking connections.
    bool closed() {
        return wait_until([&] { return !send_request(port(), "").connected; });
    }
};

}  // namespace quiltarium::testing
