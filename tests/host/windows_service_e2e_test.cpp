// The Windows service end to end, under Wine on CI: the real quiltarium-service.exe
// started with a pipe as its standard input, READY on its standard output, the
// health answer and the page over loopback, a password sign-in against the
// account-service stand-in (running on Linux), a restart still signed in with the
// session file protected by DPAPI, sign-out, and the stop when standard input
// closes. Also the command lines and data folders the service refuses.
//
// scripts/test-windows prepares the installation root (QUILTARIUM_WINDOWS_INSTALL:
// bin/x/quiltarium-service.exe and desktop/ with the page and a configuration for
// the stand-in), starts the stand-in on the build's configured port and seeds the
// account named by QUILTARIUM_E2E_EMAIL and QUILTARIUM_E2E_PASSWORD.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/common.hpp"

namespace quiltarium {
namespace {

namespace fs = std::filesystem;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << name << " is not set (run the Windows tests through scripts/test-windows)";
        return {};
    }
    return value;
}

struct Winsock {
    Winsock() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { ::WSACleanup(); }
};

std::uint16_t free_port() {
    SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(probe);
    return ntohs(address.sin_port);
}

struct Answer {
    int status = 0;
    std::string body;
};

// One exchange over a loopback socket; the server closes after answering.
Answer http_exchange(std::uint16_t port, const std::string& request) {
    Answer answer;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD wait_ms = 30000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(s);
        return answer;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const int n = ::send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[4096];
    for (;;) {
        const int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::closesocket(s);
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.size() > 12) answer.status = std::atoi(raw.substr(9, 3).c_str());
    if (end != std::string::npos) answer.body = raw.substr(end + 4);
    return answer;
}

std::wstring quoted(const std::wstring& argument) {
    std::wstring out = L"\"";
    for (wchar_t c : argument) {
        if (c == L'"') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

// The service process with its standard input on a pipe that only we hold, its
// standard output on a pipe (READY) and its standard error in a file.
class ServiceProcess {
public:
    ServiceProcess(const fs::path& exe, const std::vector<std::wstring>& arguments, const fs::path& errors)
        : errors_path_(errors) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE input_read = nullptr, output_write = nullptr;
        ::CreatePipe(&input_read, &input_write_, &inherit, 0);
        ::SetHandleInformation(input_write_, HANDLE_FLAG_INHERIT, 0);
        ::CreatePipe(&output_read_, &output_write, &inherit, 0);
        ::SetHandleInformation(output_read_, HANDLE_FLAG_INHERIT, 0);
        HANDLE error_file = ::CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input_read;
        startup.hStdOutput = output_write;
        startup.hStdError = error_file;
        std::wstring command = quoted(exe.wstring());
        for (const std::wstring& argument : arguments) command += L" " + quoted(argument);
        PROCESS_INFORMATION info{};
        started_ = ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                    &startup, &info) != 0;
        ::CloseHandle(input_read);
        ::CloseHandle(output_write);
        ::CloseHandle(error_file);
        if (started_) {
            process_ = info.hProcess;
            ::CloseHandle(info.hThread);
        }
    }

    ~ServiceProcess() {
        if (input_write_) ::CloseHandle(input_write_);
        if (process_) {
            if (::WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) ::TerminateProcess(process_, 99);
            ::CloseHandle(process_);
        }
        ::CloseHandle(output_read_);
    }

    bool started() const { return started_; }

    // Standard output up to its first line (blocks until the line or the end).
    std::string first_line() {
        std::string text;
        char c;
        DWORD got = 0;
        while (text.find('\n') == std::string::npos && ::ReadFile(output_read_, &c, 1, &got, nullptr) && got == 1)
            text += c;
        return text;
    }

    // Closes standard input and answers the exit code (-1: still running after 30 s).
    int stop() {
        ::CloseHandle(input_write_);
        input_write_ = nullptr;
        return wait();
    }
    int wait() {
        if (::WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }
    std::string errors() const { return read_file(errors_path_); }

private:
    fs::path errors_path_;
    HANDLE input_write_ = nullptr;
    HANDLE output_read_ = nullptr;
    HANDLE process_ = nullptr;
    bool started_ = false;
};

class WindowsService : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        tmp_ = fs::temp_directory_path() / ("qt-service-" + std::to_string(random()));
        fs::create_directories(tmp_);
        install_ = utf8_path(environment("QUILTARIUM_WINDOWS_INSTALL"));
        exe_ = install_ / "bin" / "x" / "quiltarium-service.exe";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(tmp_, ignored);
    }

    std::unique_ptr<ServiceProcess> run(const std::vector<std::wstring>& arguments) {
        return std::make_unique<ServiceProcess>(exe_, arguments, tmp_ / ("errors-" + std::to_string(++runs_) + ".txt"));
    }

    Winsock winsock_;
    fs::path tmp_, install_, exe_;
    int runs_ = 0;
};

TEST_F(WindowsService, RefusesTheCommandLinesAndFoldersItCannotUse) {
    const struct {
        const char* name;
        std::vector<std::wstring> arguments;
        std::string message;
    } cases[] = {
        {"no data folder", {}, "quiltarium-service: Usage: quiltarium-service DATA_FOLDER [PORT]\n"},
        {"port not a number", {(tmp_ / "data").wstring(), L"abc"}, "quiltarium-service: Invalid local service port\n"},
        {"port below 1024", {(tmp_ / "data").wstring(), L"80"}, "quiltarium-service: Invalid local service port\n"},
        {"reserved characters", {(tmp_ / L"bad<name>|?").wstring()}, "cannot be used: "},
        {"a file, not a folder", {(install_ / "desktop" / "config.json").wstring()}, "quiltarium-service: The data folder "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = run(c.arguments);
        ASSERT_TRUE(service->started());
        EXPECT_EQ(service->first_line(), "");  // no READY
        EXPECT_EQ(service->wait(), 1);
        const std::string errors = service->errors();
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_EQ(errors.rfind("quiltarium-service: ", 0), 0u) << errors;
    }
}

TEST_F(WindowsService, PasswordSignInSurvivesRestartWithADpapiSessionUntilSignOut) {
    // A data folder outside ASCII, as a Windows user name can make it.
    const fs::path data = tmp_ / utf8_path("Daten M\xC3\xBCller \xE5\x88\xBA\xE7\xB9\x8D");
    const fs::path session = data / "account" / "session.bin";
    const std::uint16_t port = free_port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto get = [&](const std::string& path) {
        return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    };
    auto post = [&](const std::string& path, const std::string& body) {
        return http_exchange(port, "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    const std::string email = environment("QUILTARIUM_E2E_EMAIL");
    const std::string password = environment("QUILTARIUM_E2E_PASSWORD");
    const std::vector<std::wstring> arguments = {data.wstring(), std::to_wstring(port)};

    auto service = run(arguments);
    ASSERT_TRUE(service->started());
    ASSERT_EQ(service->first_line(), "READY\r\n") << service->errors();
    const Answer health = get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find("\"version\""), std::string::npos) << health.body;
    const Answer page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, read_file(data / "Quiltarium.html"));
    EXPECT_NE(page.body.find("\r\n"), std::string::npos) << "written with the platform's line ends";
    EXPECT_NE(page.body.find("</html>"), std::string::npos);
    EXPECT_EQ(get("/state").body, R"({"error": "Sign in to continue"})");

    const Answer signed_in = post("/auth/signin", R"({"email": ")" + email + R"(", "password": ")" + password + "\"}");
    EXPECT_EQ(signed_in.status, 200);
    EXPECT_EQ(signed_in.body, R"({"ok": true, "session_only": false})");
    Answer state = get("/state");
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(parse_json(state.body).at("email"), json::value(email)) << state.body;

    // The session file is a DPAPI blob of this user: no secret in the clear, and
    // CryptUnprotectData opens it to the session text.
    ASSERT_TRUE(fs::exists(session));
    std::string blob = read_file(session);
    EXPECT_EQ(blob.find("qdt_"), std::string::npos);
    EXPECT_EQ(blob.find(email), std::string::npos);
    DATA_BLOB input{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
    DATA_BLOB output{};
    ASSERT_TRUE(CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output));
    const std::string text(reinterpret_cast<const char*>(output.pbData), output.cbData);
    LocalFree(output.pbData);
    const json::value stored = parse_json(text);
    EXPECT_TRUE(stored.at("token").as_string().subview().starts_with("qdt_")) << text;
    EXPECT_EQ(stored.at("email"), json::value(email));

    EXPECT_EQ(service->stop(), 0);
    std::string errors = service->errors();

    // Restart: still signed in.
    service = run(arguments);
    ASSERT_EQ(service->first_line(), "READY\r\n") << service->errors();
    state = get("/state");
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(parse_json(state.body).at("email"), json::value(email)) << state.body;

    // Sign-out deletes the session file; the stop follows the end of standard input.
    const Answer signed_out = post("/logout", "{}");
    EXPECT_EQ(signed_out.status, 200);
    EXPECT_EQ(signed_out.body, R"({"ok": true})");
    EXPECT_FALSE(fs::exists(session));
    EXPECT_EQ(get("/state").body, R"({"error": "Sign in to continue"})");
    EXPECT_EQ(service->stop(), 0);
    errors += service->errors();
    EXPECT_EQ(errors.find(password), std::string::npos);
    EXPECT_EQ(errors.find("qdt_"), std::string::npos);
}

}  // namespace
}  // namespace quiltarium
