// The one way tests start an executable of this project (the service process, the
// standalone bridge, the desktop host, the rotation service, the stand-in, and the
// Windows executables under Wine): a child process with pipes on its standard
// streams, read with deadlines so that a hang fails the test instead of stalling
// the run. process_posix.cpp starts it with fork and exec, process_win.cpp with
// CreateProcessW; nothing of the test process is inherited but the three streams.
//
//   Process service(install.exe("quiltarium-service"), {data, "4272"});
//   ASSERT_EQ(service.read_line(), "READY");
//   service.close_stdin();
//   EXPECT_EQ(service.exit_code(), 0);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiltarium::test_support {

// Every wait on a child ends after this long (a bound for hangs, not a measurement).
inline constexpr int DEADLINE_MS = 30'000;

struct ProcessOptions {
    bool stdin_pipe = true;          // false: standard input is the null device, at its end from the start
    bool nonblocking_stdin = false;  // the child's end of the stdin pipe is non-blocking (POSIX only)
    std::optional<std::filesystem::path> cwd{};  // the child's working folder; default: the test's
    bool stderr_to_parent = false;   // standard error goes to the test's own instead of a pipe
    bool end_with_parent = false;    // killed when the thread that started it ends (Linux only)
};

class Process {
public:
    // Starts `exe` with `args` (UTF-8); throws std::runtime_error when it cannot start.
    Process(const std::filesystem::path& exe, const std::vector<std::string>& args, ProcessOptions options = {});
    // Kills the child if it still runs, and waits for it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The next line of standard output without its line feed, or nullopt when the
    // output ends (or the deadline passes) first.
    std::optional<std::string> read_line(int timeout_ms = DEADLINE_MS);
    // Everything left on standard output, up to its end.
    std::string rest_of_stdout();
    // Everything on standard error up to its end (call once the child has ended or
    // closed its standard error); read once and kept.
    std::string stderr_text();
    // Reads standard error while the child runs, until `text` has appeared or the
    // deadline passes; returns all read so far (kept for stderr_text()).
    std::string read_stderr_until(std::string_view text, int timeout_ms = DEADLINE_MS);

    void write_stdin(std::string_view bytes);
    void close_stdin();

    // Asks the child to end: SIGTERM on POSIX; Windows has no such request for a
    // console program started this way, so there it ends the child at once.
    void terminate();
    // Ends the child at once (SIGKILL, TerminateProcess).
    void kill();

    // The exit code after the child ended by itself, or -1 (killed, or still
    // running at the deadline, when it is killed).
    int exit_code();
    // Waits for the end (killing the child at the deadline).
    void wait() { exit_code(); }
    // Whether the child has ended, without waiting.
    bool ended();
    // The process id.
    std::int64_t id() const;

    struct Native;  // the platform's handles and buffers

private:
    std::unique_ptr<Native> native_;
};

}  // namespace quiltarium::test_support
