// The installation root on Windows: from the program's own file as the loader
// found it (GetModuleFileNameW; long paths grow the buffer).
#include "bridge/bridge.hpp"

#include <string>
#include <system_error>

#include <windows.h>

namespace quiltarium {

std::filesystem::path installation_root() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                    "cannot find the program's own file");
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    // The program's folder's grandparent.
    const std::filesystem::path program(buffer);
    return program.parent_path().parent_path().parent_path();
}

}  // namespace quiltarium
