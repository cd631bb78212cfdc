// SHA-256 and cryptographically secure random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiltarium {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// Cryptographically secure random bytes; throws std::runtime_error if the source fails.
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace quiltarium
