// Canonical UUIDs: accepted in the usual spellings, always written as 8-4-4-4-12
// lower-case hex.
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"

#include <cctype>

namespace quiltarium {

// Turns UUID text into the 8-4-4-4-12 lower-case form: try_canonical_uuid drops an optional
// case-insensitive "urn:uuid:" prefix, one pair of enclosing braces and every hyphen, then needs
// exactly 32 hex digits; canonical_uuid throws UserError where that fails, and new_uuid marks 16
// random bytes as version 4 before passing their hex through canonical_uuid.
std::optional<std::string> try_canonical_uuid(std::string_view text) {
    // Only `s` is lowered, so `prefix` must be given in lower case.
    auto starts_with_nocase = [](std::string_view s, std::string_view prefix) {
        if (s.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
        return true;
    };
    // The prefix goes before the braces, so "urn:uuid:{…}" passes but "{urn:uuid:…}" does not.
    if (starts_with_nocase(text, "urn:uuid:")) text.remove_prefix(9);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    std::string digits;
    for (char c : text) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Hyphens may stand anywhere, so a 32-digit run in any grouping passes.
    if (digits.size() != 32) return std::nullopt;
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

std::string canonical_uuid(std::string_view text) {
    auto id = try_canonical_uuid(text);
    if (!id) throw UserError("Invalid id");
    return *id;
}

std::string new_uuid() {
    auto bytes = random_bytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return canonical_uuid(hex_lower(bytes));
}

}  // namespace quiltarium
