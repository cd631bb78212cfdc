// POST /rotate and POST /drawing through the real loopback API server: the routes
// run outside the bridge lock, so rotations and drawings complete while another
// request holds that lock, and two rotations at once take turns on the rotation
// lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "api/server.hpp"
#include "tests/support/fake_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/socket.hpp"
#include "tests/support/signin_seams.hpp"
#include "tests/support/lock_events.hpp"
#include "transform/drawing.hpp"
#include "transform/transform.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace {

namespace emb = quiltarium::embroidery;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace rot = quiltarium::rotation_service048;
namespace support = quiltarium::test_support;
using support::raw_request;
using RawAnswer = support::HttpAnswer;
using support::send_request;

// A gate that the account service's fake answer waits at, holding the bridge lock.
struct Gate {
    std::mutex guard;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void wait_inside() {
        std::unique_lock lock(guard);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void wait_until_entered() {
        std::unique_lock lock(guard);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(guard);
        open = true;
        changed.notify_all();
    }
};

class LoopbackRotation : public ::testing::Test {
protected:
    void SetUp() override {
        support::write_text(folder_ / "page.html", "<html></html>");
        script_->answers.push_back({200, R"({"status": "ok"})", {}, false});
        script_->during_exchange = [this] { gate_.wait_inside(); };

        port_ = support::free_port();
        auto factory = [this](const fs::path& account, const std::optional<json::object>&) {
            auto bridge = std::make_unique<quiltarium::Bridge>(
                account,
                json::object{{"supabaseUrl", "https://account.test"}, {"publishableKey", "sb_publishable_k"}},
                std::make_unique<support::FakeClient>(script_), support::seams_in(folder_));
            quiltarium::signin::session(*bridge).token = "qdt_device";  // signed in: pass-through routes reach the account service
            return bridge;
        };
        server_ = quiltarium::server(port_, folder_ / "account", std::nullopt, folder_ / "page.html", factory);
        serving_ = std::thread([this] { server_->serve(); });
    }
    void TearDown() override {
        gate_.release();
        server_->stop();
        serving_.join();
        server_->close();
    }

    RawAnswer post(std::string_view path, std::string_view body) {
        const std::string host = "127.0.0.1:" + std::to_string(port_);
        return send_request(port_, raw_request("POST", path,
                                           {"Host: " + host, "Origin: http://" + host,
                                            "Content-Type: application/json",
                                            "Content-Length: " + std::to_string(body.size())},
                                           body));
    }

    support::TempDir tmp_{"rotation-loopback"};
    const fs::path folder_ = tmp_.path();
    std::shared_ptr<support::Script> script_ = std::make_shared<support::Script>();
    Gate gate_;
    std::uint16_t port_ = 0;
    std::unique_ptr<quiltarium::LoopbackServer> server_;
    std::thread serving_;
};

// A small JEF design, and the request body that carries it.
emb::Bytes jef_design() {
    emb::Pattern p;
    p.stitches = {{10, 3, emb::STITCH}, {-5, 20, emb::JUMP}, {-5, 21, emb::STITCH}, {-5, 21, emb::END}};
    emb::Bytes file;
    emb::write("jef", p, file);
    return file;
}
json::object design_body(const emb::Bytes& file) {
    json::object body;
    body["data"] = quiltarium::base64_encode(std::span<const std::uint8_t>(file));
    body["format"] = "jef";
    return body;
}

std::string rotation_body() {
    json::object body = design_body(jef_design());
    body["turns"] = 3;
    body["mirrorX"] = true;
    return json::serialize(body);
}

TEST_F(LoopbackRotation, RotationsRunBesideARequestHoldingTheBridgeLockAndTakeTurns) {
    // A pass-through request that holds the bridge lock while the account service
    // (the fake) has not answered.
    auto held = std::async(std::launch::async, [&] { return post("/free/status", "{}"); });
    gate_.wait_until_entered();
    bool bridge_lock_free = true;
    std::thread([&] {
        if (server_->bridge().lock.try_lock())
            server_->bridge().lock.unlock();
        else
            bridge_lock_free = false;
    }).join();
    ASSERT_FALSE(bridge_lock_free) << "the fixture request does not hold the bridge lock";

    quiltarium::testing::LockEvents seen;

    // Both rotations reach the rotation lock while the test holds it ...
    const std::string body = rotation_body();
    rot::LOCK.lock();
    auto first = std::async(std::launch::async, [&] { return post("/rotate", body); });
    auto second = std::async(std::launch::async, [&] { return post("/rotate", body); });
    seen.wait_for_waiting(2);
    rot::LOCK.unlock();

    // ... and both finish, one after the other, while the bridge lock stays held.
    // (The limit only keeps a broken build from hanging the suite.)
    const auto limit = std::chrono::seconds(120);
    ASSERT_EQ(first.wait_for(limit), std::future_status::ready);
    ASSERT_EQ(second.wait_for(limit), std::future_status::ready);
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    const RawAnswer a = first.get(), b = second.get();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(b.body, a.body);
    EXPECT_EQ(seen.count(rot::LockEvent::released), 2);
    EXPECT_EQ(seen.most_holders(), 1);

    const json::value answer = json::parse(a.body);
    const std::vector<std::uint8_t> result = quiltarium::base64_decode_strict(answer.at("data").as_string());
    EXPECT_EQ(answer.at("sha256").as_string(), quiltarium::sha256_hex(std::span<const std::uint8_t>(result)));

    gate_.release();
    EXPECT_EQ(held.get().status, 200);
}

TEST_F(LoopbackRotation, RefusalsAreAnsweredWithTheirMessages) {
    struct Case {
        std::string body;
        std::string answer;
    } cases[] = {
        {R"({"data": "AAAA", "format": "svg", "turns": 1})",
         R"({"error": "Transformed export is not yet supported for SVG"})"},
        {R"({"data": "AAAA", "format": "dst"})", R"({"error": "'turns'"})"},
        {R"({"data": "", "format": "dst", "turns": 1, "mirrorX": false})", R"({"error": "Invalid file size"})"},
        {R"({"data": "AAAA", "format": "dst", "turns": 2, "mirrorX": "no"})",
         R"({"error": "Horizontal mirror must be true or false"})"},
    };
    gate_.release();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const RawAnswer answer = post("/rotate", c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, c.answer);
    }
}

TEST_F(LoopbackRotation, DrawingsAreAnsweredBesideTheBridgeLockAndRefusedWithTheReadersReason) {
    auto held = std::async(std::launch::async, [&] { return post("/free/status", "{}"); });
    gate_.wait_until_entered();

    const emb::Bytes file = jef_design();
    const json::object body = design_body(file);
    const RawAnswer drawn = post("/drawing", json::serialize(body));
    ASSERT_EQ(drawn.status, 200) << drawn.body;
    EXPECT_EQ(drawn.body, rot::drawing_text(rot::drawing(file, "jef")));
    const json::value answer = json::parse(drawn.body);
    EXPECT_EQ(answer.at("figures").at("stitches"), 2);
    EXPECT_EQ(answer.at("blocks").at(0).at("commands"), "sjse");
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"data": "AAAA", "format": "jef"})", 400,
         R"({"error": "JEF: header truncated: the file has 3 bytes, the header alone 116"})"},
        {R"({"data": "", "format": "jef"})", 400, R"({"error": "Invalid file size"})"},
        {R"({"data": "AAAA", "format": "svg"})", 400, R"({"error": "Unknown embroidery format: svg"})"},
        {R"({"format": "jef"})", 400, R"({"error": "'data'"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const RawAnswer refused = post("/drawing", c.body);
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(refused.body, c.answer);
    }
    // The guards of every POST route.
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string text = json::serialize(body);
    const RawAnswer foreign = send_request(port_, raw_request("POST", "/drawing",
        {"Host: " + host, "Origin: http://elsewhere.test", "Content-Type: application/json",
         "Content-Length: " + std::to_string(text.size())}, text));
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, R"({"error": "Invalid origin"})");

    gate_.release();
    EXPECT_EQ(held.get().status, 200);
}

}  // namespace
