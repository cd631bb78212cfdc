// Sign-in on Windows: the credential protection through the real DPAPI calls, the
// session file stored with it, and the callback server's exclusive hold on its port
// and its turns.
#include "signin/google_login.hpp"  // before windows.h, which defines CALLBACK

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include "common/files.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace quiltarium {
namespace {

using testing::TempDir;

// Session text whose token is easy to search for, so a test can confirm that it never appears in a
// sealed blob.
const std::string SECRET_TEXT = R"({"token": "qdt_credential-text", "endpoint": "x", "email": null})";

// Only the backend and the clock are set here; every other seam member keeps its default.
std::shared_ptr<SigninSeams> dpapi_seams() {
    auto seams = std::make_shared<SigninSeams>();
    seams->backend = ProtectionBackend::dpapi;
    seams->now = [] { return std::chrono::steady_clock::now(); };
    return seams;
}

// Protects `data` through DPAPI with `entropy`: a blob of another scope than the
// service's (which uses none).
std::string protect_with_entropy(std::string_view data, std::string_view entropy) {
    // DATA_BLOB takes a non-const BYTE pointer, so both inputs are first copied into mutable
    // strings.
    std::string in(data), salt(entropy);
    DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(in.data())};
    DATA_BLOB extra{static_cast<DWORD>(salt.size()), reinterpret_cast<BYTE*>(salt.data())};
    DATA_BLOB output{};
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of showing a prompt. The extra entropy
    // must be supplied again to unprotect, so a blob made here cannot be opened by a caller that
    // passes none.
    if (!CryptProtectData(&input, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
        throw std::runtime_error("CryptProtectData failed");
    std::string blob(reinterpret_cast<const char*>(output.pbData), output.cbData);
    // CryptProtectData allocates the output with LocalAlloc, so it is freed with LocalFree once it
    // has been copied into the string.
    LocalFree(output.pbData);
    return blob;
}

// protect(text, false, seams) seals and protect(blob, true, seams) opens. The test checks three
// things: the token is absent from the blob, opening gives back the exact text, and sealing the
// same text twice gives two different blobs.
TEST(Dpapi, RoundTripsAndHidesTheText) {
    auto seams = dpapi_seams();
    const std::string blob = protect(SECRET_TEXT, false, *seams);
    EXPECT_EQ(blob.find("qdt_credential-text"), std::string::npos);
    EXPECT_EQ(protect(blob, true, *seams), SECRET_TEXT);
    EXPECT_NE(protect(SECRET_TEXT, false, *seams), blob);
    // The platform's default seams use DPAPI.
    EXPECT_EQ(default_seams()->backend, ProtectionBackend::dpapi);
}

// Each case must throw StorageFailure, and the message must begin with STORAGE_FAILURE_TEXT. Any
// case that returns bytes instead is reported with their count.
TEST(Dpapi, BlobsOfAnotherScopeOrDamagedAreStorageFailures) {
    auto seams = dpapi_seams();
    std::string damaged = protect(SECRET_TEXT, false, *seams);
    // XOR with a nonzero value always changes the middle byte, so the blob is certain to be
    // damaged.
    damaged[damaged.size() / 2] ^= 0x5a;
    const struct {
        const char* name;
        std::string blob;
    } cases[] = {
        {"another scope (other entropy)", protect_with_entropy(SECRET_TEXT, "another application")},
        {"damaged", damaged},
        {"not a blob", "plain text"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const std::string opened = protect(c.blob, true, *seams);
            ADD_FAILURE() << "unprotected to " << opened.size() << " bytes";
        } catch (const StorageFailure& e) {
            // rfind starting at position 0 can match only at the start, so this is a prefix check;
            // the message may carry more text after the prefix.
            EXPECT_EQ(std::string(e.what()).rfind(std::string(STORAGE_FAILURE_TEXT), 0), 0u) << e.what();
        }
    }
}

// The first bridge lives inside a block, so it is destroyed before the file is read. A second
// bridge over the same folder then stands in for a restart.
TEST(Dpapi, SessionFileIsProtectedAndLoadsAfterARestart) {
    TempDir dir;
    const auto account = dir.path() / "account";
    auto script = std::make_shared<testing::Script>();
    auto seams = dpapi_seams();
    {
        auto bridge = testing::make_test_bridge(account, script, seams);
        signin::save_session(*bridge, "qdt_windows-session", "ann@example.com");
        EXPECT_FALSE(signin::session(*bridge).session_only);
    }
    // The file read here must not contain the token in plain text, yet opening it with the same
    // seams must show the session JSON with the token member.
    const std::string stored = read_file(account / "session.bin");
    EXPECT_EQ(stored.find("qdt_windows-session"), std::string::npos);
    EXPECT_NE(protect(stored, true, *seams).find("\"token\": \"qdt_windows-session\""), std::string::npos);

    auto again = testing::make_test_bridge(account, script, seams);
    EXPECT_EQ(signin::session(*again).token, "qdt_windows-session");
    EXPECT_EQ(signin::session(*again).email, "ann@example.com");

    // A file sealed in another scope loads nothing, silently.
    atomic_replace(account / "session.bin", protect_with_entropy(protect(stored, true, *seams), "other"));
    auto foreign = testing::make_test_bridge(account, script, seams);
    EXPECT_EQ(signin::session(*foreign).token, std::nullopt);
}

TEST(CallbackPort, NoOtherSocketCanShareIt) {
    WSADATA data;
    // Winsock must be started before any socket call; the WSACleanup at the end balances it.
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    CallbackServer server([](const net::Request&) { return net::standard_error(404); });
    // A port of 0 would mean the server bound nothing.
    ASSERT_NE(server.port(), 0);
    // Another socket asking to share the port is refused, with or without SO_REUSEADDR.
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "SO_REUSEADDR" : "plain");
        SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(other, INVALID_SOCKET);
        BOOL on = TRUE;
        if (reuse)
            ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server.port());
        // A nonzero result from bind means the bind failed.
        EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::closesocket(other);
    }
    ::WSACleanup();
}

// A turn of the callback server takes the request waiting on its port, answers it
// on the calling thread and closes the connection.
TEST(CallbackPort, ATurnAnswersTheWaitingRequest) {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    {
        // The handler answers with the request target as its body, so the end of the reply shows
        // which request was served.
        CallbackServer server([](const net::Request& request) {
            net::Response response;
            response.headers = {{"Content-Type", "text/plain"}};
            response.body = request.target;
            return response;
        });
        // With no client connected, a turn gives up after 1 ms and returns false.
        EXPECT_FALSE(server.handle_one(std::chrono::milliseconds(1)));  // nobody came

        SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(client, INVALID_SOCKET);
        // On Windows SO_RCVTIMEO is given in milliseconds, so this is 20 s.
        DWORD guard = 20000;  // a hang fails the test instead of stalling it
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&guard), sizeof guard);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server.port());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string request = "GET /turn HTTP/1.0\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(client, request.data(), static_cast<int>(request.size()), 0),
                  static_cast<int>(request.size()));

        // The request is already sent before this call, so this turn on the test's own thread
        // finds it waiting and answers it within the 10 s limit.
        EXPECT_TRUE(server.handle_one(std::chrono::seconds(10)));
        std::string answer;
        char chunk[1024];
        // The loop reads until recv returns 0 or an error. The answer is complete only because the
        // turn closes the connection after replying.
        for (int got; (got = ::recv(client, chunk, sizeof chunk, 0)) > 0;)
            answer.append(chunk, static_cast<std::size_t>(got));
        ::closesocket(client);
        // The status line "HTTP/1.0 200 OK\r\n" is exactly 17 characters long.
        EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
        // The last 9 bytes are the 4-byte blank line that ends the headers plus the 5-byte body
        // "/turn". The min keeps substr in range when the answer is shorter than 9 bytes.
        EXPECT_EQ(answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 9)), "\r\n\r\n/turn");
    }
    ::WSACleanup();
}

}  // namespace
}  // namespace quiltarium
