// Platform seams on Windows: credential protection by DPAPI, and the user32 window
// functions that bring the desktop window back after Google sign-in.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "signin/signin.hpp"

namespace quiltarium {

namespace {

std::string narrow(const wchar_t* text, int length) {
    if (length <= 0)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

ProtectionBackend platform_backend() {
    return ProtectionBackend::dpapi;
}

std::optional<std::string> platform_protect(ProtectionBackend backend, std::string_view data,
                                            bool decrypt, const SigninSeams&) {
    if (backend != ProtectionBackend::dpapi)
        return std::nullopt;  // the POSIX backend is not built here
    return protect_win(data, decrypt);
}

WindowFunctions platform_window_functions() {
    WindowFunctions functions;
    functions.foreground = []() -> std::optional<std::pair<WindowHandle, std::string>> {
        HWND window = GetForegroundWindow();
        if (!window)
            return std::nullopt;
        wchar_t title[256] = {};
        const int length = GetWindowTextW(window, title, 256);
        return std::make_pair(reinterpret_cast<WindowHandle>(window), narrow(title, length));
    };
    functions.restore = [](WindowHandle handle) {
        HWND window = reinterpret_cast<HWND>(handle);
        ShowWindow(window, SW_RESTORE);
        SetForegroundWindow(window);
    };
    return functions;
}

}  // namespace quiltarium
