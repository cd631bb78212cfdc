// The service process under hostile or unusual conditions: slow request bodies,
// a non-blocking standard input, descriptors seen by children, connections from
// another user of the machine, a large request head, and the account folder's mode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <vector>
#include <thread>

#include "tests/host/e2e_support.hpp"

using namespace e2e;

namespace {

// Resident memory of a process in kB, from /proc.
long resident_kb(pid_t pid) {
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
    Child service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");

    // Every connection slot taken by a request that announces an almost maximal body
    // and then sends one byte of it, or nothing at all.
    std::vector<Socket> slow;
    const std::string head = "POST /auth/signin HTTP/1.1\r\nHost: " + host_of(s.port) +
                             "\r\nOrigin: http://" + host_of(s.port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 11999999\r\n\r\n";
    for (int i = 0; i < 512; ++i) {
        Socket socket = connect_to(s.port);
        ASSERT_GE(socket.fd(), 0);
        send_all(socket.fd(), i % 2 == 0 ? head : head + "{");
        slow.push_back(std::move(socket));
    }
    // Let the service read every head and start waiting for the bodies.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto start = std::chrono::steady_clock::now();
    const Answer health = get(s.port, "/health");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(health.status, 200);
    // A bound for a hung server (the body deadline is a minute), not a measurement.
    EXPECT_LT(waited, std::chrono::seconds(5));
    const long rss = resident_kb(service.pid());
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 200 * 1024) << "kB resident with 512 announced bodies";
}

TEST(ServiceRobustness, NonBlockingStandardInputIsNotItsEnd) {
    Started s;
    Child service(s.install.exe("quiltarium-service"),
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
    Child service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    ASSERT_EQ(get(s.port, "/health").status, 200);

    const fs::path fds = "/proc/" + std::to_string(service.pid()) + "/fd";
    int sockets = 0;
    for (const auto& entry : fs::directory_iterator(fds)) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;  // the standard streams the desktop host gave us
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec) continue;  // closed meanwhile
        std::ifstream info("/proc/" + std::to_string(service.pid()) + "/fdinfo/" + std::to_string(fd));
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
    Child service(s.install.exe("quiltarium-service"),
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
        Socket socket = connect_to(s.port);
        if (socket.fd() < 0) _exit(3);
        send_all(socket.fd(), "GET /health HTTP/1.0\r\nHost: " + host_of(s.port) + "\r\n\r\n");
        const std::string answer = read_to_end(socket.fd());
        const ssize_t written = ::write(report[1], answer.data(), answer.size());
        _exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 4);
    }
    ::close(report[1]);
    const std::string answered = read_to_end(report[0]);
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
    Child service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host_of(s.port) +
                                "\r\nCookie: c=" + std::string(40 * 1024, 'x') + "\r\n\r\n";
    EXPECT_EQ(send_request(s.port, request).status, 200);
}

TEST(ServiceRobustness, AccountFolderIsPrivate) {
    Started s;
    Child service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    struct stat info {};
    ASSERT_EQ(::stat((s.tmp.path() / "data" / "account").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(ServiceRobustness, AnExistingAccountFolderIsMadePrivateOrRefused) {
    for (const mode_t mode : {0755, 0777, 0750}) {
        SCOPED_TRACE(mode);
        Started s;
        const fs::path account = s.tmp.path() / "data" / "account";
        fs::create_directories(account);
        ASSERT_EQ(::chmod(account.c_str(), mode), 0);
        Child service(s.install.exe("quiltarium-service"),
                      {(s.tmp.path() / "data").string(), std::to_string(s.port)});
        ASSERT_EQ(service.read_line(), "READY") << service.stderr_text();
        struct stat info {};
        ASSERT_EQ(::stat(account.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        service.close_stdin();
        EXPECT_EQ(service.exit_code(), 0);
    }
    // A folder of another user: nothing in it can be trusted, and it is not ours to change.
    Started s;
    const fs::path account = s.tmp.path() / "data" / "account";
    fs::create_directories(account);
    ASSERT_EQ(::chmod(account.c_str(), 0777), 0);
    if (::chown(account.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give the folder to another user here";
    Child service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    EXPECT_EQ(service.read_line(), std::nullopt);
    EXPECT_NE(service.exit_code(), 0);
    EXPECT_NE(service.stderr_text().find("belongs to another user"), std::string::npos) << service.stderr_text();
    struct stat info {};
    ASSERT_EQ(::stat(account.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777u) << "left as it was";
}

namespace {

// Requests that end without an answer: a body announced and cut short by the
// client. Each one is reported on the service's standard error.
void send_cut_requests(std::uint16_t port, int count) {
    const std::string cut = "POST /auth/signin HTTP/1.1\r\nHost: " + host_of(port) + "\r\nOrigin: http://" +
                            host_of(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"email\": ";
    // Sent without waiting for the end of each: a service stuck on its reports
    // must fail the checks that follow, not hang this loop.
    for (int i = 0; i < count; ++i) {
        Socket socket = connect_to(port);
        if (socket.fd() >= 0) send_all(socket.fd(), cut);
    }
}

}  // namespace

TEST(ServiceRobustness, StandardErrorThatNobodyReadsNeitherStallsServingNorTheStop) {
    Started s;
    Child service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    // Far more report text than a pipe holds, and nobody reading it.
    send_cut_requests(s.port, 2000);
    EXPECT_EQ(get(s.port, "/health").status, 200);
    EXPECT_EQ(get(s.port, "/health").status, 200) << "still serving after the reports";

    const auto start = std::chrono::steady_clock::now();
    service.close_stdin();
    EXPECT_EQ(service.exit_code(), 0);
    // A bound for a process hanging on a full pipe, not a measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The port is free again: the next start gets it.
    Child next(s.install.exe("quiltarium-service"), {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    EXPECT_EQ(next.read_line(), "READY") << next.stderr_text();
    next.close_stdin();
    EXPECT_EQ(next.exit_code(), 0);
}

TEST(ServiceRobustness, ReportsLeftOutAreCountedOnceStandardErrorDrains) {
    Started s;
    Child service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    send_cut_requests(s.port, 2000);
    const std::string text = service.read_stderr_until("reports were left out");
    EXPECT_NE(text.find("quiltarium-service: POST /auth/signin ended without an answer"), std::string::npos)
        << text.substr(0, 400);
    const auto notice = text.find("reports were left out while standard error was full");
    ASSERT_NE(notice, std::string::npos);
    EXPECT_EQ(text.find("reports were left out", notice + 1), std::string::npos) << "said once";
    EXPECT_EQ(get(s.port, "/health").status, 200);
    service.close_stdin();
    EXPECT_EQ(service.exit_code(), 0);
}

namespace {

// The peak resident memory of a process in kB, from /proc.
long peak_resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

TEST(ServiceRobustness, StoresThatAreNotFilesNeitherHangNorFloodTheStart) {
    enum class Start { ready, refused };
    struct Case {
        const char* store;
        const char* kind;
        Start start;
    } cases[] = {
        {"jobs.json", "fifo", Start::refused},
        {"jobs.json", "/dev/zero", Start::refused},
        {"collection-plans.json", "fifo", Start::ready},
        {"collection-plans.json", "/dev/zero", Start::ready},
        {"session.bin", "fifo", Start::ready},
        {"session.bin", "/dev/zero", Start::ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.store) + " as " + c.kind);
        Started s;
        const fs::path account = s.tmp.path() / "data" / "account";
        fs::create_directories(account);
        ::chmod(account.c_str(), 0700);
        if (std::string(c.kind) == "fifo")
            ASSERT_EQ(::mkfifo((account / c.store).c_str(), 0600), 0);
        else
            fs::create_symlink(c.kind, account / c.store);
        Child service(s.install.exe("quiltarium-service"),
                      {(s.tmp.path() / "data").string(), std::to_string(s.port)});
        if (c.start == Start::ready) {
            ASSERT_EQ(service.read_line(), "READY") << service.stderr_text();
            EXPECT_EQ(get(s.port, "/health").status, 200);
            EXPECT_LT(peak_resident_kb(service.pid()), 100 * 1024);
            service.close_stdin();
            EXPECT_EQ(service.exit_code(), 0);
        } else {
            EXPECT_EQ(service.read_line(), std::nullopt);
            EXPECT_NE(service.exit_code(), 0);
            EXPECT_NE(service.stderr_text().find("cannot be read as a store"), std::string::npos)
                << service.stderr_text();
        }
    }
}

TEST(ServiceRobustness, LargeBodiesParsedAtOnceStayWithinTheMemoryBound) {
    raise_open_file_limit();
    Started s;
    Child service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    // The largest admitted body that is cheapest to send and dearest to parse.
    std::string zeros = "[0";
    while (zeros.size() + 3 < 11'999'999) zeros += ",0";
    zeros += "]";
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return post(s.port, "/free/status", zeros); }));
    int refused_as_too_large = 0;
    for (auto& answer : answers) {
        const Answer a = answer.get();
        EXPECT_EQ(a.status, 400) << a.body.substr(0, 200);
        if (a.body == R"({"error": "Request too large"})") ++refused_as_too_large;
    }
    EXPECT_GT(refused_as_too_large, 0) << "the parse budget was never reached";
    EXPECT_EQ(get(s.port, "/health").status, 200);
    // Bodies (256 MiB) and their parses (256 MiB) each have a budget; without the
    // second, eight such bodies took about 2 GB.
    const long peak = peak_resident_kb(service.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 640 * 1024) << "kB at the peak";
    service.close_stdin();
    EXPECT_EQ(service.exit_code(), 0);
}
