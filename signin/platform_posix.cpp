// Platform seams on POSIX systems: the browser is opened with xdg-open; there is
// no desktop window to find or bring back.
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "signin/signin.hpp"

extern char** environ;

namespace quiltarium {

void platform_open_browser(const std::string& url) {
    // The address is one argument of its own: no shell sees it.
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return;
    std::thread([child] {
        int status = 0;
        ::waitpid(child, &status, 0);
    }).detach();
}

WindowFunctions platform_window_functions() {
    WindowFunctions functions;
    functions.foreground = [] { return std::optional<std::pair<WindowHandle, std::string>>(); };
    functions.restore = [](WindowHandle) {};
    return functions;
}

}  // namespace quiltarium
