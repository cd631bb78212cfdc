// The Windows service end to end, under Wine on CI: the real quiltarium-service.exe
// started with a pipe as its standard input, READY on its standard output, the
// health answer and the page over loopback, a password sign-in against the
// account-service stand-in (running on Linux), a restart still signed in with the
// session file protected by DPAPI, sign-out, and the stop when standard input
// closes. Also the command lines and data folders the service refuses.
//
// scripts/test-windows starts the stand-in on a port it chooses, and names its
// address in QUILTARIUM_STANDIN_URL and its control port in
// QUILTARIUM_STANDIN_CONTROL_PORT.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/installation.hpp"
#include "tests/support/process.hpp"
#include "tests/support/socket.hpp"
#include "tests/support/standin_control.hpp"

namespace quiltarium {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

const std::string EMAIL = "windows.user@example.com";
const std::string PASSWORD = "correct horse";

// The stand-in's address as the service's configuration names it.
std::string standin_url() {
    const char* value = std::getenv("QUILTARIUM_STANDIN_URL");
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << "QUILTARIUM_STANDIN_URL is not set (run the Windows tests through scripts/test-windows)";
        return "";
    }
    return value;
}

std::uint16_t standin_control_port() {
    const char* value = std::getenv("QUILTARIUM_STANDIN_CONTROL_PORT");
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << "QUILTARIUM_STANDIN_CONTROL_PORT is not set (run the Windows tests through scripts/test-windows)";
        return 0;
    }
    return static_cast<std::uint16_t>(std::atoi(value));
}

class WindowsService : public ::testing::Test {
protected:
    void SetUp() override {
        // The installation speaks to the stand-in with its publishable key.
        const json::value settings = standin_.control_get("/control/settings");
        install_ = std::make_unique<Installation>(
            tmp_ / "install", fixture_page(), release_config(settings.at("publishable_key").as_string(), standin_url()));
        standin_.seed_account(EMAIL, PASSWORD, "confirmed", 40);
    }

    std::unique_ptr<Process> run(const std::vector<std::string>& arguments) {
        return std::make_unique<Process>(install_->exe("quiltarium-service"), arguments);
    }
    static std::string text(const fs::path& path) { return path_text(path); }

    StandinControl standin_{standin_control_port()};
    TempDir tmp_{"windows-service"};
    std::unique_ptr<Installation> install_;
};

TEST_F(WindowsService, RefusesTheCommandLinesAndFoldersItCannotUse) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {"no data folder", {}, "quiltarium-service: Usage: quiltarium-service DATA_FOLDER [PORT]\n"},
        {"port not a number", {text(tmp_ / "data"), "abc"}, "quiltarium-service: Invalid local service port\n"},
        {"port below 1024", {text(tmp_ / "data"), "80"}, "quiltarium-service: Invalid local service port\n"},
        {"reserved characters", {text(tmp_ / L"bad<name>|?")}, "cannot be used: "},
        {"a file, not a folder", {text(install_->root() / "desktop" / "config.json")}, "quiltarium-service: The data folder "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = run(c.arguments);
        EXPECT_EQ(service->read_line(), std::nullopt);  // no READY
        EXPECT_EQ(service->exit_code(), 1);
        const std::string errors = service->stderr_text();
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_EQ(errors.rfind("quiltarium-service: ", 0), 0u) << errors;
    }
}

TEST_F(WindowsService, PasswordSignInSurvivesRestartWithADpapiSessionUntilSignOut) {
    // A data folder outside ASCII, as a Windows user name can make it.
    const fs::path data = tmp_ / utf8_path("Daten M\xC3\xBCller \xE5\x88\xBA\xE7\xB9\x8D");
    const fs::path session = data / "account" / "session.bin";
    const std::uint16_t port = free_port();
    auto get = [&](std::string_view path) { return test_support::get(port, path); };
    auto post = [&](std::string_view path, const std::string& body) { return test_support::post(port, path, body); };
    const std::string& email = EMAIL;
    const std::string& password = PASSWORD;

    auto service = std::make_unique<Service>(*install_, data, port);
    ASSERT_TRUE(service->ready()) << service->process().stderr_text();
    const HttpAnswer health = get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find("\"version\""), std::string::npos) << health.body;
    const HttpAnswer page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, read_file(data / "Quiltarium.html"));
    EXPECT_NE(page.body.find("\r\n"), std::string::npos) << "written with the platform's line ends";
    EXPECT_NE(page.body.find("</html>"), std::string::npos);
    EXPECT_EQ(get("/state").body, R"({"error": "Sign in to continue"})");

    const HttpAnswer signed_in = post("/auth/signin", R"({"email": ")" + email + R"(", "password": ")" + password + "\"}");
    EXPECT_EQ(signed_in.status, 200);
    EXPECT_EQ(signed_in.body, R"({"ok": true, "session_only": false})");
    HttpAnswer state = get("/state");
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

    auto [code, errors] = service->stop();
    EXPECT_EQ(code, 0);

    // Restart: still signed in.
    service = std::make_unique<Service>(*install_, data, port);
    ASSERT_TRUE(service->ready()) << service->process().stderr_text();
    state = get("/state");
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(parse_json(state.body).at("email"), json::value(email)) << state.body;

    // Sign-out deletes the session file; the stop follows the end of standard input.
    const HttpAnswer signed_out = post("/logout", "{}");
    EXPECT_EQ(signed_out.status, 200);
    EXPECT_EQ(signed_out.body, R"({"ok": true})");
    EXPECT_FALSE(fs::exists(session));
    EXPECT_EQ(get("/state").body, R"({"error": "Sign in to continue"})");
    const auto [final_code, final_errors] = service->stop();
    EXPECT_EQ(final_code, 0);
    errors += final_errors;
    EXPECT_EQ(errors.find(password), std::string::npos);
    EXPECT_EQ(errors.find("qdt_"), std::string::npos);
}

}  // namespace
}  // namespace quiltarium
