// The desktop host without a window: a build without WebKitGTK opens the page in
// the default browser instead.
#include "host/desktop.hpp"

namespace quiltarium::desktop {

bool window_possible() { return false; }

WindowEnd run_window(const Service&) { return WindowEnd::closed; }

void show_failure(const std::string&, const std::string&) {}

}  // namespace quiltarium::desktop
