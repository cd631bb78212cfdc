// The service process under hostile or unusual conditions: slow request bodies,
// a non-blocking standard input, descriptors seen by children, connections from
// another user of the machine, a large request head, and the account folder's mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/installation.hpp"
#include "tests/support/process.hpp"
#include "tests/support/socket.hpp"

using namespace quiltarium::test_support;

namespace {

// Resident memory of a process in kB, from /proc.
long resident_kb(std::int64_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct Started {
    TempDir tmp;
    Installation install{tmp.path() / "install"};
    std::uint16_t port = free_port();
};

}  // namespace

TEST(ServiceRobustness, SlowBodiesNeitherHoldTheServiceNorItsMemory) {
    raise_open_file_limit();
    Started s;
    Process service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");

    // Every connection slot taken by a request that announces an almost maximal body
    // and then sends one byte of it, or nothing at all.
    std::vector<Socket> slow;
    const std::string head = "POST /auth/signin HTTP/1.1\r\nHost: " + host_of(s.port) +
                             "\r\nOrigin: http://" + host_of(s.port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 11999999\r\n\r\n";
    for (int i = 0; i < 512; ++i) {
        Socket socket = Socket::try_connect(s.port);
        ASSERT_TRUE(socket.valid());
        socket.send_all(i % 2 == 0 ? head : head + "{");
        slow.push_back(std::move(socket));
    }
    // Let the service read every head and start waiting for the bodies.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer health = get(s.port, "/health");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(health.status, 200);
    // A bound for a hung server (the body deadline is a minute), not a measurement.
    EXPECT_LT(waited, std::chrono::seconds(5));
    const long rss = resident_kb(service.id());
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 200 * 1024) << "kB resident with 512 announced bodies";
}

TEST(ServiceRobustness, NonBlockingStandardInputIsNotItsEnd) {
    Started s;
    Process service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)},
                  {.nonblocking_stdin = true});
    ASSERT_EQ(service.read_line(), "READY");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(get(s.port, "/health").status, 200) << "still serving";
    service.write_stdin("ignored\n");
    EXPECT_EQ(get(s.port, "/health").status, 200);
    service.close_stdin();
    EXPECT_EQ(service.exit_code(), 0);
}

TEST(ServiceRobustness, NoDescriptorOutlivesAnExec) {
    Started s;
    Process service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    ASSERT_EQ(get(s.port, "/health").status, 200);

    const fs::path fds = "/proc/" + std::to_string(service.id()) + "/fd";
    int sockets = 0;
    for (const auto& entry : fs::directory_iterator(fds)) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;  // the standard streams the desktop host gave us
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec) continue;  // closed meanwhile
        std::ifstream info("/proc/" + std::to_string(service.id()) + "/fdinfo/" + std::to_string(fd));
        std::string line;
        long flags = -1;
        while (std::getline(info, line)) {
            if (line.rfind("flags:", 0) == 0) flags = std::stol(line.substr(6), nullptr, 8);
        }
        // What the service opens itself: sockets and files of its data folder (other
        // descriptors may come from whoever started this test).
        const bool socket = target.string().rfind("socket:", 0) == 0;
        const bool ours = socket || target.string().rfind(s.tmp.path().string(), 0) == 0;
        if (!ours) continue;
        if (socket) ++sockets;
        EXPECT_NE(flags & 02000000, 0) << "descriptor " << fd << " (" << target << ") is inherited";
    }
    EXPECT_GE(sockets, 1) << "the listening socket is among them";
}

TEST(ServiceRobustness, ConnectionsOfAnotherUserAreClosedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Started s;
    Process service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");

    // A client process of user 65534 sends a valid request and reports what came back.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        Socket socket = Socket::try_connect(s.port);
        if (!socket.valid()) _exit(3);
        socket.send_all("GET /health HTTP/1.0\r\nHost: " + host_of(s.port) + "\r\n\r\n");
        std::string answer;
        try {
            answer = socket.read_all();
        } catch (const std::exception&) {
            _exit(5);
        }
        const ssize_t written = ::write(report[1], answer.data(), answer.size());
        _exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 4);
    }
    ::close(report[1]);
    std::string answered;
    char chunk[4096];
    for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) answered.append(chunk, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(answered, "") << "another user's request was answered";

    // This user's own request on the same service is answered.
    EXPECT_EQ(get(s.port, "/health").status, 200);
}

TEST(ServiceRobustness, ManyCookiesStillGetThePage) {
    Started s;
    Process service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host_of(s.port) +
                                "\r\nCookie: c=" + std::string(40 * 1024, 'x') + "\r\n\r\n";
    EXPECT_EQ(send_request(s.port, request).status, 200);
}

TEST(ServiceRobustness, AccountFolderIsPrivate) {
    Started s;
    Process service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    struct stat info {};
    ASSERT_EQ(::stat((s.tmp.path() / "data" / "account").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}
