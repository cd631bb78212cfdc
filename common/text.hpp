// Text: trimming and case, request targets, UTF-8 decoding, counting and cutting
// by code point, and the port number of a command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quiltarium {

// `text` without the spaces and tabs at both ends.
std::string_view trim_blanks(std::string_view text);
// `url` without its trailing "/" characters.
std::string without_trailing_slashes(std::string_view url);
// ASCII letters in lower case; every other byte as it is.
std::string lower_ascii(std::string_view text);
// A request target without its query ("?" and what follows).
std::string_view path_without_query(std::string_view target);

// UTF-8 (common/text.cpp). The code point that begins at `at`, moving `at` past
// it; nullopt for a byte that begins no valid sequence (overlong forms, surrogates
// and values above U+10FFFF included), moving `at` by that one byte.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);
// The offset of the first byte that begins no valid sequence, or npos.
std::size_t invalid_utf8_at(std::string_view text);
// Lengths count code points; an invalid byte counts as one.
std::size_t character_count(std::string_view text);
// The start of `text` up to its first `count` code points, cut between sequences.
std::string_view first_characters(std::string_view text, std::size_t count);
// `text` without Unicode white space (and the separators U+001C to U+001F) at both ends.
std::string trim_white_space(std::string_view text);

// A port number as a command line gives it: decimal digits (a leading "+"
// allowed), from 1 to 65535; nullopt for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace quiltarium
