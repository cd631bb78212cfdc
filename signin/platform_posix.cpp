// Window functions on POSIX systems: there is no desktop window to find or bring
// back.
#include "signin/signin.hpp"

namespace quiltarium {

WindowFunctions platform_window_functions() {
    WindowFunctions functions;
    functions.foreground = [] { return std::optional<std::pair<WindowHandle, std::string>>(); };
    functions.restore = [](WindowHandle) {};
    return functions;
}

}  // namespace quiltarium
