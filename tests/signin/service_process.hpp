// The service process for end-to-end tests: a temporary installation root (the
// executable two levels below it, the page file and the release configuration in
// desktop/), the process started with a data folder and a free port, and requests
// over raw loopback sockets with the page's Host and Origin.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "raw_http.hpp"
#include "support.hpp"

// The parent's environment, handed to posix_spawn unchanged so the service runs with the same
// variables as the test.
extern char** environ;

namespace quiltarium::testing {

// A page with both markers of the desktop adaptation and a closing body tag.
inline std::string minimal_page() {
    return "<!doctype html><html><body><script>\nasync function google(){\n"
           "  // Open synchronously in the user's click\n  window.open('about:blank');\n"
           "  if(!body.isConnected||!dialog.open)return;\n}\n</script></body></html>\n";
}

// Binds port 0 on loopback so the kernel picks an unused port, reads the chosen port back with
// getsockname, then closes the socket; the number becomes the service's third argument.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Owns one child process and the parent's ends of its three standard-stream pipes; the destructor
// stops the child if stop() has not already run.
class ServiceProcess {
public:
    ServiceProcess(const std::filesystem::path& root, const std::filesystem::path& data)
        : port_(free_port()) {
        const std::filesystem::path exe = root / "bin" / "x" / "quiltarium-service";
        // The pipes are close-on-exec, but dup2 clears that flag on descriptors 0, 1 and 2, so the
        // child keeps only its standard streams and none of the other pipe ends.
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string program = exe.string(), folder = data.string(), port = std::to_string(port_);
        // Arguments in the order the service is given them: its own path, the data folder, then
        // the port.
        char* argv[] = {program.data(), folder.data(), port.data(), nullptr};
        const int spawned = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends are already closed here, so closing stdin_ later gives the child end of
        // file, and stderr_ reaches end of file once the child exits.
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start " + exe.string());
        // Reads one byte at a time up to the first newline, so later output stays in the pipe; a
        // timeout or early end of file leaves ready_ false.
        ready_ = read_all(stdout_, "\n") == "READY\n";
    }
    ~ServiceProcess() {
        if (pid_ > 0) {
            stop();
        }
        for (int fd : {stdin_, stdout_, stderr_})
            if (fd >= 0)
                ::close(fd);
    }

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Closes standard input, waits for the exit and answers {exit code, standard error}.
    std::pair<int, std::string> stop() {
        ::close(stdin_);
        // Set to -1 so the destructor does not close it a second time.
        stdin_ = -1;
        // Standard error is drained to end of file before reaping, so a child that writes a lot
        // cannot block on a full pipe while the parent waits.
        const std::string errors = read_all(stderr_, "");
        int status = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 5 ms for up to 30 seconds, then kills the child and waits for it.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        // Only a normal exit yields its code; a child that died from a signal, including the
        // SIGKILL above, answers -1.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors};
    }

    // A connection that cannot be made becomes an empty answer, which split_answer turns into
    // status 0.
    RawAnswer get(const std::string& path) const {
        return split_answer(raw_exchange(port_, get_request(path, host())).value_or(""));
    }
    // Adds an Origin matching the service's own host and a Content-Length counted in bytes of the
    // body.
    RawAnswer post(const std::string& path, const std::string& body) const {
        return split_answer(
            raw_exchange(port_, "POST " + path + " HTTP/1.1\r\nHost: " + host() +
                                    "\r\nOrigin: http://" + host() +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body)
                .value_or(""));
    }

private:
    // Reads until `until` appears (empty: until the end), within a deadline.
    static std::string read_all(int fd, std::string_view until) {
        std::string text;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (until.empty() || text.find(until) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            // poll waits at most one second, so the 30-second deadline is checked at least once a
            // second; a poll error ends the read.
            if (std::chrono::steady_clock::now() > give_up || ::poll(&p, 1, 1000) < 0)
                break;
            // A poll timeout leaves revents at 0 and the loop tries again.
            if (!(p.revents & (POLLIN | POLLHUP)))
                continue;
            char chunk[4096];
            // Searching for a marker reads single bytes so reading stops right after it; reading
            // to the end uses whole chunks.
            const ssize_t got = ::read(fd, chunk, until.empty() ? sizeof chunk : 1);
            if (got <= 0)
                break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }

    // Initialised first, in the constructor's initializer list, from free_port().
    std::uint16_t port_;
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    bool ready_ = false;
};

// An installation root with the built service, the page and `config`.
inline void install(const std::filesystem::path& root, const std::string& config) {
    // Places the service at root/bin/x, the path the ServiceProcess constructor starts;
    // overwriting lets a root be installed again.
    std::filesystem::create_directories(root / "bin" / "x");
    std::filesystem::create_directories(root / "desktop");
    std::filesystem::copy_file(std::filesystem::path(QUILTARIUM_BINARY_DIR) / "quiltarium-service",
                               root / "bin" / "x" / "quiltarium-service",
                               std::filesystem::copy_options::overwrite_existing);
    write_text(root / "desktop" / "Quiltarium.html", minimal_page());
    write_text(root / "desktop" / "config.json", config);
}

}  // namespace quiltarium::testing
