// UTF-8 decoding, counting, cutting and trimming by code point, and the port
// number of a command line.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.hpp"

namespace quiltarium {
namespace {

TEST(Utf8, DecodesValidSequencesAndRefusesEveryInvalidByte) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::optional<char32_t>> points;  // one per decoding step
    } cases[] = {
        {"ascii", "a\x7F", {U'a', 0x7F}},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\xA7\xB5", {0xE9, 0x20AC, 0x1F9F5}},
        {"overlong slash", "\xC0\xAF", {std::nullopt, std::nullopt}},
        {"overlong three bytes", "\xE0\x80\xAF", {std::nullopt, std::nullopt, std::nullopt}},
        {"surrogate", "\xED\xA0\x80", {std::nullopt, std::nullopt, std::nullopt}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"cut short at the end", "a\xE2\x82", {U'a', std::nullopt, std::nullopt}},
        {"lead followed by ASCII", "\xC3(", {std::nullopt, U'('}},
        {"stray continuation", "\x80", {std::nullopt}},
        {"highest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::optional<char32_t>> got;
        // decode_utf8 moves `at` past each step. An invalid byte yields nullopt and moves on by
        // one byte, so an overlong pair gives two failures.
        for (std::size_t at = 0; at < c.text.size();) got.push_back(decode_utf8(c.text, at));
        EXPECT_EQ(got, c.points);
        // invalid_utf8_at finds nothing exactly when no decoding step failed.
        EXPECT_EQ(invalid_utf8_at(c.text) == std::string_view::npos,
                  std::find(c.points.begin(), c.points.end(), std::nullopt) == c.points.end());
    }
    // 0xFF sits at offset 11: "ok " is 3 bytes, é is 2 more, and " then " is 6 more.
    EXPECT_EQ(invalid_utf8_at("ok \xC3\xA9 then \xFF"), 11u);
}

TEST(Utf8, CountsCutsAndTrimsByCodePoint) {
    EXPECT_EQ(character_count(""), 0u);
    // Seven bytes make three code points: two bytes, four bytes and one byte.
    EXPECT_EQ(character_count("\xC3\xA9\xF0\x9F\xA7\xB5" "a"), 3u);
    EXPECT_EQ(character_count("\xFF\xFE"), 2u) << "an invalid byte counts as one";
    // The cut counts code points, so 2 keeps the first six bytes. Asking for more than there are
    // returns the whole text.
    EXPECT_EQ(first_characters("\xC3\xA9\xF0\x9F\xA7\xB5" "a", 2), "\xC3\xA9\xF0\x9F\xA7\xB5");
    EXPECT_EQ(first_characters("ab", 5), "ab");
    EXPECT_EQ(first_characters("ab", 0), "");
    // Unicode spaces and separators at both ends are removed along with the ASCII ones.
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t\x1C name \xC2\xA0\xE2\x80\xA8"), "name");
    EXPECT_EQ(trim_white_space("\xC2\xA0 \xC2\xA0"), "");
    // White space inside the text, such as the em space here, is kept.
    EXPECT_EQ(trim_white_space(" a \xE2\x80\x83 b "), "a \xE2\x80\x83 b");
}

TEST(Port, DecimalFromOneTo65535) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"4272", 4272}, {"+4272", 4272}, {"1", 1},          {"65535", 65535},   {"004214", 4214},
        {"0", {}},      {"65536", {}},   {"99999999999", {}}, {"-4272", {}},    {"42x", {}},
        {"", {}},       {"+", {}},       {" 4272", {}},     {"4272 ", {}},      {"0x10", {}},
    };
    for (const Case& c : cases) {
        // A leading '+' and leading zeros are accepted. Zero, values above 65535, overflow, a
        // minus sign, surrounding spaces, hex and empty text give no port.
        EXPECT_EQ(parse_port(c.text), c.port) << c.text;
    }
}

}  // namespace
}  // namespace quiltarium
