// Process on Windows: CreateProcessW with pipes on the three standard streams.
// A reader thread per output pipe keeps the child from blocking on a full pipe
// and lets reads wait with a deadline. Inheritable handles exist only while one
// child is being created (under a lock), so no child holds another's pipe.
#include "tests/support/process.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quiltarium::test_support {

namespace {

// One output pipe read to its end on a thread of its own.
class PipeReader {
public:
    // thread_ is declared last, so mutex_, buffer_ and ended_ are constructed before the thread
    // starts run(). Declaring it earlier would let run() use members that are not yet constructed.
    explicit PipeReader(HANDLE pipe) : pipe_(pipe), thread_([this] { run(); }) {}
    ~PipeReader() {
        // The child has ended (or been killed) by now and its end of the pipe is
        // closed, so the read on the thread returns.
        thread_.join();
        ::CloseHandle(pipe_);
    }

    // Waits until `ready(buffer)` holds, the pipe ends, or the deadline passes;
    // returns what `take(buffer, ended)` makes of it.
    template <typename Ready, typename Take>
    auto wait(int timeout_ms, Ready ready, Take take) {
        // wait_for returns when the predicate holds or the timeout passes. take runs under the
        // lock either way, so it may change buffer_ and decides what a timeout yields.
        std::unique_lock hold(mutex_);
        changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return ended_ || ready(buffer_); });
        return take(buffer_, ended_);
    }

private:
    void run() {
        char chunk[4096];
        for (;;) {
            DWORD got = 0;
            // ReadFile fails (broken pipe) or reads 0 once every write handle of the pipe is
            // closed, which ends the loop. The lock is held only while appending, not while
            // ReadFile blocks.
            if (!::ReadFile(pipe_, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
            std::lock_guard hold(mutex_);
            buffer_.append(chunk, got);
            changed_.notify_all();
        }
        std::lock_guard hold(mutex_);
        // Set under the lock and notified, so a waiter wakes even when no more bytes arrived.
        ended_ = true;
        changed_.notify_all();
    }

    HANDLE pipe_;
    std::mutex mutex_;  // guards buffer_ and ended_
    std::condition_variable changed_;
    std::string buffer_;
    bool ended_ = false;
    std::thread thread_;
};

std::wstring wide(std::string_view text) {
    // Empty input returns early, because a size of 0 from the first call would be taken for a
    // failure.
    if (text.empty()) return {};
    // The first call only asks for the length in UTF-16 units. MB_ERR_INVALID_CHARS makes invalid
    // UTF-8 return 0 instead of producing substitute characters.
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw std::runtime_error("argument is not UTF-8");
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// One argument quoted so that CommandLineToArgvW (and the C runtime) read it back
// as it is: backslashes double only before a quote.
std::wstring quoted(const std::wstring& argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    // Backslashes are counted, not written, until the next character shows how to write them.
    // Before a quote they double and one more escapes the quote; elsewhere they stay as they are.
    // Example: a, backslash, quote, b becomes "a\\\"b".
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// One lock shared by every Process in the test process; a function-local static is constructed on
// first use without a race.
std::mutex& inheritance_lock() {
    static std::mutex lock;
    return lock;
}

void close_handle(HANDLE& handle) {
    if (handle) ::CloseHandle(handle);
    handle = nullptr;
}

}  // namespace

// killed records a kill(), so exit_code reports -1 instead of the 99 passed to TerminateProcess.
// code is meaningful once exited is true.
struct Process::Native {
    HANDLE process = nullptr;
    DWORD id = 0;
    HANDLE stdin_write = nullptr;
    std::unique_ptr<PipeReader> out;
    std::unique_ptr<PipeReader> err;
    std::string err_text;
    bool err_read = false;
    bool exited = false;
    bool killed = false;  // ended by us: no exit code of its own
    int code = -1;
};

Process::Process(const std::filesystem::path& exe, const std::vector<std::string>& args, ProcessOptions options)
    : native_(std::make_unique<Native>()) {
    // A path as the build names it ("/work/build/x.exe" under Wine) becomes a full
    // Windows path with backslashes, which CreateProcessW reads without surprises.
    const std::filesystem::path program = std::filesystem::absolute(exe).make_preferred();
    // The first token of the command line is the quoted program path, which the child reads as its
    // argv[0].
    std::wstring command = quoted(program.wstring());
    for (const std::string& argument : args) command += L" " + quoted(wide(argument));
    const std::wstring cwd = options.cwd ? std::filesystem::absolute(*options.cwd).make_preferred().wstring() : std::wstring();

    HANDLE stdin_read = nullptr, stdout_read = nullptr, stdout_write = nullptr;
    HANDLE stderr_read = nullptr, stderr_write = nullptr;
    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    DWORD error = 0;
    {
        // With bInheritHandles TRUE, a child inherits every inheritable handle of the process. So
        // the inheritable child ends exist only inside this lock and are closed before it is
        // released.
        std::lock_guard hold(inheritance_lock());
        // CreatePipe makes both ends inheritable from these attributes; SetHandleInformation then
        // removes the flag from the end the test keeps.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (options.stdin_pipe) {
            ::CreatePipe(&stdin_read, &native_->stdin_write, &inherit, 0);
            ::SetHandleInformation(native_->stdin_write, HANDLE_FLAG_INHERIT, 0);
        } else {
            stdin_read = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        ::CreatePipe(&stdout_read, &stdout_write, &inherit, 0);
        ::SetHandleInformation(stdout_read, HANDLE_FLAG_INHERIT, 0);
        if (!options.stderr_to_parent) {
            ::CreatePipe(&stderr_read, &stderr_write, &inherit, 0);
            ::SetHandleInformation(stderr_read, HANDLE_FLAG_INHERIT, 0);
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = stdin_read;
        startup.hStdOutput = stdout_write;
        startup.hStdError = options.stderr_to_parent ? ::GetStdHandle(STD_ERROR_HANDLE) : stderr_write;
        started = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   cwd.empty() ? nullptr : cwd.c_str(), &startup, &info);
        // Read at once, before CloseHandle can change the last error.
        error = ::GetLastError();
        // The test's copies of the child's ends are closed so the pipes end when the child closes
        // its own, letting the reader threads finish.
        close_handle(stdin_read);
        close_handle(stdout_write);
        close_handle(stderr_write);
    }
    // If CreateProcessW failed, the write ends are already closed, so these readers end at once
    // and are joined when the throw below destroys native_.
    native_->out = std::make_unique<PipeReader>(stdout_read);
    if (stderr_read) native_->err = std::make_unique<PipeReader>(stderr_read);
    if (!started) {
        close_handle(native_->stdin_write);
        throw std::runtime_error("cannot start " + exe.string() + " (error " + std::to_string(error) + ")");
    }
    native_->process = info.hProcess;
    native_->id = info.dwProcessId;
    ::CloseHandle(info.hThread);
}

Process::~Process() {
    // exit_code, reached through wait(), records the end, so the child is not terminated twice.
    if (native_->process && !native_->exited) {
        ::TerminateProcess(native_->process, 99);
        wait();
    }
    close_handle(native_->stdin_write);
    // The readers are joined only after the child has ended, because each join waits for its pipe
    // to close.
    native_->out.reset();
    native_->err.reset();
    close_handle(native_->process);
}

// On timeout or at the end, a partial line stays in the buffer and the call returns nullopt; the
// end flag is ignored because without a line feed there is no line.
std::optional<std::string> Process::read_line(int timeout_ms) {
    return native_->out->wait(
        timeout_ms, [](const std::string& buffer) { return buffer.find('\n') != std::string::npos; },
        [](std::string& buffer, bool) -> std::optional<std::string> {
            const auto at = buffer.find('\n');
            if (at == std::string::npos) return std::nullopt;
            std::string line = buffer.substr(0, at);
            buffer.erase(0, at + 1);
            return line;
        });
}

std::string Process::rest_of_stdout() {
    // The predicate never holds, so this waits for the end of the pipe or DEADLINE_MS and takes
    // the whole buffer, leaving it empty.
    return native_->out->wait(
        DEADLINE_MS, [](const std::string&) { return false; },
        [](std::string& buffer, bool) { return std::exchange(buffer, std::string()); });
}

std::string Process::stderr_text() {
    // Without a stderr reader (stderr_to_parent) this returns an empty string. Otherwise only the
    // first call reads, and later calls return the kept text.
    if (!native_->err_read && native_->err) {
        native_->err_text = native_->err->wait(
            DEADLINE_MS, [](const std::string&) { return false; },
            [](std::string& buffer, bool) { return std::exchange(buffer, std::string()); });
        native_->err_read = true;
    }
    return native_->err_text;
}

std::string Process::read_stderr_until(std::string_view text, int timeout_ms) {
    // The buffer is copied, not taken, so stderr_text() later still gets everything, including
    // what was returned here.
    if (native_->err_read || !native_->err) return native_->err_text;
    return native_->err->wait(
        timeout_ms, [&](const std::string& buffer) { return buffer.find(text) != std::string::npos; },
        [](std::string& buffer, bool) { return buffer; });
}

void Process::write_stdin(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        // stdin_write is null after close_stdin() or without stdin_pipe, and writing then throws.
        if (!native_->stdin_write ||
            !::WriteFile(native_->stdin_write, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written == 0) {
            throw std::runtime_error("cannot write to the child's standard input");
        }
        bytes.remove_prefix(written);
    }
}

void Process::close_stdin() { close_handle(native_->stdin_write); }

// Ends the child with TerminateProcess and code 99; killed makes exit_code() report -1.
void Process::terminate() { kill(); }

void Process::kill() {
    if (native_->process && !native_->exited && ::TerminateProcess(native_->process, 99)) native_->killed = true;
}

int Process::exit_code() {
    Native& n = *native_;
    if (!n.exited && n.process) {
        // On timeout the child is terminated and then waited for without limit, because
        // TerminateProcess does not wait for the end.
        if (::WaitForSingleObject(n.process, DEADLINE_MS) != WAIT_OBJECT_0) {
            ::TerminateProcess(n.process, 99);
            ::WaitForSingleObject(n.process, INFINITE);
            n.code = -1;
        } else {
            DWORD code = 0;
            ::GetExitCodeProcess(n.process, &code);
            // Example: a child that returned 3 gives 3; one ended by kill() has code 99 but
            // reports -1.
            n.code = n.killed ? -1 : static_cast<int>(code);
        }
        n.exited = true;
    }
    return n.code;
}

bool Process::ended() {
    Native& n = *native_;
    // A zero timeout only checks. For an ended child, exit_code() then returns at once and records
    // the code.
    if (!n.exited && n.process && ::WaitForSingleObject(n.process, 0) == WAIT_OBJECT_0) exit_code();
    return n.exited;
}

std::int64_t Process::id() const { return native_->id; }

}  // namespace quiltarium::test_support
