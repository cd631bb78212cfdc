// Credential protection on Windows: the data-protection calls of crypt32 for the
// current Windows user, with no description, no entropy and no user interface.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <vector>

#include "signin/signin.hpp"

namespace quiltarium {

std::string protect_win(std::string_view data, bool decrypt) {
    std::vector<BYTE> buffer(data.begin(), data.end());
    DATA_BLOB input{static_cast<DWORD>(buffer.size()), buffer.data()};
    DATA_BLOB output{0, nullptr};
    const BOOL ok =
        decrypt ? CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                     CRYPTPROTECT_UI_FORBIDDEN, &output)
                : CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                   CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok)
        throw StorageFailure(static_cast<int>(GetLastError()));
    std::string result;
    try {
        result.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
    } catch (...) {
        LocalFree(output.pbData);
        throw;
    }
    LocalFree(output.pbData);
    return result;
}

}  // namespace quiltarium
