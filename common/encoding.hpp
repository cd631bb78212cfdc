// Byte and URL encodings: lower-case hex, strict Base64 (and its URL-safe form),
// percent and form encoding, and query parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiltarium {

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The length of the padded Base64 text of `bytes` bytes, and that text written
// at `out`, which has room for it (for a text that lives elsewhere).
std::size_t base64_encoded_size(std::size_t bytes);
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out);
// Standard alphabet, "=" padding required, nothing else allowed (no white space).
// Throws UserError with a message naming the fault.
std::vector<std::uint8_t> base64_decode_strict(std::string_view text);
// The same decoding into the text's own storage: the bytes take the first
// returned-count places of `text` (never more than 3/4 of it). Refuses exactly
// what base64_decode_strict refuses, with the same message; `text` is then left
// partly overwritten.
std::size_t base64_decode_strict_in_place(std::span<char> text);
// URL-safe alphabet without padding (PKCE verifier and challenge).
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// RFC 3986 percent-encoding: unreserved characters stay, everything else is %XX
// (upper-case hex).
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded query: key=value pairs joined with "&",
// spaces as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Parses a query text (without "?"), decoding "+" and %XX; keeps order and repeats.
// Malformed escapes are kept literally.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
std::string percent_decode(std::string_view text, bool plus_as_space);

}  // namespace quiltarium
