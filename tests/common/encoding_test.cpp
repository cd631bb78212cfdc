/*
 * Tests for the text and identifier helpers, each test calling the library functions directly and
 * comparing against fixed answers, with no state shared between tests. UUIDs are read in every
 * accepted written form and always written back in one lower-case hyphenated form; new ones are
 * checked as random version-4 ids. Base64 is tested in both alphabets, and the in-place decoder is
 * checked against the allocating one. Hex, percent and form encoding, query parsing, SHA-256 and
 * random bytes are also covered.
 */
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace quiltarium;

TEST(Uuid, AcceptsEveryFormAndWritesCanonical) {
    const std::string want = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const char* in : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                           "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
        SCOPED_TRACE(in);
        // Braces, a URN prefix, upper case and missing hyphens all reduce to the same canonical
        // text.
        EXPECT_EQ(canonical_uuid(in), want);
    }
    for (const char* bad : {"", "0f8fad5b", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950ez",
                            "g f8fad5b-d9cb-469f-a165-70867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        SCOPED_TRACE(bad);
        // Refused inputs include a wrong length, a stray character, and an unbalanced brace.
        EXPECT_THROW(canonical_uuid(bad), UserError);
    }
}

TEST(Uuid, NewIdsAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = new_uuid();
        // A new id must already be in canonical form, so canonicalising it changes nothing.
        EXPECT_EQ(canonical_uuid(id), id);
        // In the canonical layout, index 14 (8 hex digits, a hyphen, 4 digits, a hyphen) is the
        // version digit.
        EXPECT_EQ(id[14], '4');
        // Index 19 is the variant digit; the standard variant leaves it as one of 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    // All 100 ids must differ, so the set holds one entry per draw.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Base64, EncodesAndDecodesStrictly) {
    struct {
        const char* raw;
        const char* text;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Inputs of 0 to 4 bytes give every padding case: none, "==" after one spare byte, and "="
        // after two.
        EXPECT_EQ(base64_encode(std::string_view(c.raw)), c.text);
        auto bytes = base64_decode_strict(c.text);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.raw);
    }
    for (const char* bad : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9v Zg==", "Z===", "Zg==Zg==", "Zm-v", "Zm_v",
                            "=Zm9", "Zg=a"}) {
        SCOPED_TRACE(bad);
        // The strict decoder refuses missing padding, any white space, padding in the middle or
        // before the data, and the URL-safe characters.
        EXPECT_THROW(base64_decode_strict(bad), UserError);
    }
    // Every character of both alphabets, at every place of a group.
    const std::string every("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf", 48);
    EXPECT_EQ(base64_encode(every), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    const auto every_bytes = base64_decode_strict("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    EXPECT_EQ(std::string(every_bytes.begin(), every_bytes.end()), every);
    // The URL-safe alphabet differs only in its last two characters, '-' and '_' in place of '+'
    // and '/'.
    EXPECT_EQ(base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(every.data()), every.size())),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    const std::uint8_t bin[] = {0xfb, 0xff, 0xbf};
    // 0xfb 0xff 0xbf splits into the 6-bit groups 62, 63, 62, 63, so it encodes as "-_-_".
    EXPECT_EQ(base64url_encode(bin), "-_-_");
    const std::uint8_t one[] = {0xff};
    // The URL-safe form drops padding: one byte gives two characters rather than "_w==".
    EXPECT_EQ(base64url_encode(one), "_w");
}

TEST(Base64, DecodesInPlaceAsIntoANewBuffer) {
    // Every length of a longer text (all 256 byte values, so every character of
    // the alphabet), and texts with a fault at each place a group can hold one.
    std::string raw;
    for (int i = 0; i < 256; ++i) raw += static_cast<char>(255 - i);
    std::vector<std::string> texts;
    // Lengths 0, 7, …, 252 step through every remainder mod 3, because 7 mod 3 is 1, so every
    // padding case is reached.
    for (std::size_t n = 0; n <= raw.size(); n += 7) texts.push_back(base64_encode(std::string_view(raw).substr(0, n)));
    for (const char* bad : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9vZm9v Zg==", "Z===", "Zg==Zg==", "Zm9vZm-v",
                            "Zm_v", "=Zm9", "Zg=a", "Zm9vZm9vZm9vZm9v*m9v", "Zm9vZm9vZm9vZm9vZm9vZm9vZ=9v"})
        texts.emplace_back(bad);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::string expected_failure, failure;
        std::vector<std::uint8_t> expected;
        try {
            expected = base64_decode_strict(text);
        } catch (const UserError& e) {
            expected_failure = e.what();
        }
        // The decoder overwrites its input; the returned size says how many leading bytes are the
        // result.
        std::string buffer = text;
        std::size_t size = 0;
        try {
            size = base64_decode_strict_in_place(buffer);
        } catch (const UserError& e) {
            failure = e.what();
        }
        // Both decoders must refuse the same texts with the same message; an empty string means
        // neither threw.
        EXPECT_EQ(failure, expected_failure);
        if (expected_failure.empty()) {
            EXPECT_EQ(std::string(buffer, 0, size), std::string(expected.begin(), expected.end()));
        }
    }
}

TEST(Encoding, HexPercentFormAndQuery) {
    // The length 3 keeps the leading zero byte, which a C string would end at.
    EXPECT_EQ(hex_lower(std::string_view("\x00\xab\x10", 3)), "00ab10");
    EXPECT_EQ(percent_encode("https://www.x.example/?reset=1"), "https%3A%2F%2Fwww.x.example%2F%3Freset%3D1");
    // Unreserved characters stay as they are; the space and each UTF-8 byte become %XX with
    // upper-case hex.
    EXPECT_EQ(percent_encode("a-b_c.d~e f\xc3\xa9"), "a-b_c.d~e%20f%C3%A9");
    EXPECT_EQ(form_encode({{"redirect_to", "http://127.0.0.1:5/cb"}, {"a b", "c&d"}}),
              "redirect_to=http%3A%2F%2F127.0.0.1%3A5%2Fcb&a+b=c%26d");
    // The query keeps its pairs in order, duplicates included. '+' decodes to a space, a key with
    // no '=' gets an empty value, and a malformed escape stays as written.
    auto q = parse_query("code=a%2Bb&x=1+2&flag&code=second&bad=%zz%4");
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"code", "a+b"}));
    EXPECT_EQ(q[1].second, "1 2");
    EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"flag", ""}));
    EXPECT_EQ(q[3].second, "second");
    EXPECT_EQ(q[4].second, "%zz%4");
}

TEST(Crypto, Sha256KnownAnswers) {
    EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(random_bytes(32).size(), 32u);
    // Two 32-byte draws are expected to differ; a chance match is negligible.
    EXPECT_NE(random_bytes(32), random_bytes(32));
}
