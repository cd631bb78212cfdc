// Installation and Service. The build's release settings reach this file as
// compile definitions of the test_support target.
#include "tests/support/installation.hpp"

#include "tests/support/files.hpp"
#include "tests/support/socket.hpp"

#if !defined(QUILTARIUM_TEST_SUPABASE_URL) || !defined(QUILTARIUM_BINARY_DIR) || !defined(QUILTARIUM_EXE_SUFFIX)
#error "the test_support target sets the build's settings"
#endif

namespace quiltarium::test_support {

std::string fixture_page() {
    return "<!doctype html>\n<html><head><title>Quiltarium</title></head><body>\n"
           "<button id=\"save\">Save</button><button id=\"restore\">Restore</button>\n"
           "<script>\n"
           "async function signInWithGoogle(){\n"
           "  // Open synchronously in the user's click\n"
           "  const body=panel(\"Google\"),view=accountView;\n"
           "  window.open(\"about:blank\");\n"
           "  if(!body.isConnected||!dialog.open)return;\n"
           "  view.refresh();\n"
           "}\n"
           "</script>\n"
           "</body></html>\n";
}

std::string publishable_key(std::string_view suffix) {
    return std::string(QUILTARIUM_TEST_PUBLISHABLE_KEY_PREFIX) + std::string(suffix);
}

std::string_view build_account_url() { return QUILTARIUM_TEST_SUPABASE_URL; }

std::string release_config(std::string_view key, std::string_view account_url) {
    // key and account_url are spliced into the JSON text unescaped, so they must hold no quote or
    // backslash for the result to stay valid JSON. The website address and token prefix come from
    // the build's definitions.
    return std::string("{\"supabaseUrl\": \"") + std::string(account_url) + "\", \"websiteUrl\": \"" +
           QUILTARIUM_TEST_WEBSITE_URL +
           "\", \"paddleEnvironment\": \"production\", \"googleEnabled\": true, "
           "\"applicationCheckoutEnabled\": true, \"publishableKey\": \"" +
           std::string(key) + "\", \"paddleClientToken\": \"" + QUILTARIUM_TEST_PADDLE_TOKEN_PREFIX + "abc123\"}";
}

std::string valid_config(std::string_view key_suffix, std::string_view account_url) {
    return release_config(publishable_key(key_suffix), account_url);
}

Installation::Installation(const fs::path& root, const std::string& page, const std::optional<std::string>& config)
    : root_(root) {
    // Only executables the build produced are copied, so exe(name) may name an absent file.
    // overwrite_existing lets a second Installation reuse the same root.
    fs::create_directories(bin());
    for (const char* name : {"quiltarium-service", "quiltarium-bridge", "quiltarium-desktop"}) {
        const fs::path built = fs::path(QUILTARIUM_BINARY_DIR) / (std::string(name) + QUILTARIUM_EXE_SUFFIX);
        if (fs::exists(built)) fs::copy_file(built, exe(name), fs::copy_options::overwrite_existing);
    }
    write_text(root_ / "desktop" / "Quiltarium.html", page);
    // With no config, desktop/config.json is not written at all.
    if (config) write_text(root_ / "desktop" / "config.json", *config);
}

fs::path Installation::exe(std::string_view name) const { return bin() / (std::string(name) + QUILTARIUM_EXE_SUFFIX); }

namespace {

// The data folder as UTF-8 text, the form a command line carries on every platform.
std::string argument(const fs::path& path) {
    // u8string holds char8_t, and copying its bytes into std::string keeps the UTF-8 unchanged.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

Service::Service(const Installation& installation, const fs::path& data, std::uint16_t port)
    : port_(port ? port : free_port()),
      process_(installation.exe("quiltarium-service"), {argument(data), std::to_string(port_)}) {
    // ready_ is true only when the first line read is exactly READY followed by
    // LINE_END_BEFORE_LF.
    ready_ = process_.read_line() == "READY" + std::string(LINE_END_BEFORE_LF);
}

Service::~Service() {
    // Closing standard input is what ends the service, and waiting keeps the process from
    // outliving the test.
    process_.close_stdin();
    process_.wait();
}

std::pair<int, std::string> Service::stop() {
    // Input is closed first, since that is what ends the service. Its standard error and exit code
    // are taken afterwards.
    process_.close_stdin();
    std::string errors = process_.stderr_text();
    return {process_.exit_code(), std::move(errors)};
}

}  // namespace quiltarium::test_support
