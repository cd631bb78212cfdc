// Hex, Base64 (strict standard and URL-safe), percent and form encoding, queries.
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

#include <array>

namespace quiltarium {
namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each whole 3-byte group becomes 4 characters, and a 1- or 2-byte tail becomes 4 characters when
// padded or 2 or 3 when not. For example, 5 bytes gives 4 plus 4 = 8 padded, or 4 plus 3 = 7
// unpadded.
std::size_t base64_size(std::size_t bytes, bool pad) {
    const std::size_t rest = bytes % 3;
    return bytes / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// Every pair of Base64 characters of an alphabet, indexed by the 12 bits they
// stand for: the encoder looks up two characters at a time.
using CharPairs = std::array<std::array<char, 2>, 4096>;
// Entry n holds the character for its high 6 bits (n >> 6) and the one for its low 6 bits (n &
// 63), so n = 4095 gives alphabet[63] twice.
constexpr CharPairs pairs_of(const char* alphabet) {
    CharPairs pairs{};
    for (std::size_t n = 0; n < pairs.size(); ++n) pairs[n] = {alphabet[n >> 6], alphabet[n & 63]};
    return pairs;
}
constexpr CharPairs B64_PAIRS = pairs_of(B64);
constexpr CharPairs B64URL_PAIRS = pairs_of(B64URL);

// Writes the Base64 text of `in` at `to`, which has room for base64_size of it.
void base64_write(std::span<const std::uint8_t> in, const char* alphabet, bool pad, char* to) {
    // The choice compares pointers, not text: only the B64 array itself picks the standard pairs,
    // and any other pointer gets the URL-safe ones. The tail below indexes `alphabet` directly.
    const CharPairs& pairs = alphabet == B64 ? B64_PAIRS : B64URL_PAIRS;
    const std::size_t rest = in.size() % 3;
    const std::uint8_t* from = in.data();
    const std::uint8_t* const whole_end = from + (in.size() - rest);
    for (; from != whole_end; from += 3, to += 4) {
        // The three bytes form one 24-bit number whose top 12 bits name the first two characters
        // and whose low 12 bits name the last two. For example, bytes FF FF FF give 0xFFFFFF, so
        // both halves are 0xFFF.
        const std::uint32_t n = (from[0] << 16) | (from[1] << 8) | from[2];
        const auto& high = pairs[n >> 12];
        const auto& low = pairs[n & 0xFFF];
        to[0] = high[0];
        to[1] = high[1];
        to[2] = low[0];
        to[3] = low[1];
    }
    if (rest) {
        // The missing bytes count as zero. A 1-byte tail yields two characters and, when padded,
        // two '='; a 2-byte tail yields three characters and one '='.
        std::uint32_t n = from[0] << 16;
        if (rest == 2) n |= from[1] << 8;
        *to++ = alphabet[(n >> 18) & 63];
        *to++ = alphabet[(n >> 12) & 63];
        if (rest == 2) *to++ = alphabet[(n >> 6) & 63];
        if (pad) *to++ = '=';
        if (pad && rest == 1) *to++ = '=';
    }
}

std::string base64_with(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out(base64_size(in.size(), pad), '\0');
    base64_write(in, alphabet, pad, out.data());
    return out;
}

// Value of each byte in the standard alphabet, -1 for every other byte.
constexpr std::array<signed char, 256> B64_VALUES = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(B64[i])] = static_cast<signed char>(i);
    return table;
}();

int b64_value(char c) { return B64_VALUES[static_cast<unsigned char>(c)]; }

// The value of a character at each place of a group of four, already shifted to
// its bits of the group's 24; a character outside the alphabet sets bit 31, so
// that one test of the four values together finds it.
using PlaceValues = std::array<std::uint32_t, 256>;
// Valid values reach at most 63 << 18, below bit 24, so bit 31 can come only from the marker. For
// example, value 63 at shift 18 becomes 0xFC0000.
constexpr PlaceValues place_values(int shift) {
    PlaceValues table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        const int v = B64_VALUES[c];
        table[c] = v < 0 ? 0x80000000u : static_cast<std::uint32_t>(v) << shift;
    }
    return table;
}
constexpr PlaceValues B64_PLACE0 = place_values(18), B64_PLACE1 = place_values(12), B64_PLACE2 = place_values(6),
                      B64_PLACE3 = place_values(0);

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// Accepts both cases of hex digit and returns -1 for anything else; percent_decode relies on this
// to tell malformed escapes apart.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes are taken as unsigned, so a high byte such as 0xE9 becomes "%E9" rather than a negative
// index. A space becomes "+" only when plus_for_space is set, and "%20" otherwise.
std::string escape(std::string_view text, bool plus_for_space) {
    static constexpr char UPPER[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (plus_for_space && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += UPPER[c >> 4];
            out += UPPER[c & 15];
        }
    }
    return out;
}

}  // namespace

// The high nibble comes first, so byte 0x0A becomes "0a".
std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return base64_with(bytes, B64, true); }

std::size_t base64_encoded_size(std::size_t bytes) { return base64_size(bytes, true); }

void base64_encode_into(std::span<const std::uint8_t> bytes, char* out) { base64_write(bytes, B64, true, out); }

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return base64_with(bytes, B64URL, false);
}

namespace {

// Strict decoding of `text` to `out`, which may be the text's own storage: each
// group of four characters is read before its three bytes are written, and the
// bytes never reach past the characters already read. Returns the byte count.
std::size_t decode_strict(const char* text, std::size_t size, std::uint8_t* out) {
    // This check comes before anything is written, so an odd length throws without touching `out`;
    // base64_decode_strict relies on that when it passes a null `out`.
    if (size % 4 != 0) {
        throw UserError("Invalid Base64: length " + std::to_string(size) + " is not a multiple of 4");
    }
    std::size_t used = 0;
    // Only the last group may hold '='. A 4-character text gives full = 0, so the loop is skipped
    // and the tail code decodes it.
    const std::size_t full = size == 0 ? 0 : size - 4;  // the last group may hold padding
    for (std::size_t i = 0; i < full; i += 4) {
        const auto* group = reinterpret_cast<const unsigned char*>(text + i);
        const std::uint32_t n =
            B64_PLACE0[group[0]] | B64_PLACE1[group[1]] | B64_PLACE2[group[2]] | B64_PLACE3[group[3]];
        // Scanning forward from the group start finds the first bad character; the scan stops
        // inside the group because at least one of its four characters is invalid.
        if (n & 0x80000000u) {
            std::size_t k = i;
            while (b64_value(text[k]) >= 0) ++k;
            throw UserError("Invalid Base64: unexpected character at offset " + std::to_string(k));
        }
        out[used] = static_cast<std::uint8_t>(n >> 16);
        out[used + 1] = static_cast<std::uint8_t>(n >> 8);
        out[used + 2] = static_cast<std::uint8_t>(n);
        used += 3;
    }
    if (size != 0) {
        const std::size_t i = full;
        int pads = 0;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is accepted only at places 2 and 3, and at place 2 only if place 3 is '=' too.
            // At places 0 and 1 it falls through to b64_value, gets -1 and is reported as
            // unexpected.
            if (c == '=' && k >= 2) {
                if (k == 2 && text[i + 3] != '=') {
                    throw UserError("Invalid Base64: misplaced padding at offset " + std::to_string(i + k));
                }
                ++pads;
                // Each pad still shifts in 6 zero bits, so the kept bytes stay at bits 23 to 8, as
                // in a full group.
                n <<= 6;
                continue;
            }
            const int v = b64_value(c);
            // Once a pad has been seen, any later real character is refused.
            if (v < 0 || pads) {
                throw UserError("Invalid Base64: unexpected character at offset " + std::to_string(i + k));
            }
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out[used++] = static_cast<std::uint8_t>(n >> 16);
        // Two pads keep one byte, one pad keeps two, and none keeps three.
        if (pads < 2) out[used++] = static_cast<std::uint8_t>(n >> 8);
        if (pads < 1) out[used++] = static_cast<std::uint8_t>(n);
    }
    return used;
}

}  // namespace

std::vector<std::uint8_t> base64_decode_strict(std::string_view text) {
    // An odd length is sent through decode_strict with a null buffer only to raise its usual
    // message before any allocation.
    if (text.size() % 4 != 0) decode_strict(text.data(), text.size(), nullptr);  // throws
    // size / 4 * 3 is the most the text can decode to; the resize trims what padding removed. For
    // example, 8 characters ending in "==" allocate 6 bytes and keep 4.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    out.resize(decode_strict(text.data(), text.size(), out.data()));
    return out;
}

std::size_t base64_decode_strict_in_place(std::span<char> text) {
    // Decoding in place works because each group of four is read before its bytes are written, and
    // the write position never passes the read position.
    return decode_strict(text.data(), text.size(), reinterpret_cast<std::uint8_t*>(text.data()));
}

std::string percent_encode(std::string_view text) { return escape(text, false); }

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // The '&' goes only between pairs. An empty key and value still produce "=".
        if (!out.empty()) out += '&';
        out += escape(key, true);
        out += '=';
        out += escape(value, true);
    }
    return out;
}

// A '%' is decoded only when two hex digits follow it; otherwise it is copied as is, so "%4G" and
// a trailing "%4" stay literal.
std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_as_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Empty parts, as in "a&&b", are skipped. A part with no '=' gets an empty value, and only the
// first '=' splits, so "a=b=c" gives key "a" and value "b=c".
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string_view key = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        out.emplace_back(percent_decode(key, true), percent_decode(value, true));
    }
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z change, so any byte outside that range passes through unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view path_without_query(std::string_view target) {
    // When there is no '?', find returns npos and substr keeps the whole target.
    return target.substr(0, target.find('?'));
}

}  // namespace quiltarium
