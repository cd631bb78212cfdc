// Google sign-in on POSIX: what only POSIX lets a test arrange around the callback
// server (no descriptor left, SO_REUSEPORT). windows_test.cpp holds the Windows
// counterpart of the port's exclusive hold.
#include "google_fixture.hpp"
#include "tests/support/socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quiltarium {
namespace {

using namespace testing;

// When no callback server can be opened (here: no descriptor left), the page is
// told so instead of losing the connection.
TEST_F(GoogleTest, CallbackServerThatCannotOpenIsAnAnswer) {
    test_support::NoFreeDescriptors none;
    ASSERT_TRUE(none.active());
    const std::string failure = failure_of([&] { signin::login(*bridge, "google"); });
    none.restore();
    EXPECT_EQ(failure, "Another sign-in is open. Finish it or try again shortly.");
    EXPECT_EQ(signin::session(*bridge).google_login, nullptr);
}

TEST_F(GoogleTest, CallbackServerRefusesSharingAndOtherAddresses) {
    start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // Bound to 127.0.0.1 only: another loopback address does not reach it.
    EXPECT_FALSE(send_request(port(), get_request("/favicon.ico", host()), false, "127.0.0.2").connected);
}

}  // namespace
}  // namespace quiltarium
