// The POSIX browser opener: xdg-open (here a recording probe found first on the
// search path) gets the address as one argument, standard streams on /dev/null and
// no other descriptor of ours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/browser.hpp"
#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace quiltarium {
namespace {

namespace fs = std::filesystem;

using test_support::read_text;

// Waits for a file that the double renames into place once it is complete.
bool wait_for(const fs::path& path) {
    return test_support::wait_until([&] { return fs::exists(path); });
}

class BrowserOpener : public ::testing::Test {
protected:
    void SetUp() override {
        // The double (a copy of the probe named xdg-open) records its arguments
        // and what each descriptor it was handed points at.
        fs::copy_file(QUILTARIUM_FD_PROBE, dir_ / "xdg-open");
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
    }

    test_support::TempDir tmp_{"opener"};
    const fs::path dir_ = tmp_.path();
    std::string old_path_;
};

TEST_F(BrowserOpener, HandsTheChildOnlyTheAddress) {
    // A listening socket and a file that are not close-on-exec: the child must
    // still not receive them.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int file = ::open((dir_ / "ours").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);

    // Characters a shell would act on arrive as they are, in one argument.
    const std::string url = "https://www.test/?account=1&buy=1;$(touch pwned) `id` 'x\" |y";
    platform_open_browser(url);
    ASSERT_TRUE(wait_for(dir_ / "fds"));
    ::close(listener);
    ::close(file);

    EXPECT_EQ(read_text(dir_ / "args"), url + "\n");

    std::istringstream fds(read_text(dir_ / "fds"));
    std::vector<std::string> handed;
    for (std::string line; std::getline(fds, line);) handed.push_back(line);
    std::sort(handed.begin(), handed.end());
    // Standard input, output and error on /dev/null, and nothing else.
    EXPECT_EQ(handed, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
}

TEST_F(BrowserOpener, NoOpenerOnThePathIsNoFailure) {
    ::setenv("PATH", dir_.string().c_str(), 1);
    fs::remove(dir_ / "xdg-open");
    EXPECT_NO_THROW(platform_open_browser("https://www.test/?account=1"));
}

}  // namespace
}  // namespace quiltarium
