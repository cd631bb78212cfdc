// The service as installed, for end-to-end tests: an installation root laid out
// like an installed package, a release configuration the build accepts, and the
// service process started on it with a data folder and a port.
//
//   TempDir tmp;
//   Installation install(tmp / "install");
//   Service service(install, tmp / "data");
//   ASSERT_TRUE(service.ready());
//   EXPECT_EQ(service.get("/health").status, 200);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/http.hpp"
#include "tests/support/process.hpp"

namespace quiltarium::test_support {

namespace fs = std::filesystem;

// A page that carries what the desktop adaptation needs: both markers inside one
// async function, and a closing body tag.
std::string fixture_page();

// The publishable key the build accepts: the build's prefix, then `suffix`.
std::string publishable_key(std::string_view suffix);
// The build's own account-service address (whose port nobody listens on in
// tests): the address of a configuration that reaches no stand-in.
std::string_view build_account_url();
// A release configuration that the build under test accepts, with `key` as its
// publishable key and `account_url` as the account service: a stand-in's url()
// (test builds take their account-service address on any port).
std::string release_config(std::string_view key, std::string_view account_url = build_account_url());
// The same with the key publishable_key(key_suffix).
std::string valid_config(std::string_view key_suffix = "test-key_1",
                         std::string_view account_url = build_account_url());

// An installation root: the executables of this build in <root>/bin/x/ (the root is
// two levels above their folder), the page file and the release configuration in
// <root>/desktop/.
class Installation {
public:
    explicit Installation(const fs::path& root, const std::string& page = fixture_page(),
                          const std::optional<std::string>& config = valid_config());
    fs::path bin() const { return root_ / "bin" / "x"; }
    // The installed executable of that name ("quiltarium-service"), with the
    // platform's suffix.
    fs::path exe(std::string_view name) const;
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// The service process of an installation, started with a data folder and a port
// (0: a free one); stopped at the end by closing its standard input.
class Service {
public:
    Service(const Installation& installation, const fs::path& data, std::uint16_t port = 0);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Whether its first line was READY.
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string host() const { return host_of(port_); }
    Process& process() { return process_; }

    // The page's requests.
    HttpAnswer get(std::string_view path) const { return test_support::get(port_, path); }
    HttpAnswer post(std::string_view path, std::string_view body) const { return test_support::post(port_, path, body); }

    // Closes standard input and waits for the end: {exit code, standard error}.
    std::pair<int, std::string> stop();

private:
    std::uint16_t port_;
    Process process_;
    bool ready_ = false;
};

}  // namespace quiltarium::test_support
