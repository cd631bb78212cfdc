// quiltarium-desktop.exe [--no-browser] [DATA_FOLDER [PORT]]: the desktop host on
// Windows, a program without a console window. Starts the service process beside
// this program with pipes on its standard input, output and error, waits for
// READY and shows the page in an app window of Edge or another Chromium-family
// browser found on the machine (`--app=`, with a profile folder of its own under
// the data folder, so that the browser's process lives as long as that window);
// without one, in the default browser beside a small window of ours that stops
// Quiltarium when it is closed. When the browser's window (or ours) closes, the
// service's standard input is closed and the service stops.
//
// One host runs per data folder: a second start brings the running one's window
// forward. A service that fails to start is shown in a message box with its reason.
//
// With --no-browser it prints the address on standard output and keeps the
// service running until its own standard input ends.
//
// The data folder defaults to %LOCALAPPDATA%\Quiltarium.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/desktop.hpp"

namespace {

// Class name registered for the host's own window; a second start passes it to FindWindowW
// together with the title.
constexpr wchar_t WINDOW_CLASS[] = L"QuiltariumHost";
// Private messages in the WM_APP range. SHOW_RUNNING is posted by a second start, and the other
// two are posted by the detached watcher threads when the browser or the service process ends.
constexpr UINT SHOW_RUNNING = WM_APP + 1;
constexpr UINT BROWSER_ENDED = WM_APP + 2;
constexpr UINT SERVICE_ENDED = WM_APP + 3;

// Converts with two calls, the first only measuring. Empty text returns early because a zero
// length makes the conversion call fail.
std::wstring widen(const std::string& text) {
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// Mirror of widen for UTF-16 to UTF-8, used for arguments and for error text that names the
// program path.
std::string narrow(const std::wstring& text) {
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

// A program without a console may have no standard handles, so writes are dropped silently when
// the handle is missing.
void write_handle(DWORD which, const std::string& text) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void message(const std::wstring& title, const std::string& text, UINT icon = MB_ICONERROR) {
    // MB_SETFOREGROUND brings the box to the front, since often none of our windows is showing
    // when it appears.
    MessageBoxW(nullptr, widen(text).c_str(), title.c_str(), MB_OK | icon | MB_SETFOREGROUND);
}

// One argument of a command line, quoted so that CommandLineToArgvW gives it back.
std::wstring quote(const std::wstring& argument) {
    // Backslashes are counted rather than copied, because their meaning depends on what follows.
    // Before a quote each one is doubled plus one escaping backslash is added, so a\"b becomes
    // "a\\\"b". Elsewhere they stay as they are.
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::wstring program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // GetModuleFileNameW returns the full buffer size when it truncates, so the buffer doubles
        // until the result fits with room to spare.
        const DWORD got = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (got < path.size()) {
            path.resize(got);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Drops the file name, keeping the folder without a trailing separator.
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring full_path(const std::wstring& path) {
    // The first call asks for the size including the terminator. On failure the path is returned
    // unchanged.
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return path;
    std::wstring out(size, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), size, out.data(), nullptr);
    // The second call returns the length without the terminator, so this resize drops the trailing
    // null.
    out.resize(got);
    return out;
}

// %LOCALAPPDATA%\Quiltarium.
std::wstring default_data_folder() {
    PWSTR local = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)))
        folder = std::wstring(local) + L"\\Quiltarium";
    // Freed on failure too. On failure the result stays empty, and wWinMain reports that.
    CoTaskMemFree(local);
    return folder;
}

// ---- the service process ------------------------------------------------------------

class ServiceProcess {
public:
    // Input is closed before the joins: the service runs until its standard input ends, and the
    // reader threads end only when it closes its pipes. Joining first could wait forever.
    ~ServiceProcess() {
        close_input();
        if (output_reader_.joinable())
            output_reader_.join();
        if (error_reader_.joinable())
            error_reader_.join();
        if (process_ != nullptr)
            CloseHandle(process_);
        if (ready_ != nullptr)
            CloseHandle(ready_);
    }

    // Starts the service; empty on success, else why not.
    std::string start(const std::wstring& program, const std::wstring& data, const std::string& port) {
        // Every pipe end starts inheritable; the parent's ends are then made non-inheritable.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE in_read = nullptr, out_write = nullptr, err_write = nullptr, out_read = nullptr, err_read = nullptr;
        if (!CreatePipe(&in_read, &input_, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
            !CreatePipe(&err_read, &err_write, &inherit, 0))
            return "could not make pipes (error " + std::to_string(GetLastError()) + ")";
        // Only the service's ends are inherited.
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        // Had the child inherited the parent's end of its own input, that pipe would never report
        // end of input, and closing input_ could not stop the service.
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = err_write;
        std::wstring command = quote(program) + L" " + quote(data) + L" " + widen(port);
        PROCESS_INFORMATION info{};
        // CreateProcessW may modify the command line in place, hence the writable command buffer.
        const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                                            &startup, &info);
        // Saved at once, before the CloseHandle calls can overwrite the last error.
        const DWORD error = GetLastError();
        // The child's ends are closed in this process, so the reader threads see end of file once
        // the service exits.
        CloseHandle(in_read);
        CloseHandle(out_write);
        CloseHandle(err_write);
        if (!started) {
            CloseHandle(out_read);
            CloseHandle(err_read);
            return "could not start " + narrow(program) + " (error " + std::to_string(error) + ")";
        }
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        // Manual-reset event: once set it stays signalled, so repeated SetEvent calls and late
        // waits all see it.
        ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        output_reader_ = std::thread([this, out_read] { read_output(out_read); });
        error_reader_ = std::thread([this, err_read] { read_errors(err_read); });
        return {};
    }

    // Waits for READY; false when the service ended first.
    bool wait_ready() {
        // When both objects are signalled the lower index is reported, so a READY that arrived
        // just before the service exited still counts as ready.
        const HANDLE both[2] = {ready_, process_};
        return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0;
    }

    HANDLE process() const { return process_; }

    void close_input() {
        if (input_ != nullptr) {
            CloseHandle(input_);
            input_ = nullptr;
        }
    }

    // Closes standard input and waits for the service; its exit status.
    DWORD stop() {
        close_input();
        return wait();
    }

    // Joins only the error reader, so the tail is complete before reason() reads it. The output
    // reader is joined in the destructor.
    DWORD wait() {
        WaitForSingleObject(process_, INFINITE);
        DWORD status = 1;
        GetExitCodeProcess(process_, &status);
        if (error_reader_.joinable())
            error_reader_.join();
        return status;
    }

    // The service's last report lines, without its program name.
    std::string reason() {
        std::lock_guard lock(mutex_);
        return quiltarium::desktop::service_reason(tail_);
    }

private:
    void read_output(HANDLE pipe) {
        std::string line;
        char buffer[256];
        DWORD got = 0;
        bool ready = false;
        // Reading continues after READY so the service never blocks on a full output pipe. The
        // rest of the output is discarded.
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            // Splits on LF, buffering partial lines across reads, and stops scanning this buffer
            // once the READY line is seen.
            for (DWORD i = 0; i < got && !ready; ++i) {
                if (buffer[i] != '\n') {
                    line.push_back(buffer[i]);
                    continue;
                }
                // Tolerates CR LF line ends from the service.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                ready = line == "READY";
                line.clear();
            }
            if (ready)
                SetEvent(ready_);
        }
        CloseHandle(pipe);
    }

    void read_errors(HANDLE pipe) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            {
                std::lock_guard lock(mutex_);
                tail_.append(buffer, got);
                // Keeps about the last 2048 bytes, cut at a line start. Example: 2100 bytes with
                // the first LF at or after offset 52 lying at 60, so 61 bytes are erased, leaving
                // 2039. With no such LF it cuts at exactly 2048.
                if (tail_.size() > 2048) {
                    const std::size_t cut = tail_.find('\n', tail_.size() - 2048);
                    tail_.erase(0, cut == std::string::npos ? tail_.size() - 2048 : cut + 1);
                }
            }
            // The service's errors are also passed through to our own standard error, when we have
            // one.
            write_handle(STD_ERROR_HANDLE, std::string(buffer, got));
        }
        CloseHandle(pipe);
    }

    HANDLE input_ = nullptr;
    HANDLE process_ = nullptr;
    HANDLE ready_ = nullptr;
    std::thread output_reader_;
    std::thread error_reader_;
    std::mutex mutex_;
    std::string tail_;
};

// ---- --no-browser: for tests and scripts ----------------------------------------------

int run_without_window(ServiceProcess& service, const std::string& address) {
    // The address line is the only output here; scripts read it to find the service.
    write_handle(STD_OUTPUT_HANDLE, address + "\r\n");
    // Our own standard input ends: stop. The service ending by itself ends us too.
    std::atomic<bool> input_ended{false};
    HANDLE input_end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Detached: it may stay blocked in ReadFile after the service has ended, so it is not joined.
    std::thread([input_end, &input_ended] {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        char buffer[256];
        DWORD got = 0;
        if (input != nullptr && input != INVALID_HANDLE_VALUE) {
            while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            }
        }
        input_ended = true;
        SetEvent(input_end);
    }).detach();
    const HANDLE both[2] = {input_end, service.process()};
    // WAIT_OBJECT_0 means our input ended first. Any other result means the service process ended
    // by itself.
    const DWORD which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    const DWORD status = service.stop();
    // Only an unexpected end with a non-zero status is reported. Either way the service's status
    // becomes our exit code.
    if (which != WAIT_OBJECT_0 && status != 0)
        write_handle(STD_ERROR_HANDLE, "quiltarium-desktop: the service ended unexpectedly\r\n");
    return static_cast<int>(status);
}

// ---- the browser window -----------------------------------------------------------------

// Edge, Chrome, Chromium or Brave, where their installers put them.
std::wstring find_chromium() {
    // Programs form the outer loop, so the first browser in this list wins over any later one,
    // whichever root holds it.
    const wchar_t* relative[] = {
        L"Microsoft\\Edge\\Application\\msedge.exe",
        L"Google\\Chrome\\Application\\chrome.exe",
        L"Chromium\\Application\\chrome.exe",
        L"BraveSoftware\\Brave-Browser\\Application\\brave.exe",
    };
    std::vector<std::wstring> roots;
    // Roots that cannot be resolved are skipped.
    for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFilesX64, &FOLDERID_LocalAppData}) {
        PWSTR folder = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(*id, 0, nullptr, &folder)))
            roots.emplace_back(folder);
        CoTaskMemFree(folder);
    }
    for (const wchar_t* program : relative) {
        for (const std::wstring& root : roots) {
            const std::wstring candidate = root + L"\\" + program;
            const DWORD attributes = GetFileAttributesW(candidate.c_str());
            // Directories of that name are not accepted as the program.
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                return candidate;
        }
    }
    return {};
}

// State shared by the window procedure and run_with_window. browser stays null when the page
// opened in the default browser. stopping makes the first shutdown path win, so the other one does
// nothing.
struct Host {
    ServiceProcess* service = nullptr;
    std::wstring address;
    HWND window = nullptr;
    HANDLE browser = nullptr;
    DWORD browser_id = 0;
    bool stopping = false;
    int status = 0;
};

// The window procedure has no other way to reach Host. It is set before the window is created and
// cleared once the message loop ends.
Host* the_host = nullptr;

// Input and result of find_window_of: the process id to match and the window found, null when
// none.
struct Found {
    DWORD process;
    HWND window;
};

BOOL CALLBACK find_window_of(HWND window, LPARAM data) {
    auto* found = reinterpret_cast<Found*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    // Takes the first visible, unowned top-level window of the browser process; returning FALSE
    // ends the enumeration.
    if (process == found->process && IsWindowVisible(window) && GetWindow(window, GW_OWNER) == nullptr) {
        found->window = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK close_window_of(HWND window, LPARAM data) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    // Every top-level window of the process gets WM_CLOSE, so enumeration always continues.
    if (process == static_cast<DWORD>(data))
        PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

void bring_forward(HWND window) {
    if (IsIconic(window))
        ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
}

// Hides the window first, because stop blocks this message thread until the service has exited.
// Setting stopping before the wait makes the SERVICE_ENDED that follows a no-op.
void stop_all(Host& host) {
    if (host.stopping)
        return;
    host.stopping = true;
    if (host.window != nullptr)
        ShowWindow(host.window, SW_HIDE);
    host.status = static_cast<int>(host.service->stop());
    PostQuitMessage(host.status);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message_id, WPARAM wparam, LPARAM lparam) {
    Host* host = the_host;
    switch (message_id) {
    // With an app window, the browser's own window is raised. Otherwise our small window is shown
    // and raised.
    case SHOW_RUNNING:
        if (host != nullptr && host->browser != nullptr) {
            Found found{host->browser_id, nullptr};
            EnumWindows(find_window_of, reinterpret_cast<LPARAM>(&found));
            if (found.window != nullptr)
                bring_forward(found.window);
        } else {
            ShowWindow(window, SW_SHOWNORMAL);
            bring_forward(window);
        }
        return 0;
    case BROWSER_ENDED:
        if (host != nullptr)
            stop_all(*host);
        return 0;
    case SERVICE_ENDED:
        // Reached only when the service ended on its own. A zero status is still reported as exit
        // code 1, so the unexpected end never looks like success.
        if (host != nullptr && !host->stopping) {
            host->stopping = true;
            host->status = static_cast<int>(host->service->wait());
            if (host->browser != nullptr)
                EnumWindows(close_window_of, static_cast<LPARAM>(host->browser_id));
            ShowWindow(window, SW_HIDE);
            const std::string reason = host->service->reason();
            message(L"Quiltarium stopped", reason.empty() ? "The service ended unexpectedly." : reason);
            PostQuitMessage(host->status != 0 ? host->status : 1);
        }
        return 0;
    case WM_COMMAND:
        // Identifier 1 is the "Open in browser" button, created with that value as its menu
        // handle.
        if (LOWORD(wparam) == 1 && host != nullptr)
            ShellExecuteW(nullptr, L"open", host->address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        return 0;
    case WM_CLOSE:
    case WM_ENDSESSION:
        // WM_ENDSESSION stops only when wparam says the session really ends. Both messages return
        // 0, so the window is never destroyed here; stop_all posts the quit instead.
        if (host != nullptr && (message_id == WM_CLOSE || wparam != 0))
            stop_all(*host);
        return 0;
    default:
        return DefWindowProcW(window, message_id, wparam, lparam);
    }
}

// The title of the host's own window, by which a second start finds it.
std::wstring window_title(const std::wstring& data) { return L"Quiltarium \x2013 " + data; }

// The mutex that makes one host per data folder.
std::wstring instance_name(const std::wstring& data) {
    std::wstring lower = data;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
    while (!lower.empty() && (lower.back() == L'\\' || lower.back() == L'/'))
        lower.pop_back();
    // FNV-1a-style hashing: each character is XORed in, then multiplied.
    std::uint64_t hash = 1469598103934665603ULL;
    for (const wchar_t c : lower) {
        hash ^= static_cast<std::uint64_t>(c);
        hash *= 1099511628211ULL;
    }
    wchar_t text[40];
    swprintf(text, 40, L"Local\\Quiltarium-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

int run_with_window(HINSTANCE instance, const std::wstring& data, const std::string& port) {
    const std::wstring instance_mutex = instance_name(data);
    // Requests initial ownership; ERROR_ALREADY_EXISTS means another host created it first.
    HANDLE single = CreateMutexW(nullptr, TRUE, instance_mutex.c_str());
    if (single != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        // Another host serves this data folder: bring its window forward.
        for (int attempt = 0; attempt < 100; ++attempt) {
            HWND running = FindWindowW(WINDOW_CLASS, window_title(data).c_str());
            if (running != nullptr) {
                DWORD process = 0;
                GetWindowThreadProcessId(running, &process);
                // Lets the running host take the foreground, which its own call to
                // SetForegroundWindow would otherwise be denied.
                AllowSetForegroundWindow(process);
                PostMessageW(running, SHOW_RUNNING, 0, 0);
                break;
            }
            Sleep(100);
        }
        CloseHandle(single);
        return 0;
    }

    ServiceProcess service;
    const std::wstring program = program_folder() + L"\\quiltarium-service.exe";
    if (const std::string why = service.start(program, data, port); !why.empty()) {
        message(L"Quiltarium could not start", why);
        return 1;
    }
    if (!service.wait_ready()) {
        const DWORD status = service.wait();
        const std::string reason = service.reason();
        message(L"Quiltarium could not start", reason.empty() ? "The service ended before it was ready." : reason);
        return status != 0 ? static_cast<int>(status) : 1;
    }

    Host host;
    host.service = &service;
    host.address = widen("http://127.0.0.1:" + port + "/");
    // Must be set before CreateWindowExW, because the procedure already receives messages during
    // creation.
    the_host = &host;

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = WINDOW_CLASS;
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassExW(&window_class);
    // Its title names the data folder, by which a second start finds it.
    host.window = CreateWindowExW(0, WINDOW_CLASS, window_title(data).c_str(), WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 520, 180, nullptr, nullptr, instance, nullptr);

    const std::wstring browser = find_chromium();
    bool app_window = false;
    if (!browser.empty()) {
        const std::wstring profile = data + L"\\browser";
        // An existing folder makes this call fail, which is ignored.
        CreateDirectoryW(profile.c_str(), nullptr);
        std::wstring command = quote(browser) + L" " + quote(L"--app=" + host.address) + L" " +
                               quote(L"--user-data-dir=" + profile) + L" --no-first-run --no-default-browser-check";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(browser.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &info)) {
            CloseHandle(info.hThread);
            host.browser = info.hProcess;
            host.browser_id = info.dwProcessId;
            app_window = true;
            // Watches the browser process and posts BROWSER_ENDED, which runs stop_all on the
            // message thread.
            std::thread([window = host.window, process = info.hProcess] {
                WaitForSingleObject(process, INFINITE);
                PostMessageW(window, BROWSER_ENDED, 0, 0);
            }).detach();
        }
    }
    if (!app_window) {
        // No app window to follow: the page opens in the default browser, and
        // our small window stands for Quiltarium running.
        const std::wstring text = L"Quiltarium is open in your browser at " + host.address +
                                  L"\r\n\r\nClose this window to stop Quiltarium.";
        CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE, 16, 12, 480, 60, host.window, nullptr,
                        instance, nullptr);
        CreateWindowExW(0, L"BUTTON", L"Open in browser", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 16, 84, 160, 30,
                        host.window, reinterpret_cast<HMENU>(1), instance, nullptr);
        ShowWindow(host.window, SW_SHOWNORMAL);
        // Opens the address in the default browser. Nothing follows that browser, so closing our
        // window is what stops the service.
        ShellExecuteW(nullptr, L"open", host.address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
    // The service ending by itself is handled through SERVICE_ENDED on the message thread.
    std::thread([window = host.window, process = service.process()] {
        WaitForSingleObject(process, INFINITE);
        PostMessageW(window, SERVICE_ENDED, 0, 0);
    }).detach();

    MSG msg;
    // GetMessageW returns 0 on the quit posted by stop_all or SERVICE_ENDED, and -1 on error; both
    // end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Late messages from the detached watcher threads then find no host and are ignored, since
    // host is about to go away.
    the_host = nullptr;
    if (host.browser != nullptr)
        CloseHandle(host.browser);
    ReleaseMutex(single);
    CloseHandle(single);
    // host.status is set by whichever shutdown path ran. The service's destructor then closes its
    // input and joins the readers.
    return host.status;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int count = 0;
    // Element 0 is this program's path, so the arguments start at 1.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i)
        args.push_back(narrow(wide[i]));
    LocalFree(wide);

    std::string error;
    const auto options = quiltarium::desktop::parse_options(args, error);
    if (!options) {
        write_handle(STD_ERROR_HANDLE, "quiltarium-desktop: " + error + "\r\n");
        // A message box is shown only for interactive starts; --no-browser runs report on standard
        // error alone.
        if (std::find(args.begin(), args.end(), "--no-browser") == args.end())
            message(L"Quiltarium", error);
        // Exit code 2 marks bad arguments, apart from the 1 used for start-up failures.
        return 2;
    }
    std::wstring data = options->data_folder.empty() ? default_data_folder() : widen(options->data_folder);
    if (data.empty()) {
        message(L"Quiltarium could not start", "The folder for Quiltarium's data could not be found.");
        return 1;
    }
    // An absolute path makes the mutex name and window title the same from any working directory,
    // and gives the service an absolute folder.
    data = full_path(data);

    if (!options->no_browser)
        return run_with_window(instance, data, options->port);

    ServiceProcess service;
    const std::wstring program = program_folder() + L"\\quiltarium-service.exe";
    if (const std::string why = service.start(program, data, options->port); !why.empty()) {
        write_handle(STD_ERROR_HANDLE, "quiltarium-desktop: " + why + "\r\n");
        return 1;
    }
    if (!service.wait_ready()) {
        const DWORD status = service.wait();
        write_handle(STD_ERROR_HANDLE, "quiltarium-desktop: the service ended before it was ready\r\n");
        // A service that exits with 0 before READY still makes us exit non-zero.
        return status != 0 ? static_cast<int>(status) : 1;
    }
    return run_without_window(service, "http://127.0.0.1:" + options->port + "/");
}
