// The desktop host: starts the service process with pipes, waits for READY and
// shows the organizer page in a window of its own, offering the page the window
// bridge object `PomeridgeDesktop`. The process side lives in desktop_posix.cpp
// and desktop_win.cpp; the Linux window in window_gtk.cpp (window_none.cpp when
// the build has no WebKitGTK).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiltarium::desktop {

// The command line: [--no-browser] [DATA_FOLDER [PORT]]. With --no-browser the
// data folder is required; without it, the platform's default is used.
struct Options {
    bool no_browser = false;
    std::string data_folder;  // empty: the platform's default
    std::string port = "4272";
};

inline constexpr std::string_view USAGE = "usage: quiltarium-desktop [--no-browser] DATA_FOLDER [PORT]";

// Parses the arguments after the program name; nullopt with `error` set when
// they do not fit.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);

// True when `url` is an http or https address with a host: the only addresses
// the host hands to a browser.
bool browser_address(std::string_view url);

// The script that offers the page `PomeridgeDesktop` before its own scripts run,
// in the top frame of the service's own origin only. Messages it posts to the
// handler `quiltarium` carry `nonce`, so that no other frame can speak for it.
std::string bridge_script(std::string_view origin, std::string_view nonce);

// The service's report lines in `tail` (the end of its standard error) as the
// host shows them: without the program name the service puts first, blank lines
// and line-end CRs left out.
std::string service_reason(std::string_view tail);

#ifndef _WIN32
// What the Linux window needs of the running service.
struct Service {
    std::string address;            // http://127.0.0.1:PORT/
    std::string origin;             // http://127.0.0.1:PORT
    std::string profile;            // the web view's own profile, under the data folder
    int output = -1;                // the service's standard output: ends when it ends
    int stop_signals = -1;          // readable once SIGINT or SIGTERM has come
    std::function<void()> stop;     // closes the service's standard input
};

enum class WindowEnd {
    closed,         // the user closed the window; the service has been told to stop
    service_ended,  // the service ended by itself
    interrupted,    // SIGINT or SIGTERM; the service has been told to stop
};

// Whether a window can be shown here: a build with WebKitGTK and a display.
bool window_possible();

// Shows the page in the window until one of WindowEnd happens.
WindowEnd run_window(const Service& service);

// Tells the user, in a dialog, that Quiltarium stopped or could not start.
void show_failure(const std::string& title, const std::string& reason);
#endif

}  // namespace quiltarium::desktop
