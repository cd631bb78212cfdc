// Process on POSIX: fork and exec, with everything the child needs prepared
// before the fork (only async-signal-safe calls after it). Descriptors above the
// three standard streams are closed in the child, so no listening socket of the
// test leaks into it.
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quiltarium::test_support {

struct Process::Native {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    std::string out_buffer;
    std::string err_buffer;
    bool err_read = false;
    bool exited = false;
    int status = 0;  // the wait status; -1 when killed at the deadline
};

namespace {

// Waits until `fd` is readable (or at its end); false when the time runs out.
bool wait_readable(int fd, int timeout_ms) {
    // The deadline is fixed once and the remaining time is recomputed on each pass, so retries
    // after EINTR do not stretch the total wait. A deadline that has already passed becomes a zero
    // timeout, which is a single check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        // A pipe whose writers have all closed reports POLLHUP, so this also returns true at the
        // end, and the following read then gets 0.
        return ready > 0;
    }
}

// Reads everything from fd until its end, a read error, or DEADLINE_MS with no new bytes. An fd of
// -1 (a stream that was not piped) gives an empty string.
std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    while (fd >= 0 && wait_readable(fd, DEADLINE_MS)) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

// Closes at most once: fd becomes -1, so a second call, or the destructor after close_stdin, does
// nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Process::Process(const std::filesystem::path& exe, const std::vector<std::string>& args, ProcessOptions options)
    : native_(std::make_unique<Native>()) {
    // argv points into the strings of all, and nothing is added to all after the pointers are
    // taken, so they stay valid until execv. The first entry is the full path because execv does
    // not search PATH.
    std::vector<std::string> all = {exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Made before the fork, because the child only makes async-signal-safe calls and must not
    // allocate.
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // O_CLOEXEC keeps every pipe end out of other children started meanwhile; dup2 in the child
    // clears the flag on the copies placed at 0, 1 and 2. When one pipe fails, the later ones are
    // never made, and the cleanup closes only the ends that exist.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || (!options.stderr_to_parent && ::pipe2(err, O_CLOEXEC))) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    // O_NONBLOCK belongs to the open file description, which the child's standard input shares
    // after dup2.
    if (options.nonblocking_stdin) ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
    const int null_fd = options.stdin_pipe ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Taken before the fork so the child can tell whether its parent ended before PR_SET_PDEATHSIG
    // took effect. In that case no signal would ever come, so the child exits at once.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (options.end_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
        }
        ::dup2(options.stdin_pipe ? in[0] : null_fd, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        if (!options.stderr_to_parent) ::dup2(err[1], STDERR_FILENO);
        // Exit status 127 from a failed chdir or execv shows up as exit_code() == 127.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Saved now, before the close calls below can change errno.
    const int fork_error = errno;
    // The parent drops the child's ends so that a read on stdout_fd reaches its end once the child
    // closes its copy. err[1] is -1 when standard error is not piped.
    if (null_fd >= 0) ::close(null_fd);
    ::close(in[0]);
    ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    native_->stdin_fd = in[1];
    native_->stdout_fd = out[0];
    native_->stderr_fd = err[0];
    // Without stdin_pipe the write end was still created; closing it leaves stdin_fd at -1, so
    // write_stdin then fails and throws.
    if (!options.stdin_pipe) close_fd(native_->stdin_fd);
    if (pid < 0) {
        close_fd(native_->stdin_fd);
        close_fd(native_->stdout_fd);
        close_fd(native_->stderr_fd);
        throw std::runtime_error("cannot start " + exe.string() + ": " + std::strerror(fork_error));
    }
    native_->pid = pid;
}

Process::~Process() {
    // The child is killed and reaped so no zombie outlives the Process; wait() marks it exited.
    if (native_->pid > 0 && !native_->exited) {
        ::kill(native_->pid, SIGKILL);
        wait();
    }
    close_fd(native_->stdin_fd);
    close_fd(native_->stdout_fd);
    close_fd(native_->stderr_fd);
}

// Bytes after the first line feed stay in out_buffer for the next call. With output "A\nB", the
// first call returns "A"; if the child then ends, the next call returns nullopt while "B" remains
// for rest_of_stdout(). The timeout covers the whole call, not each read.
std::optional<std::string> Process::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (const auto at = native_->out_buffer.find('\n'); at != std::string::npos) {
            std::string line = native_->out_buffer.substr(0, at);
            native_->out_buffer.erase(0, at + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(native_->stdout_fd, static_cast<int>(left.count()))) return std::nullopt;
        char chunk[512];
        const ssize_t got = ::read(native_->stdout_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        native_->out_buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string Process::rest_of_stdout() {
    // Bytes already buffered by read_line come first. The moved-from buffer is cleared because its
    // contents after the move are unspecified.
    std::string rest = std::move(native_->out_buffer) + drain(native_->stdout_fd);
    native_->out_buffer.clear();
    return rest;
}

std::string Process::stderr_text() {
    // Only the first call reads; later calls return the kept text. Whatever read_stderr_until
    // already read stays at the front of err_buffer.
    if (!native_->err_read) {
        native_->err_buffer += drain(native_->stderr_fd);
        native_->err_read = true;
    }
    return native_->err_buffer;
}

std::string Process::read_stderr_until(std::string_view text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Nothing is removed from err_buffer, so the search covers all of standard error read so far,
    // and stderr_text() later appends the rest.
    while (!native_->err_read && native_->err_buffer.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(native_->stderr_fd, static_cast<int>(left.count()))) break;
        char chunk[4096];
        const ssize_t got = ::read(native_->stderr_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        native_->err_buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return native_->err_buffer;
}

void Process::write_stdin(std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes, so the loop sends the remainder. A closed
        // stdin_fd (-1) makes write fail, which throws.
        const ssize_t n = ::write(native_->stdin_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot write to the child's standard input");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Process::close_stdin() { close_fd(native_->stdin_fd); }

void Process::terminate() {
    // Skipped once the child was reaped, because its pid may by then belong to another process.
    if (native_->pid > 0 && !native_->exited) ::kill(native_->pid, SIGTERM);
}

void Process::kill() {
    if (native_->pid > 0 && !native_->exited) ::kill(native_->pid, SIGKILL);
}

// The child is waited for at most once and the result is kept. waitpid is polled every 2 ms
// instead of blocking, so the wait can stop at DEADLINE_MS; the child is then killed and reaped,
// and status is set to -1. A waitpid failure other than EINTR also yields -1.
int Process::exit_code() {
    Native& n = *native_;
    if (!n.exited) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEADLINE_MS);
        for (;;) {
            const pid_t done = ::waitpid(n.pid, &n.status, WNOHANG);
            if (done == n.pid) break;
            if (done < 0 && errno != EINTR) {
                n.status = -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(n.pid, SIGKILL);
                ::waitpid(n.pid, &n.status, 0);
                n.status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        n.exited = true;
    }
    // Only a normal exit yields a code: exit(3) gives 3, while a child ended by a signal
    // (WIFEXITED false) or one marked -1 gives -1.
    return n.status >= 0 && WIFEXITED(n.status) ? WEXITSTATUS(n.status) : -1;
}

bool Process::ended() {
    Native& n = *native_;
    // WNOHANG returns at once; a reaped child leaves its status in n.status for exit_code().
    if (!n.exited && ::waitpid(n.pid, &n.status, WNOHANG) == n.pid) n.exited = true;
    return n.exited;
}

std::int64_t Process::id() const { return native_->pid; }

}  // namespace quiltarium::test_support
