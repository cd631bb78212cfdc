// SHA-256 and secure random bytes from Windows CNG (bcrypt).
#include "common/crypto.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <mutex>

#include <windows.h>
#include <bcrypt.h>

namespace quiltarium {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// The SHA-256 provider, opened once and kept for the life of the process (it is
// safe to use from several threads at once).
BCRYPT_ALG_HANDLE sha256_provider() {
    static BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (!succeeded(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            return BCRYPT_ALG_HANDLE{nullptr};
        return opened;
    }();
    if (!provider) throw std::runtime_error("SHA-256 is not available");
    return provider;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    if (bytes.size() > ULONG_MAX) throw std::runtime_error("SHA-256 failed: input too large");
    const NTSTATUS status =
        ::BCryptHash(sha256_provider(), nullptr, 0, const_cast<PUCHAR>(bytes.data()),
                     static_cast<ULONG>(bytes.size()), digest.data(), static_cast<ULONG>(digest.size()));
    if (!succeeded(status)) throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    std::size_t done = 0;
    while (done < count) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count - done, 1u << 30));
        if (!succeeded(::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw std::runtime_error("The secure random source failed");
        done += chunk;
    }
    return out;
}

}  // namespace quiltarium
