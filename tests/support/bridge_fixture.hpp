// A Bridge for the unit tests of the modules above the bridge core (sign-in,
// labeling, collection, the loopback API): the sign-in seams pointed at a
// temporary folder, and a Bridge over them and the scripted HTTP client of the
// test support. Header-only: a test that includes it links bridge_core and signin.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "bridge/bridge.hpp"
#include "common/json_text.hpp"
#include "net/net.hpp"
#include "signin/signin.hpp"
#include "tests/support/answers.hpp"
#include "tests/support/fake_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/signin_seams.hpp"
#include "tests/support/wait.hpp"

namespace quiltarium::testing {

// The scripted client, the temporary folder and the waits of every test.
using test_support::answer;
using test_support::Canned;
using test_support::FakeClient;
using test_support::header;
using test_support::no_answer;
using test_support::parsed;
using test_support::read_text;
using test_support::Script;
using test_support::TempDir;
using test_support::wait_until;
using test_support::write_text;

// A monotonic clock that moves only when a test moves it.
struct TestClock {
    std::atomic<std::chrono::steady_clock::duration::rep> offset{0};
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point now() const {
        return start + std::chrono::steady_clock::duration(offset.load());
    }
    void advance(std::chrono::steady_clock::duration by) { offset += by.count(); }
};

// Seams for tests: the platform's protection with the POSIX key in `root`/key (made
// 0700 on first use) and a machine id file of our own; the clock, the browser and
// the windows are the test's.
struct TestSeams {
    std::shared_ptr<SigninSeams> seams;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<std::vector<WindowHandle>> restored =
        std::make_shared<std::vector<WindowHandle>>();
    std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();

    explicit TestSeams(const std::filesystem::path& root, std::string machine = "machine-one") {
        seams = test_support::seams_in(root);
        seams->machine_id_path = root / ("machine-id-" + machine);
        write_text(seams->machine_id_path, machine + "0123456789abcdef\n");
        seams->fallback_machine_id_path = root / "absent-fallback-machine-id";
        auto clock_ref = clock;
        seams->now = [clock_ref] { return clock_ref->now(); };
        auto opened_ref = opened;
        seams->open_browser = [opened_ref](const std::string& url) { opened_ref->push_back(url); };
        seams->window.foreground = [] {
            return std::optional<std::pair<WindowHandle, std::string>>();
        };
        auto restored_ref = restored;
        seams->window.restore = [restored_ref](WindowHandle handle) {
            restored_ref->push_back(handle);
        };
    }
};

inline json::object test_config() {
    return json::object{
        {"supabaseUrl", "https://account.test//"},
        {"websiteUrl", "https://www.test//"},
        {"publishableKey", "sb_publishable_test"},
        {"googleEnabled", true},
    };
}

inline std::unique_ptr<Bridge> make_test_bridge(const std::filesystem::path& folder,
                                                const std::shared_ptr<Script>& script,
                                                const std::shared_ptr<SigninSeams>& seams,
                                                json::object config = test_config()) {
    auto bridge = std::make_unique<Bridge>(folder, std::move(config),
                                           std::make_unique<FakeClient>(script), seams);
    signin::load_session(*bridge);
    return bridge;
}

inline const std::string& prefix() {
    static const std::string text(device_token_prefix());
    return text;
}

// Scripts a whole successful sign-in after the Supabase grant.
inline void script_pairing(Script& script, const std::string& device_token) {
    script.queue("device/start", answer(200, R"({"id": "pairing-1"})"));
    script.queue("device/approve", answer(200, R"({"ok": true})"));
    script.queue("device/exchange",
                 answer(200, json_text(json::object{{"token", device_token}})));
    script.queue("logout?scope=local", answer(204, ""));
}

// The message of the failure thrown by `run`, or "" when none.
template <typename Run>
std::string failure_of(Run run) {
    try {
        run();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

// A signed-out Bridge over a temporary account folder, talking to a scripted client.
struct BridgeTest : ::testing::Test {
    TempDir dir;
    TestSeams test{dir.path()};
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::filesystem::path account = dir / "account";
    std::unique_ptr<Bridge> bridge = make_test_bridge(account, script, test.seams);
};

}  // namespace quiltarium::testing
