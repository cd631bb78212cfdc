// Opening an address in the user's default browser.
#pragma once

#include <functional>
#include <string>

namespace quiltarium {

// Opening an address in the user's default browser, as a seam that tests replace.
using BrowserOpener = std::function<void(const std::string& url)>;
// The platform's opener (browser_posix.cpp: xdg-open started without a shell, its
// standard streams on /dev/null, nothing else of ours inherited; browser_win.cpp:
// the shell). Does not wait for the browser; nothing happens when none starts.
void platform_open_browser(const std::string& url);

}  // namespace quiltarium
