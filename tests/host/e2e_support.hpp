// Helpers for end-to-end tests that run the real executables: temporary
// installation roots, child processes with pipes, free loopback ports, and a raw
// HTTP client over plain sockets. Every wait has a generous deadline so that a
// hang fails the test instead of stalling the run; nothing asserts a duration.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

inline constexpr int DEADLINE_MS = 30'000;

inline void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device device;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate =
                fs::temp_directory_path() / ("quiltarium-e2e-" + std::to_string(device()));
            if (fs::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("no temporary folder");
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A page that carries what the adaptation needs: both markers inside one async
// function, and a closing body tag.
inline std::string fixture_page() {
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

#ifdef QUILTARIUM_TEST_SUPABASE_URL
// A release configuration that the build under test accepts; its publishable key is
// the build's prefix followed by `key_suffix`.
inline std::string valid_config(const std::string& key_suffix = "test-key_1") {
    return std::string("{\"supabaseUrl\": \"") + QUILTARIUM_TEST_SUPABASE_URL +
           "\", \"websiteUrl\": \"" + QUILTARIUM_TEST_WEBSITE_URL +
           "\", \"paddleEnvironment\": \"production\", \"googleEnabled\": true, "
           "\"applicationCheckoutEnabled\": true, \"publishableKey\": \"" +
           QUILTARIUM_TEST_PUBLISHABLE_KEY_PREFIX + key_suffix + "\", \"paddleClientToken\": \"" +
           QUILTARIUM_TEST_PADDLE_TOKEN_PREFIX + "abc123\"}";
}

// An installation root laid out like an installed package: the executables in
// <root>/bin/x/ (the root is two levels above their folder), the page file and the
// release configuration in <root>/desktop/.
class Installation {
public:
    explicit Installation(const fs::path& root, const std::string& page = fixture_page(),
                          const std::optional<std::string>& config = valid_config())
        : root_(root) {
        fs::create_directories(bin());
        for (const char* name : {"quiltarium-service", "quiltarium-bridge", "quiltarium-desktop"}) {
            const fs::path built = fs::path(QUILTARIUM_BINARY_DIR) / name;
            if (fs::exists(built)) {
                fs::copy_file(built, bin() / name, fs::copy_options::overwrite_existing);
            }
        }
        write_text(root_ / "desktop" / "Quiltarium.html", page);
        if (config) {
            write_text(root_ / "desktop" / "config.json", *config);
        }
    }
    fs::path bin() const { return root_ / "bin" / "x"; }
    fs::path exe(const std::string& name) const { return bin() / name; }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

#endif  // QUILTARIUM_TEST_SUPABASE_URL

inline bool wait_readable(int fd, int timeout_ms = DEADLINE_MS) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

struct ChildOptions {
    bool stdin_pipe = true;  // false: standard input is /dev/null
    bool nonblocking_stdin = false;  // the child's end of the stdin pipe is O_NONBLOCK
    std::optional<fs::path> cwd;
};

// A child process with pipes on its standard streams.
class Child {
public:
    Child(const fs::path& exe, const std::vector<std::string>& args, ChildOptions options = ChildOptions()) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
            throw std::runtime_error("pipe");
        }
        if (options.nonblocking_stdin) {
            ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.stdin_pipe) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (options.cwd) {
            posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
        }
        std::vector<std::string> all = {exe.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (spawned != 0) {
            throw std::runtime_error("cannot start " + exe.string() + ": " + std::strerror(spawned));
        }
        stdin_ = in[1];
        if (!options.stdin_pipe) {
            ::close(stdin_);
            stdin_ = -1;
        }
        stdout_ = out[0];
        stderr_ = err[0];
    }

    ~Child() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        for (int fd : {stdin_, stdout_, stderr_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of standard output without its line end, or nullopt when the
    // output ends (or the deadline passes) first.
    std::optional<std::string> read_line() {
        for (;;) {
            if (const auto at = out_buffer_.find('\n'); at != std::string::npos) {
                std::string line = out_buffer_.substr(0, at);
                out_buffer_.erase(0, at + 1);
                return line;
            }
            if (!wait_readable(stdout_)) {
                return std::nullopt;
            }
            char chunk[512];
            const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            out_buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Everything left on standard output, up to its end.
    std::string rest_of_stdout() { return out_buffer_ + drain(stdout_); }
    // Everything on standard error, up to its end (call once the child has ended
    // or its standard error is closed).
    std::string stderr_text() {
        if (!stderr_read_) {
            stderr_buffer_ += drain(stderr_);
            stderr_read_ = true;
        }
        return stderr_buffer_;
    }

    // Reads standard error while the child runs, until `text` has appeared or the
    // deadline passes; returns what was read (also kept for stderr_text()).
    std::string read_stderr_until(std::string_view text, int timeout_ms = DEADLINE_MS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (stderr_buffer_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait_readable(stderr_, static_cast<int>(left.count()))) break;
            char chunk[4096];
            const ssize_t got = ::read(stderr_, chunk, sizeof chunk);
            if (got <= 0) break;
            stderr_buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        return stderr_buffer_;
    }

    void write_stdin(std::string_view bytes) {
        if (::write(stdin_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("write to child");
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }
    void signal(int number) { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // The wait status; kills the child when it has not ended by the deadline.
    int wait() {
        if (exited_) {
            return status_;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEADLINE_MS);
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
            if (done == pid_) {
                break;
            }
            if (done < 0 && errno != EINTR) {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                status_ = -1;
                break;
            }
            ::usleep(2000);
        }
        exited_ = true;
        return status_;
    }
    // The exit code after an orderly exit, or -1.
    int exit_code() {
        const int status = wait();
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static std::string drain(int fd) {
        std::string text;
        char chunk[4096];
        while (wait_readable(fd)) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string out_buffer_;
    std::string stderr_buffer_;
    bool stderr_read_ = false;
    bool exited_ = false;
    int status_ = 0;
};

// ---- Sockets ------------------------------------------------------------------

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A connected socket, or an empty one when the connection is refused.
inline Socket connect_to(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return Socket();
    }
    return s;
}

// A socket listening on 127.0.0.1:port (port 0: any free port), or empty.
inline Socket listen_on(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.fd(), 16) != 0) {
        return Socket();
    }
    return s;
}

inline std::uint16_t port_of(const Socket& s) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A port that was free a moment ago.
inline std::uint16_t free_port() { return port_of(listen_on(0)); }

inline bool port_free(std::uint16_t port) { return listen_on(port).fd() >= 0; }

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            return;  // the server may close early; the answer tells the rest
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

inline std::string read_to_end(int fd) {
    std::string text;
    char chunk[8192];
    while (wait_readable(fd)) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

struct Answer {
    std::string raw;
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                return v;
            }
        }
        return std::nullopt;
    }
};

inline Answer parse_answer(std::string raw) {
    Answer answer;
    answer.raw = std::move(raw);
    const std::size_t head_end = answer.raw.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return answer;
    }
    answer.body = answer.raw.substr(head_end + 4);
    std::string_view head(answer.raw.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    answer.status_line = std::string(head.substr(0, line_end));
    if (answer.status_line.size() >= 12) {
        answer.status = std::stoi(answer.status_line.substr(9, 3));
    }
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
    }
    return answer;
}

// Sends `request` as it is and reads the answer up to the connection's end.
// With `half_close`, the sending side is shut down after the request.
inline Answer send_request(std::uint16_t port, std::string_view request, bool half_close = false) {
    Socket s = connect_to(port);
    if (s.fd() < 0) {
        return Answer{};
    }
    send_all(s.fd(), request);
    if (half_close) {
        ::shutdown(s.fd(), SHUT_WR);
    }
    return parse_answer(read_to_end(s.fd()));
}

inline std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline Answer get(std::uint16_t port, std::string_view path) {
    return send_request(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host_of(port) +
                              "\r\nConnection: close\r\n\r\n");
}

inline std::string post_request(std::uint16_t port, std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host_of(port) +
           "\r\nOrigin: http://" + host_of(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

inline Answer post(std::uint16_t port, std::string_view path, std::string_view body) {
    return send_request(port, post_request(port, path, body));
}

inline void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

#ifdef QUILTARIUM_TEST_SUPABASE_URL
// A running service process on a free port, stopped at the end by closing its
// standard input.
class Service {
public:
    Service(const Installation& installation, const fs::path& data, std::uint16_t port)
        : port_(port),
          child_(installation.exe("quiltarium-service"), {data.string(), std::to_string(port)}) {
        ready_ = child_.read_line() == std::optional<std::string>("READY");
    }
    ~Service() {
        child_.close_stdin();
        child_.wait();
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    Child& child() { return child_; }

private:
    std::uint16_t port_;
    Child child_;
    bool ready_ = false;
};

#endif  // QUILTARIUM_TEST_SUPABASE_URL

}  // namespace e2e
