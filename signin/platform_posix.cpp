// Platform seams on POSIX systems: credential protection by the POSIX backend, and
// no desktop window to find or bring back.
#include "signin/signin.hpp"

namespace quiltarium {

ProtectionBackend platform_backend() {
    return ProtectionBackend::posix;
}

std::optional<std::string> platform_protect(ProtectionBackend backend, std::string_view data,
                                            bool decrypt, const SigninSeams& seams) {
    if (backend != ProtectionBackend::posix)
        return std::nullopt;  // DPAPI is not built here
    return protect_posix(data, decrypt, seams);
}

WindowFunctions platform_window_functions() {
    WindowFunctions functions;
    functions.foreground = [] { return std::optional<std::pair<WindowHandle, std::string>>(); };
    functions.restore = [](WindowHandle) {};
    return functions;
}

}  // namespace quiltarium
