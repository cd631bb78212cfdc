// quiltarium-desktop [--no-browser] DATA_FOLDER [PORT]: the minimal desktop host.
// Starts the service process beside this program with pipes on its standard input
// and output, waits for READY, prints the page address and opens it in the user's
// default browser when there is one (not with --no-browser), and keeps the
// service's standard input open until this program is interrupted (SIGINT,
// SIGTERM) or its own standard input ends; then closes the pipe and waits for the
// service.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/browser.hpp"
#include "common/report.hpp"

extern char** environ;

namespace {

int fail(const std::string& message) {
    quiltarium::report(message);
    quiltarium::flush_reports(std::chrono::seconds(2));
    return 1;
}

// The exit status to pass on for a child's wait status.
int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return 1;
}

int wait_for(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    return exit_status(status);
}

// Reads the child's standard output up to and including the line "READY".
// False when the output ends first.
bool read_ready(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line == "READY") {
            return true;
        }
        line.clear();
    }
}

// True when there is a desktop session whose browser can show the page.
bool desktop_session() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace

int main(int argc, char** argv) {
    quiltarium::set_report_name("quiltarium-desktop");
    std::vector<std::string> positional;
    bool browser = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-browser") {
            browser = false;
        } else if (arg.starts_with("--")) {
            return fail("unknown option " + arg + "; usage: quiltarium-desktop [--no-browser] DATA_FOLDER [PORT]");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty() || positional.size() > 2) {
        return fail("usage: quiltarium-desktop [--no-browser] DATA_FOLDER [PORT]");
    }
    const std::string data_folder = positional[0];
    const std::string port = positional.size() >= 2 ? positional[1] : "4272";
    const std::filesystem::path service =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quiltarium-service";

    // SIGINT and SIGTERM arrive through a descriptor, so that they end the wait
    // below in an orderly way. The service runs in its own process group with no
    // signal blocked: a terminal's interrupt reaches only this program, which then
    // stops the service by closing its standard input.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        return fail(std::string("signals: ") + std::strerror(errno));
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signals < 0) {
        return fail(std::string("signals: ") + std::strerror(errno));
    }

    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        return fail(std::string("pipes: ") + std::strerror(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> args = {service.string(), data_folder, port};
    std::vector<char*> child_argv;
    for (std::string& a : args) {
        child_argv.push_back(a.data());
    }
    child_argv.push_back(nullptr);

    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, service.c_str(), &actions, &attributes,
                                      child_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return fail("cannot start " + service.string() + ": " + std::strerror(spawned));
    }
    ::close(to_child[0]);
    ::close(from_child[1]);

    // Wait for READY; a service that ends first has reported why on standard error.
    if (!read_ready(from_child[0])) {
        const int status = wait_for(child);
        fail("the service ended before it was ready");
        return status != 0 ? status : 1;
    }
    const std::string address = "http://127.0.0.1:" + port + "/";
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
    if (browser && desktop_session()) {
        quiltarium::platform_open_browser(address);
    }

    // Run until interrupted, until our standard input ends, or until the service
    // ends by itself (its output then reaches its end).
    bool service_ended = false;
    bool watch_stdin = true;
    for (;;) {
        pollfd fds[3] = {{signals, POLLIN, 0}, {from_child[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = ::poll(fds, watch_stdin ? 3 : 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents != 0) {
            char discard[256];
            if (::read(from_child[0], discard, sizeof discard) <= 0) {
                service_ended = true;
                break;
            }
        }
        if (watch_stdin && fds[2].revents != 0) {
            char discard[256];
            const ssize_t got = ::read(STDIN_FILENO, discard, sizeof discard);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                break;
            }
            if ((fds[2].revents & (POLLERR | POLLNVAL)) != 0) {
                watch_stdin = false;
            }
        }
    }

    // Closing the service's standard input is its stop signal.
    ::close(to_child[1]);
    const int status = wait_for(child);
    if (service_ended && status != 0) {
        fail("the service ended unexpectedly");
    }
    return status;
}
