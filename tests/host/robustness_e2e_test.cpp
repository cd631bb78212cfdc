// The service process under hostile or unusual conditions: slow request bodies,
// a non-blocking standard input, descriptors seen by children, connections from
// another user of the machine, a large request head, and the account folder's mode.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>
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

// CPU time (user and system, all threads) a process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skipped;
    for (int i = 3; i < 14; ++i) fields >> skipped;  // state .. cmajflt
    long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The descriptor numbers a process has open.
std::set<int> open_descriptors(pid_t pid) {
    std::set<int> used;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        used.insert(std::stoi(entry.path().filename().string()));
    return used;
}

// The number the process's next descriptor would get.
int lowest_free_descriptor(pid_t pid) {
    const std::set<int> used = open_descriptors(pid);
    int free = 0;
    while (used.count(free)) ++free;
    return free;
}

// The descriptors of a process once they stay the same for a moment (a connection
// whose answer was read may still be closing).
std::set<int> settled_descriptors(pid_t pid) {
    std::set<int> last = open_descriptors(pid);
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::set<int> now = open_descriptors(pid);
        if (now == last) break;
        last = std::move(now);
    }
    return last;
}

// Waits up to the deadline for `condition`.
template <typename Condition>
bool eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEADLINE_MS);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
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
    // This user's request first: the other user's is then looked up like any later one.
    EXPECT_EQ(get(s.port, "/health").status, 200);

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

TEST(ServiceRobustness, AnExistingAccountFolderIsMadePrivateOrRefused) {
    for (const mode_t mode : {0755, 0777, 0750}) {
        SCOPED_TRACE(mode);
        Started s;
        const fs::path account = s.tmp.path() / "data" / "account";
        fs::create_directories(account);
        ASSERT_EQ(::chmod(account.c_str(), mode), 0);
        Process service(s.install.exe("quiltarium-service"),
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
    Process service(s.install.exe("quiltarium-service"),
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
    // A window of requests in flight, each ended by the client; the service closes
    // each once it has read what came. A service stuck on its reports must fail
    // the checks that follow, not hang this loop: every wait is bounded.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::deque<Socket> in_flight;
    for (int i = 0; i < count && std::chrono::steady_clock::now() < give_up; ++i) {
        if (in_flight.size() >= 128) {
            in_flight.front().wait_readable(2000);
            in_flight.pop_front();
        }
        Socket socket = Socket::try_connect(port);
        if (!socket.valid()) continue;
        socket.send_all(cut);
        socket.shutdown_send();
        in_flight.push_back(std::move(socket));
    }
    for (Socket& socket : in_flight)
        if (std::chrono::steady_clock::now() < give_up) socket.wait_readable(2000);
}

}  // namespace

TEST(ServiceRobustness, StandardErrorThatNobodyReadsNeitherStallsServingNorTheStop) {
    Started s;
    Process service(s.install.exe("quiltarium-service"),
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
    Process next(s.install.exe("quiltarium-service"), {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    EXPECT_EQ(next.read_line(), "READY") << next.stderr_text();
    next.close_stdin();
    EXPECT_EQ(next.exit_code(), 0);
}

TEST(ServiceRobustness, ReportsLeftOutAreCountedOnceStandardErrorDrains) {
    Started s;
    Process service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    // About twice what the pipe and the queue hold together.
    send_cut_requests(s.port, 3000);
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
        Process service(s.install.exe("quiltarium-service"),
                      {(s.tmp.path() / "data").string(), std::to_string(s.port)});
        if (c.start == Start::ready) {
            ASSERT_EQ(service.read_line(), "READY") << service.stderr_text();
            EXPECT_EQ(get(s.port, "/health").status, 200);
            EXPECT_LT(peak_resident_kb(static_cast<pid_t>(service.id())), 100 * 1024);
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
    Process service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    // The largest admitted body that is cheapest to send and dearest to parse.
    std::string zeros = "[0";
    while (zeros.size() + 3 < 11'999'999) zeros += ",0";
    zeros += "]";
    std::vector<std::future<HttpAnswer>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return post(s.port, "/free/status", zeros); }));
    int refused_as_too_large = 0;
    for (auto& answer : answers) {
        const HttpAnswer a = answer.get();
        EXPECT_EQ(a.status, 400) << a.body.substr(0, 200);
        if (a.body == R"({"error": "Request too large"})") ++refused_as_too_large;
    }
    EXPECT_GT(refused_as_too_large, 0) << "the parse budget was never reached";
    EXPECT_EQ(get(s.port, "/health").status, 200);
    // Bodies (256 MiB) and their parses (256 MiB) each have a budget; without the
    // second, eight such bodies took about 2 GB.
    const long peak = peak_resident_kb(static_cast<pid_t>(service.id()));
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 640 * 1024) << "kB at the peak";
    service.close_stdin();
    EXPECT_EQ(service.exit_code(), 0);
}

// With every descriptor taken, new connections cannot be accepted: the loopback
// API and the callback server of a Google sign-in must then wait for descriptors to
// come back instead of retrying in a busy loop, and serve every waiting request
// once they do.
TEST(ServiceRobustness, FullDescriptorTableIsWaitedOutNotSpunOn) {
    raise_open_file_limit();
    Started s;
    Process service(s.install.exe("quiltarium-service"),
                  {(s.tmp.path() / "data").string(), std::to_string(s.port)});
    ASSERT_EQ(service.read_line(), "READY");
    const auto pid = static_cast<pid_t>(service.id());

    // A Google sign-in attempt, whose callback server serves on a thread of its own.
    const HttpAnswer login = post(s.port, "/login", "{}");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string marker = "redirect_to=http%3A%2F%2F127.0.0.1%3A";
    const std::size_t at = login.body.find(marker);
    ASSERT_NE(at, std::string::npos) << login.body;
    const std::size_t digits = at + marker.size();
    const auto callback_port = static_cast<std::uint16_t>(
        std::stoi(login.body.substr(digits, login.body.find('%', digits) - digits)));
    const std::string callback_request =
        "GET /favicon.ico HTTP/1.0\r\nHost: " + host_of(callback_port) + "\r\n\r\n";

    // Connections that each hold a descriptor of the service while it waits for
    // their request header; then the limit is lowered to what the service holds.
    const std::size_t before = settled_descriptors(pid).size();
    std::vector<Socket> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(Socket::try_connect(s.port));
        ASSERT_TRUE(held.back().valid());
    }
    ASSERT_TRUE(eventually([&] { return open_descriptors(pid).size() >= before + held.size(); }));
    const std::set<int> used = settled_descriptors(pid);
    int limit = 0;
    while (used.count(limit)) ++limit;
    rlimit lowered{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &lowered), 0);
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

    // Requests that come now find no descriptor to be served with, except by a
    // thread that was already waiting in accept(): it holds one in reserve, and may
    // serve one of them with it (its peer check needs no new descriptor).
    std::vector<Socket> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(Socket::try_connect(s.port));
        ASSERT_TRUE(waiting.back().valid());
        waiting.back().send_all("GET /health HTTP/1.0\r\nHost: " + host_of(s.port) + "\r\n\r\n");
    }
    Socket callback = Socket::try_connect(callback_port);
    ASSERT_TRUE(callback.valid());
    callback.send_all(callback_request);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    const double used_before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = cpu_seconds(pid) - used_before;
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    // A bound for a busy loop (which takes most of a core), not a measurement.
    EXPECT_LT(cpu, 0.2 * waited.count()) << "seconds of CPU in " << waited.count() << " s";
    EXPECT_GE(lowest_free_descriptor(pid), limit) << "a descriptor was free all along";
    // None was closed unanswered; those served meanwhile were answered in full.
    std::vector<bool> answered(waiting.size(), false);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (!waiting[i].wait_readable(0)) continue;
        EXPECT_EQ(parse_answer(waiting[i].read_all()).status, 200);
        answered[i] = true;
    }
    EXPECT_LT(static_cast<std::size_t>(std::count(answered.begin(), answered.end(), true)), waiting.size()) << "served without descriptors";
    EXPECT_FALSE(callback.wait_readable(0)) << "closed or answered";

    // Descriptors come back: every waiting request is answered, and new ones too.
    held.clear();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (!answered[i]) {
            EXPECT_EQ(parse_answer(waiting[i].read_all()).status, 200);
        }
    }
    EXPECT_EQ(parse_answer(callback.read_all()).status, 404);
    EXPECT_EQ(get(s.port, "/health").status, 200);
    EXPECT_EQ(send_request(callback_port, callback_request).status, 404);
}
