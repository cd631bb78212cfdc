// quiltarium-desktop [--no-browser] [DATA_FOLDER [PORT]]: the desktop host on
// Linux. Starts the service process beside this program with pipes on its
// standard input, output and error, waits for READY and prints the page address.
// With a display it shows the organizer in a window of its own (window_gtk.cpp)
// until the window is closed; without one it opens the address in the default
// browser. With --no-browser it only prints the address. Without a window it
// keeps the service running until this program is interrupted (SIGINT, SIGTERM)
// or its own standard input ends. Then it closes the service's standard input
// and waits for the service to stop.
//
// The data folder defaults to $XDG_DATA_HOME/quiltarium (~/.local/share/quiltarium).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/browser.hpp"
#include "common/report.hpp"
#include "host/desktop.hpp"

extern char** environ;

namespace {

using quiltarium::desktop::WindowEnd;

// Written to by the SIGINT and SIGTERM handler; read by the wait.
int stop_pipe[2] = {-1, -1};

void stop_requested(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &byte, 1);
}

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

// $XDG_DATA_HOME/quiltarium, or ~/.local/share/quiltarium.
std::string default_data_folder() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && data_home[0] == '/') {
        return (std::filesystem::path(data_home) / "quiltarium").string();
    }
    const char* home = std::getenv("HOME");
    std::string folder = home != nullptr && home[0] == '/' ? home : "";
    if (folder.empty()) {
        if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
            folder = user->pw_dir;
        }
    }
    if (folder.empty()) {
        return {};
    }
    return (std::filesystem::path(folder) / ".local" / "share" / "quiltarium").string();
}

// The service's standard error, passed on to ours as it comes; the last lines are
// kept, so that a service that ends can be shown with its reason.
class ErrorTail {
public:
    explicit ErrorTail(int fd) : fd_(fd), reader_([this] { run(); }) {}
    ~ErrorTail() { join(); }
    ErrorTail(const ErrorTail&) = delete;
    ErrorTail& operator=(const ErrorTail&) = delete;

    // Waits until the service's standard error has ended.
    void join() {
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    // The last complete lines, without the program name the service puts first.
    std::string reason() {
        std::lock_guard lock(mutex_);
        return quiltarium::desktop::service_reason(tail_);
    }

private:
    void run() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            {
                std::lock_guard lock(mutex_);
                tail_.append(buffer, static_cast<std::size_t>(got));
                if (tail_.size() > 2048) {
                    const std::size_t cut = tail_.find('\n', tail_.size() - 2048);
                    tail_.erase(0, cut == std::string::npos ? tail_.size() - 2048 : cut + 1);
                }
            }
            quiltarium::write_standard_error(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd_);
    }

    int fd_;
    std::mutex mutex_;
    std::string tail_;
    std::thread reader_;
};

// Waits until interrupted, until our standard input ends, or until the service
// ends by itself (its output then reaches its end). True in the last case.
bool wait_without_window(int signals, int service_output) {
    bool watch_stdin = true;
    for (;;) {
        pollfd fds[3] = {{signals, POLLIN, 0}, {service_output, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = ::poll(fds, watch_stdin ? 3 : 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (fds[0].revents != 0) {
            return false;
        }
        if (fds[1].revents != 0) {
            char discard[256];
            if (::read(service_output, discard, sizeof discard) <= 0) {
                return true;
            }
        }
        if (watch_stdin && fds[2].revents != 0) {
            char discard[256];
            const ssize_t got = ::read(STDIN_FILENO, discard, sizeof discard);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                return false;
            }
            if ((fds[2].revents & (POLLERR | POLLNVAL)) != 0) {
                watch_stdin = false;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    quiltarium::set_report_name("quiltarium-desktop");
    std::string error;
    const auto options = quiltarium::desktop::parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        return fail(error);
    }
    std::string data_folder = options->data_folder;
    if (data_folder.empty()) {
        data_folder = default_data_folder();
        if (data_folder.empty()) {
            return fail("no home folder for the data folder; " + std::string(quiltarium::desktop::USAGE));
        }
    }
    const std::string& port = options->port;
    const std::filesystem::path service =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quiltarium-service";
    const bool windowed = !options->no_browser && quiltarium::desktop::window_possible();

    // SIGINT and SIGTERM arrive through a pipe, so that they end the wait in an
    // orderly way whichever thread takes them. The service runs in its own
    // process group: a terminal's interrupt reaches only this program, which then
    // stops the service by closing its standard input.
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(std::string("signals: ") + std::strerror(errno));
    }
    struct sigaction on_stop {};
    on_stop.sa_handler = stop_requested;
    on_stop.sa_flags = SA_RESTART;
    sigemptyset(&on_stop.sa_mask);
    if (::sigaction(SIGINT, &on_stop, nullptr) != 0 || ::sigaction(SIGTERM, &on_stop, nullptr) != 0) {
        return fail(std::string("signals: ") + std::strerror(errno));
    }
    const int signals = stop_pipe[0];

    int to_child[2];
    int from_child[2];
    int errors_of_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0 ||
        ::pipe2(errors_of_child, O_CLOEXEC) != 0) {
        return fail(std::string("pipes: ") + std::strerror(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors_of_child[1], STDERR_FILENO);
    // Nothing else of ours (the display connection, the signal descriptor) goes along.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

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
        const std::string why = "cannot start " + service.string() + ": " + std::strerror(spawned);
        if (windowed) {
            quiltarium::desktop::show_failure("Quiltarium could not start", why);
        }
        return fail(why);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ::close(errors_of_child[1]);
    ErrorTail errors(errors_of_child[0]);

    // Wait for READY; a service that ends first has reported why on standard error.
    if (!read_ready(from_child[0])) {
        const int status = wait_for(child);
        errors.join();
        if (windowed) {
            const std::string reason = errors.reason();
            quiltarium::desktop::show_failure("Quiltarium could not start",
                                              reason.empty() ? "The service ended before it was ready." : reason);
        }
        fail("the service ended before it was ready");
        return status != 0 ? status : 1;
    }
    const std::string origin = "http://127.0.0.1:" + port;
    const std::string address = origin + "/";
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);

    bool service_ended = false;
    if (windowed) {
        quiltarium::desktop::Service link;
        link.address = address;
        link.origin = origin;
        link.profile = (std::filesystem::path(data_folder) / "window").string();
        link.output = from_child[0];
        link.stop_signals = signals;
        link.stop = [fd = to_child[1]] { ::close(fd); };
        service_ended = quiltarium::desktop::run_window(link) == WindowEnd::service_ended;
        if (!service_ended) {
            // Closed or interrupted: the window has closed the service's input.
            const int status = wait_for(child);
            errors.join();
            return status;
        }
    } else {
        if (!options->no_browser && desktop_session()) {
            quiltarium::platform_open_browser(address);
        }
        service_ended = wait_without_window(signals, from_child[0]);
    }

    // Closing the service's standard input is its stop signal.
    ::close(to_child[1]);
    const int status = wait_for(child);
    errors.join();
    if (service_ended) {
        const std::string reason = errors.reason();
        if (windowed) {
            quiltarium::desktop::show_failure("Quiltarium stopped",
                                              reason.empty() ? "The service ended unexpectedly." : reason);
        }
        if (status != 0) {
            fail("the service ended unexpectedly");
        }
    }
    return status;
}
