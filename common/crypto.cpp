// The platform-independent parts of hashing; the digest and the random source
// come from crypto_posix.cpp (OpenSSL) or crypto_win.cpp (CNG).
#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace quiltarium {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

}  // namespace quiltarium
