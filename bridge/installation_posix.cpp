// The installation root on Linux: from the program's own file, links resolved.
#include "bridge/bridge.hpp"

namespace quiltarium {

std::filesystem::path installation_root() {
    // The program's folder's grandparent.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    return program.parent_path().parent_path().parent_path();
}

}  // namespace quiltarium
