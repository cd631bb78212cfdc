// Window functions on Windows: the user32 calls that find the desktop window and
// bring it back after Google sign-in.
#ifdef _WIN32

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

#endif  // _WIN32
