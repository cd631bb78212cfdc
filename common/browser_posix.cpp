// The browser opener on POSIX systems: xdg-open, started without a shell and
// without anything of ours.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "common/browser.hpp"

extern char** environ;

namespace quiltarium {

namespace {

// Releases the spawn attributes and file actions however the start ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool ok = true;

    SpawnSetup() {
        ok = ::posix_spawn_file_actions_init(&actions) == 0;
        if (ok && ::posix_spawnattr_init(&attributes) != 0) {
            ::posix_spawn_file_actions_destroy(&actions);
            ok = false;
        }
    }
    ~SpawnSetup() {
        if (ok) {
            ::posix_spawnattr_destroy(&attributes);
            ::posix_spawn_file_actions_destroy(&actions);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void platform_open_browser(const std::string& url) {
    SpawnSetup setup;
    if (!setup.ok)
        return;
    // The child gets nothing of ours: its standard streams are /dev/null (our
    // standard output carries READY and nothing else), every other descriptor is
    // closed, and it starts with the default signal dispositions and an empty
    // signal mask in a session of its own, so the browser outlives the service.
    bool prepared =
        ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
        ::posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
        ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) == 0;
    sigset_t no_signals, defaults;
    sigemptyset(&no_signals);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    prepared = prepared && ::posix_spawnattr_setsigmask(&setup.attributes, &no_signals) == 0 &&
               ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults) == 0 &&
               ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK |
                                                                 POSIX_SPAWN_SETSIGDEF |
                                                                 POSIX_SPAWN_SETSID) == 0;
    if (!prepared)
        return;
    // The address is one argument of its own: no shell sees it.
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, "xdg-open", &setup.actions, &setup.attributes, argv, environ) != 0)
        return;
    std::thread([child] {
        int status = 0;
        ::waitpid(child, &status, 0);
    }).detach();
}

}  // namespace quiltarium
