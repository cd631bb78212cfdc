// Standard error on Windows: the process's standard error handle, written with
// WriteFile, never the C library's stream.
#include "common/report.hpp"

#include <windows.h>

namespace quiltarium {

bool write_standard_error(const char* data, std::size_t size) {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    while (size > 0) {
        DWORD wrote = 0;
        const DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
        if (!WriteFile(handle, data, chunk, &wrote, nullptr))
            return false;
        data += wrote;
        size -= wrote;
    }
    return true;
}

}  // namespace quiltarium
