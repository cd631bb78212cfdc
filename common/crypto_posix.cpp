// SHA-256 and secure random bytes from OpenSSL libcrypto.
#include "common/crypto.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quiltarium {

// One call to EVP_Digest hashes the whole span and writes the 32-byte digest straight into the
// array. Any return other than 1 becomes a std::runtime_error, so callers never get a partly
// filled digest.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    // A zero count returns an empty vector without calling RAND_bytes at all.
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    return out;
}

}  // namespace quiltarium
