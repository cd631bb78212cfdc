// Shared pieces of the sign-in tests: a scripted HTTP client at the network seam,
// a temporary folder, the seams pointed at it, and a Bridge over both.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "bridge/bridge.hpp"
#include "common/common.hpp"
#include "net/net.hpp"
#include "signin/signin.hpp"

namespace quiltarium::testing {

// One canned answer: an HTTP status and body, or no answer at all.
struct Canned {
    int status = 200;
    std::string body = "{}";
    bool transport_failure = false;
};

inline Canned answer(int status, std::string body) { return {status, std::move(body), false}; }
inline Canned no_answer() { return {0, {}, true}; }

// Records every request and answers from per-path scripts. The path is the part
// of the address after "/auth/v1/" or "/functions/v1/quiltarium/"; a path without a
// script is answered 599 so that an unexpected request fails loudly.
struct Script {
    std::mutex mutex;
    std::map<std::string, std::deque<Canned>> answers;
    std::map<std::string, Canned> standing;  // used when the queue for a path is empty
    std::vector<net::ClientRequest> requests;

    void queue(const std::string& path, Canned canned) {
        std::lock_guard hold(mutex);
        answers[path].push_back(std::move(canned));
    }
    void always(const std::string& path, Canned canned) {
        std::lock_guard hold(mutex);
        standing[path] = std::move(canned);
    }
    std::vector<net::ClientRequest> sent() {
        std::lock_guard hold(mutex);
        return requests;
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const net::ClientRequest& request : sent())
            out.push_back(path_of(request.url));
        return out;
    }
    static std::string path_of(const std::string& url) {
        for (std::string_view root : {"/auth/v1/", "/functions/v1/quiltarium/"}) {
            const std::size_t at = url.find(root);
            if (at != std::string::npos)
                return url.substr(at + root.size());
        }
        return url;
    }
};

class FakeClient : public net::HttpClient {
public:
    explicit FakeClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    net::ClientResponse post(const net::ClientRequest& request) override {
        std::lock_guard hold(script_->mutex);
        script_->requests.push_back(request);
        const std::string path = Script::path_of(request.url);
        Canned canned{599, R"({"error": "unscripted request"})", false};
        if (auto queued = script_->answers.find(path);
            queued != script_->answers.end() && !queued->second.empty()) {
            canned = queued->second.front();
            queued->second.pop_front();
        } else if (auto standing = script_->standing.find(path); standing != script_->standing.end()) {
            canned = standing->second;
        }
        if (canned.transport_failure)
            throw net::TransportError("scripted: no answer");
        return {canned.status, canned.body, {}};
    }

private:
    std::shared_ptr<Script> script_;
};

inline const net::Header* header(const net::ClientRequest& request, std::string_view name) {
    for (const net::Header& h : request.headers)
        if (h.name == name)
            return &h;
    return nullptr;
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("quiltarium-signin-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A monotonic clock that moves only when a test moves it.
struct TestClock {
    std::atomic<std::chrono::steady_clock::duration::rep> offset{0};
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point now() const {
        return start + std::chrono::steady_clock::duration(offset.load());
    }
    void advance(std::chrono::steady_clock::duration by) { offset += by.count(); }
};

// Seams for tests: the POSIX backend with the key in `root`/key (made 0700 on first
// use) and a machine id file of our own; the clock and the windows are the test's.
struct TestSeams {
    std::shared_ptr<SigninSeams> seams = std::make_shared<SigninSeams>();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<std::vector<WindowHandle>> restored =
        std::make_shared<std::vector<WindowHandle>>();
    std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();

    explicit TestSeams(const std::filesystem::path& root, std::string machine = "machine-one") {
        seams->backend = ProtectionBackend::posix;
        seams->key_folder = root / "key";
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

// Waits for another thread to make `done` true; false when it does not within
// `limit` (a bound for hung runs, not a measured duration).
template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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
