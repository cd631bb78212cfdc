// Stands in for xdg-open in the browser opener test: writes, next to itself, its
// arguments ("args") and what each of its inherited descriptors points at
// ("fds", lines "fd target"), each file renamed into place once complete.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    // The descriptors first, before this program opens anything of its own.
    std::string fds;
    if (DIR* list = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(list);
        while (const dirent* entry = ::readdir(list)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
            char target[4096];
            const ssize_t length = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
            fds += name + " " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0) + "\n";
        }
        ::closedir(list);
    }
    // argv[0] is the name it was started by; the folder comes from the program file.
    const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
    for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"args", args}, {"fds", fds}}) {
        std::ofstream(dir / (std::string(name) + ".tmp")) << text;
        std::filesystem::rename(dir / (std::string(name) + ".tmp"), dir / name);
    }
    return 0;
}
