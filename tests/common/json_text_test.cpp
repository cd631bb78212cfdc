/*
 * Tests for JSON reading and writing. parse_json turns text into boost::json values, refusing bad
 * input as UserError and keeping within a nesting bound and an optional ParseBudget. json_text and
 * the streaming JsonWriter must produce the same bytes in the spaced and compact styles, including
 * string escaping and number forms. The helpers require, as_text, counts_as_set, is_integer and
 * require_exact_numbers sort values into set or unset, integer or not, and numbers that can or
 * cannot pass on unchanged.
 */
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

#include <cmath>

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quiltarium;

TEST(JsonText, WritesValuesByteExact) {
    struct {
        const char* in;
        const char* spaced;
        const char* compact;
    } cases[] = {
        {R"({"a":1,"b":[true,null,"x"]})", R"({"a": 1, "b": [true, null, "x"]})", R"({"a":1,"b":[true,null,"x"]})"},
        {R"({})", "{}", "{}"},
        {R"([])", "[]", "[]"},
        {R"({"z":{"y":[]},"a":2})", R"({"z": {"y": []}, "a": 2})", R"({"z":{"y":[]},"a":2})"},
        {R"("caf\u00e9 \ud83e\uddf5")", R"("caf\u00e9 \ud83e\uddf5")", R"("caf\u00e9 \ud83e\uddf5")"},
        {R"("q\"b\\s\/\n\t\u0001\u007f")", R"("q\"b\\s/\n\t\u0001)" "\x7f" R"(")", nullptr},
        {"18446744073709551615", "18446744073709551615", nullptr},
        {"-9223372036854775808", "-9223372036854775808", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto v = parse_json(c.in);
        // The default style puts a space after each ',' and ':'. Members keep their parsed order,
        // so "z" stays before "a".
        EXPECT_EQ(json_text(v), c.spaced);
        // A null compact entry skips the compact check. Such cases show that "\/" is written as a
        // plain '/' and that U+007F is written raw.
        if (c.compact) {
            EXPECT_EQ(json_text(v, JsonStyle::compact), c.compact);
        }
    }
}

TEST(JsonText, EscapesRawNonAsciiAndInvalidUtf8) {
    EXPECT_EQ(json_text(json::value("\xc3\xa9\xf0\x9f\xa7\xb5")), R"("\u00e9\ud83e\uddf5")");
    EXPECT_EQ(json_text(json::value("a\xff" "b")), R"("a\ufffdb")");
    // A cut three-byte sequence gives one replacement character per byte left: two here.
    EXPECT_EQ(json_text(json::value("\xe2\x82")), R"("\ufffd\ufffd")");  // truncated sequence
}

TEST(JsonText, WritesDoublesInShortestRoundTripForm) {
    struct {
        double in;
        const char* out;
    } cases[] = {
        {1.0, "1.0"},       {0.0, "0.0"},        {-0.0, "-0.0"},      {0.1, "0.1"},
        {1e16, "1e+16"},    {1e-05, "1e-05"},    {0.0001, "0.0001"},  {1e15, "1000000000000000.0"},
        {123.456, "123.456"}, {-2.5, "-2.5"},    {1.5e300, "1.5e+300"}, {2.5e-7, "2.5e-07"},
        {123456789012345678.0, "1.2345678901234568e+17"}, {5e-324, "5e-324"},
        {9999999999999998.0, "9999999999999998.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // Whole numbers keep a ".0" up to 1e15 and switch to exponent form at 1e16. Exponents
        // carry a sign and at least two digits, as in "1e-05".
        EXPECT_EQ(json_text(json::value(c.in)), c.out);
        // Reading the written text back must give the same double exactly.
        EXPECT_EQ(parse_json(c.out).as_double(), c.in);
    }
}

TEST(ParseJson, RefusesBadTextWithParserMessage) {
    // The refused texts are empty input, an unclosed object, a missing value, a trailing comma, a
    // cut literal, trailing text and invalid UTF-8 in a string.
    for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x", "\"\xff\""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_json(bad), UserError);
    }
    EXPECT_NO_THROW(parse_json(" {\"a\": [1, 2]}\n "));
}

TEST(ParseJson, BoundsNesting) {
    std::string deep(100000, '[');
    // 100000 nested arrays is refused as UserError; the limit lies somewhere between 60 and
    // 100000.
    EXPECT_THROW(parse_json(deep + std::string(100000, ']')), UserError);
    std::string ok(60, '[');
    EXPECT_NO_THROW(parse_json(ok + std::string(60, ']')));
}

TEST(JsonAccess, FailureKinds) {
    auto body = parse_json(R"({"items": [], "zero": 0, "text": ""})");
    // require returns a reference to the member itself, so its address matches the object's own
    // entry.
    EXPECT_EQ(&require(body, "items"), body.as_object().if_contains("items"));
    try {
        require(body, "quote");
        FAIL();
    } catch (const MissingMember& e) {
        // A missing member's message is just the quoted key.
        EXPECT_STREQ(e.what(), "'quote'");
    }
    EXPECT_THROW(require(parse_json("[1]"), "items"), WrongType);
    // A number where text is needed is WrongType; the second argument names the member.
    EXPECT_THROW(as_text(parse_json("1"), "format"), WrongType);

    struct {
        const char* json;
        bool set;
    } cases[] = {{"false", false}, {"null", false}, {"0", false}, {"0.0", false}, {"\"\"", false},
                 {"[]", false}, {"{}", false}, {"true", true}, {"1", true}, {"\"a\"", true},
                 {"[0]", true}, {"{\"a\":0}", true}, {"-1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto v = parse_json(c.json);
        // Unset means false, null, zero, an empty string, or an empty array or object. An array
        // holding a zero and a negative number both count as set.
        EXPECT_EQ(counts_as_set(&v), c.set);
    }
    EXPECT_FALSE(counts_as_set(nullptr));
    EXPECT_TRUE(is_integer(parse_json("3")));
    EXPECT_FALSE(is_integer(parse_json("3.0")));
    // Only numbers written as integers count, so 3.0 and the exponent form 1e2 do not.
    EXPECT_FALSE(is_integer(parse_json("1e2")));
    EXPECT_FALSE(is_integer(parse_json("true")));
}

TEST(JsonNumbers, OnlyNumbersThatPassOnUnchangedAreAccepted) {
    struct {
        const char* json;
        bool exact;
    } cases[] = {
        {"1", true},
        {"18446744073709551615", true},  // the largest unsigned 64-bit integer
        {"18446744073709551616", false},
        {"-9223372036854775808", true},
        {"-9223372036854775809", false},
        {"1e309", false},
        {"-1e309", false},
        {"1e-400", false},  // becomes zero
        {"0.1", true},
        {"1.50", true},  // the same number, written 1.5
        {"1E+2", true},
        {"0.30000000000000004", true},
        {"0.1000000000000000000001", false},
        {"123456789012345678901234567890.0", false},
        {"-0.0", true},
        {R"({"a": [1, 2.5, {"b": "1e999"}], "c": null})", true},  // a text is no number
        {R"({"a": [1, {"b": 1e999}]})", false},
        {R"({"quantity": 99999999999999999999})", false},
    };
    // A text is accepted only if every number in it parses to a value that writes back as the same
    // number. Values beyond the 64-bit integer range, overflow to infinity, underflow to zero and
    // digits lost to rounding are refused. Numbers inside strings are ignored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.exact) {
            EXPECT_NO_THROW(require_exact_numbers(c.json));
        } else {
            try {
                require_exact_numbers(c.json);
                ADD_FAILURE() << "accepted";
            } catch (const UserError& e) {
                EXPECT_STREQ(e.what(), "A number in the request cannot be passed on exactly");
            }
        }
    }
}

TEST(ParseBudget, ParsesAreCountedUntilTheirValuesAreReleased) {
    // The budget is 4 << 20, which is 4194304 bytes.
    ParseBudget budget(4 << 20);
    std::string zeros = "[0";
    for (int i = 0; i < 20000; ++i) zeros += ",0";
    zeros += "]";
    {
        const json::value first = parse_json(zeros, budget);
        EXPECT_EQ(first.as_array().size(), 20001u);
        // Each of the 20001 elements costs at least one json::value.
        EXPECT_GT(budget.used(), 20001u * sizeof(json::value) - 1);
        // Another parse that does not fit beside the first is refused; the first stays.
        std::string more = "[0";
        // An array ten times longer than the first is used for a parse that cannot fit beside it.
        for (int i = 0; i < 200000; ++i) more += ",0";
        more += "]";
        try {
            parse_json(more, budget);
            ADD_FAILURE() << "parsed beyond the budget";
        } catch (const UserError& e) {
            EXPECT_STREQ(e.what(), "Request too large");
        }
        // A refused parse leaves the earlier value as it was.
        EXPECT_EQ(first.as_array().size(), 20001u);
        // What fits still parses.
        EXPECT_EQ(parse_json(R"({"a": [1, 2, "three"]})", budget).at("a").as_array().size(), 3u);
    }
    // Destroying the values at the end of the block gives their bytes back to the budget.
    EXPECT_EQ(budget.used(), 0u) << "released with the values";
    EXPECT_THROW(parse_json("[1,", budget), UserError);
    // A parse that fails on bad text releases whatever it had taken.
    EXPECT_EQ(budget.used(), 0u);
}

TEST(JsonWriter, PiecesWriteWhatTheWholeValueWrites) {
    const json::value whole = parse_json(
        R"({"a": [1, -2, 18446744073709551615, 2.5, true, false, null, "x"], "b": {}, "c": [], )"
        R"("d": {"e": [[], {"f": "g"}], "h": 1e+16}, "i": {"j": [0]}})");
    for (JsonStyle style : {JsonStyle::spaced, JsonStyle::compact}) {
        JsonWriter out(style);
        out.begin_object();
        out.key("a");
        out.begin_array();
        out.integer(1);
        out.integer(-2);
        out.unsigned_integer(18446744073709551615ull);
        out.real(2.5);
        out.boolean(true);
        out.boolean(false);
        out.null();
        out.string("x");
        out.end_array();
        out.key("b");
        out.begin_object();
        out.end_object();
        out.key("c");
        out.begin_array();
        out.end_array();
        out.key("d");
        // value() writes a whole subvalue at this point.
        out.value(whole.at("d"));
        out.key("i");
        // raw() appends text as it stands, so it matches only when it is written in the same
        // style.
        out.raw(json_text(whole.at("i"), style));
        out.end_object();
        EXPECT_EQ(out.text(), json_text(whole, style));
        // take() hands over the text and leaves the writer empty, as the size check shows.
        EXPECT_EQ(out.take(), json_text(whole, style));
        EXPECT_EQ(out.size(), 0u);
    }
    JsonWriter numbers;
    numbers.begin_array();
    // NaN and infinity have no JSON form and are written as null.
    for (double d : {0.0, -0.0, 1e-05, 123456789012345678.0, std::nan(""), HUGE_VAL}) numbers.real(d);
    numbers.end_array();
    EXPECT_EQ(numbers.text(), "[0.0, -0.0, 1e-05, 1.2345678901234568e+17, null, null]");
}

TEST(JsonWriter, EscapesAtEveryPlaceOfALongText) {
    // Escapes before, inside and after the runs the writer copies eight bytes at a time.
    const std::string plain = "0123456789abcdef0123456789abcdef/~ !";
    for (std::string_view special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff", "\xf0\x9f\xa7\xb5"}) {
        // Each special piece is inserted at every one of the 37 places in the 36-byte plain text.
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string text = plain;
            text.insert(at, special);
            std::string expected = "\"" + plain.substr(0, at);
            if (special == "\"") expected += "\\\"";
            else if (special == "\\") expected += "\\\\";
            else if (special == "\n") expected += "\\n";
            else if (special == "\x01") expected += "\\u0001";
            else if (special == "\x1f") expected += "\\u001f";
            else if (special == "\x7f") expected += "\x7f";
            else if (special == "\xc3\xa9") expected += "\\u00e9";
            else if (special == "\xff") expected += "\\ufffd";
            else expected += "\\ud83e\\uddf5";
            expected += plain.substr(at) + "\"";
            SCOPED_TRACE(expected);
            EXPECT_EQ(json_text(json::value(text)), expected);
            JsonWriter out;
            out.string(text);
            EXPECT_EQ(out.text(), expected);
        }
    }
}

TEST(JsonWriter, KeepsTheCapacityOfTheBufferHandedIn) {
    JsonWriter first;
    first.value(json::value(std::string(100000, 'x')));
    std::string buffer = first.take();
    // 100000 characters plus the two quotes give 100002.
    EXPECT_EQ(buffer.size(), 100002u);
    const std::size_t capacity = buffer.capacity();
    const char* data = buffer.data();
    // A writer built from a moved-in string starts empty but keeps that string's storage.
    JsonWriter second(std::move(buffer), JsonStyle::spaced);
    EXPECT_EQ(second.size(), 0u);
    second.value(parse_json(R"({"a": [1, 2]})"));
    EXPECT_EQ(second.text(), R"({"a": [1, 2]})");
    std::string again = second.take();
    EXPECT_EQ(again, R"({"a": [1, 2]})");
    // Because the storage is reused, the text comes back in the same memory with at least the old
    // capacity.
    EXPECT_EQ(again.data(), data) << "written in the same memory";
    EXPECT_GE(again.capacity(), capacity);
}
