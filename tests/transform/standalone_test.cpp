// The standalone rotation service over real loopback sockets: header and status
// rules, the size rule, the answers of a rotation, the real executable on its
// fixed port, and rotations serialised on the rotation lock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/socket.hpp"
#include "tests/support/lock_events.hpp"
#include "transform/service.hpp"
#include "transform/transform.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace {

namespace emb = quiltarium::embroidery;
namespace json = boost::json;
namespace rot = quiltarium::rotation_service048;
namespace support = quiltarium::test_support;
using support::raw_request;
using support::send_request;
using RawAnswer = support::HttpAnswer;

// This is the one origin the service accepts. The 4238 origin in the cases below is refused.
const std::string ORIGIN = "Origin: http://127.0.0.1:4210";
const std::string JSON_TYPE = "Content-Type: application/json";

emb::Bytes small_dst() {
    emb::Pattern p;
    // Four records: a stitch, a jump, a stitch and an end, with negative x values, written as DST
    // bytes.
    p.stitches = {{10, 3, emb::STITCH}, {-5, 20, emb::JUMP}, {-5, 21, emb::STITCH}, {-5, 21, emb::END}};
    emb::Bytes out;
    emb::write("dst", p, out);
    return out;
}

// Builds the rotation request body: the file as Base64 under "data", the format text and the
// number of turns.
std::string rotation_body(const emb::Bytes& data, std::string_view format, int turns) {
    json::object body;
    body["data"] = quiltarium::base64_encode(std::span<const std::uint8_t>(data));
    body["format"] = format;
    body["turns"] = turns;
    return json::serialize(body);
}

class StandaloneService : public ::testing::Test {
protected:
    void SetUp() override {
        // The server is asked for port 0 and the bound port is read back, so these tests do not
        // need the fixed standalone port.
        server_ = rot::make_standalone_server(0);
        port_ = server_->port();
        // The serve call runs on its own thread because it blocks while the test sends requests.
        serving_ = std::thread([this] { server_->serve(); });
    }
    void TearDown() override {
        // Stop comes first so that serve returns and the join can finish. The server is closed
        // only after its thread has ended.
        server_->stop();
        serving_.join();
        server_->close();
    }

    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_); }
    // Sends the four headers a valid POST needs, with a Content-Length equal to the body size, and
    // appends any extra headers after them.
    RawAnswer post(std::string_view target, std::string_view body, std::vector<std::string> extra = {}) {
        std::vector<std::string> headers = {host(), ORIGIN, JSON_TYPE,
                                            "Content-Length: " + std::to_string(body.size())};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return send_request(port_, raw_request("POST", target, headers, body));
    }

    std::unique_ptr<quiltarium::net::HttpServer> server_;
    std::uint16_t port_ = 0;
    std::thread serving_;
};

// After the server's own Server and Date: exactly the JSON headers, in order.
void expect_json_headers(const RawAnswer& answer) {
    // The full list of header names is compared in order, so any added, missing or reordered
    // header fails.
    EXPECT_EQ(answer.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Type", "Cache-Control",
                                                                "Access-Control-Allow-Origin"}));
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "http://127.0.0.1:4210");
}

// The server's standard refusal: none of the JSON headers.
void expect_standard_answer(const RawAnswer& answer, int status) {
    EXPECT_EQ(answer.status, status);
    EXPECT_FALSE(answer.header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(answer.header("Cache-Control"));
    // This passes when Content-Type is absent or carries any value other than application/json.
    EXPECT_NE(answer.header("Content-Type"), "application/json");
}

TEST_F(StandaloneService, HealthNamesTheFormats) {
    const RawAnswer answer = send_request(port_, raw_request("GET", "/health", {host()}));
    // The status line is compared as whole text, which also fixes the protocol version to
    // HTTP/1.0.
    EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK");
    expect_json_headers(answer);
    EXPECT_FALSE(answer.header("Content-Length"));
    // The body is compared as exact text, so the spacing and the order of the formats matter.
    EXPECT_EQ(answer.body, R"({"rotation": 1, "formats": ["dst", "exp", "jef", "pec", "pes"]})");
}

// Wrong Host, Origin or Content-Type gets 403. A wrong path, query text or trailing slash gets
// 404. These come back as the server's plain answers, not as JSON errors.
TEST_F(StandaloneService, GuardsAnswerWithTheServersStandardRefusals) {
    const std::string body = rotation_body(small_dst(), "dst", 1);
    const std::string length = "Content-Length: " + std::to_string(body.size());
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"GET with a host name", raw_request("GET", "/health", {"Host: localhost:" + std::to_string(port_)}), 403},
        {"GET without a port", raw_request("GET", "/health", {"Host: 127.0.0.1"}), 403},
        {"GET without Host", raw_request("GET", "/health", {}), 403},
        {"GET with query text", raw_request("GET", "/health?x=1", {host()}), 404},
        {"GET with a trailing slash", raw_request("GET", "/health/", {host()}), 404},
        {"GET of another path", raw_request("GET", "/rotate", {host()}), 404},
        {"OPTIONS from another origin", raw_request("OPTIONS", "/rotate", {"Origin: http://127.0.0.1:4238"}), 403},
        {"OPTIONS without Origin", raw_request("OPTIONS", "/rotate", {host()}), 403},
        {"POST with a charset", raw_request("POST", "/rotate", {host(), ORIGIN,
                                             "Content-Type: application/json; charset=utf-8", length}, body), 403},
        {"POST from the loopback API's origin",
         raw_request("POST", "/rotate", {host(), "Origin: http://127.0.0.1:4238", JSON_TYPE, length}, body), 403},
        {"POST without Origin", raw_request("POST", "/rotate", {host(), JSON_TYPE, length}, body), 403},
        {"POST with a wrong host", raw_request("POST", "/rotate", {"Host: 127.0.0.1:4214x", ORIGIN, JSON_TYPE, length},
                                               body), 403},
        {"POST to another path", raw_request("POST", "/rotate?x=1", {host(), ORIGIN, JSON_TYPE, length}, body), 404},
        {"POST to the health path", raw_request("POST", "/health", {host(), ORIGIN, JSON_TYPE, length}, body), 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_standard_answer(send_request(port_, c.request), c.status);
    }
}

TEST_F(StandaloneService, PreflightNeedsOnlyTheOrigin) {
    // The preflight answers 204 for any target, including ones a GET would answer with 404. It
    // also needs no Host header, only the accepted Origin.
    for (const char* target : {"/rotate", "/anything", "/health?x=1"}) {
        SCOPED_TRACE(target);
        const RawAnswer answer = send_request(port_, raw_request("OPTIONS", target, {ORIGIN}));
        EXPECT_EQ(answer.status, 204);
        EXPECT_EQ(answer.header_names(), (std::vector<std::string>{"Server", "Date", "Access-Control-Allow-Origin",
                                                                    "Access-Control-Allow-Headers",
                                                                    "Access-Control-Allow-Methods"}));
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "http://127.0.0.1:4210");
        EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "Content-Type");
        EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "POST");
        EXPECT_EQ(answer.body, "");
    }
}

TEST_F(StandaloneService, RequestSizeMustBeAboveZeroAndBelowTwelveMillion) {
    struct Case {
        const char* name;
        std::vector<std::string> length_header;
    } cases[] = {
        {"no Content-Length", {}},
        {"zero", {"Content-Length: 0"}},
        {"twelve million", {"Content-Length: 12000000"}},
        {"far too large", {"Content-Length: 99999999999999999999999"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> headers = {host(), ORIGIN, JSON_TYPE};
        headers.insert(headers.end(), c.length_header.begin(), c.length_header.end());
        // No body is sent. The size rule alone must produce the 400, and unlike the guards it
        // answers with the JSON headers.
        const RawAnswer answer = send_request(port_, raw_request("POST", "/rotate", headers));
        EXPECT_EQ(answer.status, 400);
        expect_json_headers(answer);
        EXPECT_EQ(answer.body, R"({"error": "Invalid request size"})");
    }
}

TEST_F(StandaloneService, OneByteBelowTheLimitIsRead) {
    // 11,999,999 bytes: the members, padded with JSON white space.
    std::string body = R"({"format": "dst", "turns": 1})";
    // The spaces go just after the opening brace. The 29-character object gets 11,999,970 of them,
    // which still leaves valid JSON.
    body.insert(1, 11'999'999 - body.size(), ' ');
    ASSERT_EQ(body.size(), 11'999'999u);
    const RawAnswer answer = post("/rotate", body);
    EXPECT_EQ(answer.status, 400);
    // The missing-data error shows that the body was read and parsed, not refused for its size.
    EXPECT_EQ(answer.body, R"({"error": "'data'"})");
}

TEST_F(StandaloneService, FailuresAreAnsweredWithTheirMessages) {
    const std::string data = quiltarium::base64_encode(std::span<const std::uint8_t>(small_dst()));
    struct Case {
        const char* name;
        std::string body;
        // When error is empty, only the prefix is checked. In the last case both are empty, so
        // only the non-empty check applies.
        std::string error;  // empty: only the prefix below is checked
        std::string prefix;
    } cases[] = {
        {"missing turns", R"({"data": ")" + data + R"(", "format": "dst"})", "'turns'", ""},
        {"missing data", R"({"format": "dst", "turns": 1})", "'data'", ""},
        {"refused by the rotation", R"({"data": ")" + data + R"(", "format": "svg", "turns": 1})",
         "Transformed export is not yet supported for SVG", ""},
        {"turns a boolean", R"({"data": ")" + data + R"(", "format": "dst", "turns": true})",
         "Choose a right-angle rotation or horizontal mirror", ""},
        {"empty data", R"({"data": "", "format": "dst", "turns": 1})", "Invalid file size", ""},
        {"not Base64", R"({"data": "AAA", "format": "dst", "turns": 1})", "", "Invalid Base64"},
        {"not JSON", "{\"data\": ", "", "Invalid JSON"},
        {"unreadable file", R"({"data": "AAAA", "format": "pes", "turns": 1})", "", "PES"},
        {"format not a text", R"({"data": ")" + data + R"(", "format": 7, "turns": 1})", "", "format"},
        {"body not an object", "[]", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawAnswer answer = post("/rotate", c.body);
        EXPECT_EQ(answer.status, 400);
        expect_json_headers(answer);
        const json::value body = json::parse(answer.body);
        const std::string error(body.at("error").as_string());
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_TRUE(error.starts_with(c.prefix)) << error;
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(StandaloneService, RotationAnswersDataAndDigest) {
    const emb::Bytes input = small_dst();
    // The format is sent in upper case and the result is compared with a rotation in lower case,
    // so the service must ignore the case of the format.
    const RawAnswer answer = post("/rotate", rotation_body(input, "DST", 3));
    ASSERT_EQ(answer.status, 200) << answer.body;
    expect_json_headers(answer);
    const json::value body = json::parse(answer.body);
    const std::vector<std::uint8_t> result = quiltarium::base64_decode_strict(body.at("data").as_string());
    EXPECT_EQ(result, rot::rotate(input, "dst", 3));
    // The digest is the hex SHA-256 of the decoded bytes, not of the Base64 text.
    EXPECT_EQ(body.at("sha256").as_string(), quiltarium::sha256_hex(std::span<const std::uint8_t>(result)));
}

TEST_F(StandaloneService, ConcurrentRotationsTakeTurnsOnTheLock) {
    const std::string body = rotation_body(small_dst(), "dst", 1);
    quiltarium::testing::LockEvents seen;

    // Hold the lock until both requests are waiting for it.
    rot::LOCK.lock();
    // Both clients post while the test holds the lock, so each one must wait for it.
    std::vector<RawAnswer> answers(2);
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) clients.emplace_back([&, i] { answers[i] = post("/rotate", body); });
    // By the time two waiters are seen, no release may have been recorded yet, which shows both
    // requests are blocked on the lock.
    EXPECT_EQ(seen.count(seen.wait_for_waiting(2), rot::LockEvent::released), 0);
    rot::LOCK.unlock();
    for (std::thread& client : clients) client.join();

    // Two releases mean each request took and gave back the lock once. A most-holders count of 1
    // means they never held it at the same time.
    EXPECT_EQ(seen.count(rot::LockEvent::released), 2);
    EXPECT_EQ(seen.most_holders(), 1);
    for (const RawAnswer& answer : answers) EXPECT_EQ(answer.status, 200);
}

// ---- the real executable --------------------------------------------------------

// Polls until the port accepts connections or the process ends. The loop is
// bounded by the process itself, not by a clock.
bool wait_until_listening(support::Process& process, std::uint16_t port) {
    // No clock bounds this loop. It ends only when the port accepts connections or the process
    // ends, and the process ending gives false.
    while (!support::accepts_connections(port)) {
        if (process.ended()) return false;
        std::this_thread::yield();
    }
    return true;
}

// The executable is looked for in the build directory, with the platform's executable suffix added
// to its name.
const std::filesystem::path EXECUTABLE =
    std::filesystem::path(QUILTARIUM_BINARY_DIR) / ("quiltarium-rotation" + std::string(QUILTARIUM_EXE_SUFFIX));

TEST(StandaloneExecutable, ServesOnItsFixedPortWithNoArguments) {
    // If something already answers on the fixed port, the test is skipped, since it could not tell
    // that service apart from this one.
    if (support::accepts_connections(rot::STANDALONE_PORT)) GTEST_SKIP() << "port 4214 is in use";
    support::Process service(EXECUTABLE, {});
    ASSERT_TRUE(wait_until_listening(service, rot::STANDALONE_PORT));

    // The Host header names 4214, which is the value the fixed port must have for the guard to
    // accept the request.
    const RawAnswer health = send_request(rot::STANDALONE_PORT, raw_request("GET", "/health", {"Host: 127.0.0.1:4214"}));
    EXPECT_EQ(health.status, 200);
    expect_json_headers(health);

    const std::string body = rotation_body(small_dst(), "dst", 2);
    const RawAnswer rotated = send_request(
        rot::STANDALONE_PORT,
        raw_request("POST", "/rotate",
                    {"Host: 127.0.0.1:4214", ORIGIN, JSON_TYPE, "Content-Length: " + std::to_string(body.size())},
                    body));
    EXPECT_EQ(rotated.status, 200);
    // The service's rotation must match the in-process rotate call byte for byte.
    EXPECT_EQ(quiltarium::base64_decode_strict(json::parse(rotated.body).at("data").as_string()),
              rot::rotate(small_dst(), "dst", 2));
}

}  // namespace
