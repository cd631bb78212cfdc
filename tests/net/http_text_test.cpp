/*
 * Checks the text layer of the HTTP code without sockets. find_head_end locates where a request
 * head ends, and parse_head turns that head into a Request or a refusal status. answer_head and
 * standard_error build the answer, http_date formats timestamps, and parse_content_length reads a
 * length value. Each test feeds a table or a fixed input and compares against exact bytes or
 * values.
 */
#include "net/http_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace quiltarium::net {
namespace {

// Each end is the offset just past the empty line, for either line ending. The first case is 14
// bytes of request line plus two CRLFs, giving 18; adding "Host: a\r\n" gives 16 + 9 + 2 = 27.
// Empty lines before the request line don't end the head, so four bytes of CRLFs alone give npos.
TEST(FindHeadEnd, EndsAtTheEmptyLine) {
    struct {
        std::string bytes;
        std::size_t end;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", 18},
        {"GET / HTTP/1.0\r\nHost: a\r\n\r\nbody", 27},
        {"GET / HTTP/1.0\n\nbody", 16},
        {"GET / HTTP/1.0\nHost: a\r\n\r\n", 26},
        {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", 22},  // empty lines before the request line
        {"GET / HTTP/1.0\r\nHost: a\r\n", std::string::npos},
        {"GET / HTTP/1.0\r\n\r", std::string::npos},
        {"\r\n\r\n", std::string::npos},
        {"", std::string::npos},
    };
    for (const auto& c : cases) {
        // Prints the input bytes on a failure, since the loop alone doesn't show which row failed.
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(find_head_end(c.bytes), c.end);
    }
}

TEST(ParseHead, KeepsMethodTargetAndEveryFieldInOrder) {
    auto parsed = parse_head(
        "POST /step?x=1&y=%20 HTTP/1.1\r\n"
        "Host: 127.0.0.1:4272\r\n"
        "content-length:  12 \r\n"
        "X-Dup: one\r\n"
        "x-dup: two\r\n"
        "Empty:\r\n"
        "\r\n");
    // parse_head returns a variant, and stopping here keeps the std::get below from throwing
    // bad_variant_access on a refusal.
    ASSERT_TRUE(std::holds_alternative<Request>(parsed));
    const Request& r = std::get<Request>(parsed);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/step?x=1&y=%20");
    // The five fields are Host, content-length, both X-Dup lines as separate entries, and Empty. A
    // name keeps the case it was sent in, while the value "  12 " loses its surrounding spaces.
    ASSERT_EQ(r.headers.size(), 5u);
    EXPECT_EQ(r.headers[1].name, "content-length");
    EXPECT_EQ(r.headers[1].value, "12");
    // Lookup ignores the case of the name. With duplicates, header returns the first value and
    // header_count counts all of them.
    EXPECT_EQ(r.header("CONTENT-LENGTH"), "12");
    EXPECT_EQ(r.header("x-dup"), "one");
    EXPECT_EQ(r.header_count("X-DUP"), 2u);
    // A field that is present with an empty value gives an empty string, while an absent field
    // gives nullopt.
    EXPECT_EQ(r.header("empty"), "");
    EXPECT_EQ(r.header("Origin"), std::nullopt);
    EXPECT_EQ(r.header_count("Origin"), 0u);
}

TEST(ParseHead, LeavesFieldValuesUninterpreted) {
    // The route guards answer these themselves; the parser must not refuse them.
    for (const char* value : {"abc", "-1", "12000000", "1, 2", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        // Each value is stored as sent; non-numbers and out-of-range numbers are not read here.
        auto parsed = parse_head(std::string("POST / HTTP/1.1\r\nContent-Length: ") + value + "\r\n\r\n");
        ASSERT_TRUE(std::holds_alternative<Request>(parsed));
        EXPECT_EQ(std::get<Request>(parsed).header("Content-Length"), value);
    }
}

// Syntax faults in the request line or a field give 400. Only the well-formed but unsupported
// version 2.0 gives 505, and HTTP/0.9 is refused as a syntax fault.
TEST(ParseHead, RefusesMalformedHeads) {
    struct {
        std::string head;
        int status;
    } cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET /\r\n\r\n", 400},                     // HTTP/0.9 form
        {"GET  / HTTP/1.1\r\n\r\n", 400},           // double space
        {"GET / HTTP/1.1 \r\n\r\n", 400},           // trailing space
        {"GET / HTTP/1.1 extra\r\n\r\n", 400},
        {"G(T / HTTP/1.1\r\n\r\n", 400},            // method is not a token
        {" GET / HTTP/1.1\r\n\r\n", 400},
        {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},       // control character in the target
        {"GET / FTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1\r\n\r\n", 400},
        {"GET / HTTP/x.1\r\n\r\n", 400},
        {"GET / HTTP/0.9\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},  // space before the colon
        {"GET / HTTP/1.1\r\n: a\r\n\r\n", 400},       // empty name
        {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", 400},
        {std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), 400},
        {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX(y): a\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto parsed = parse_head(c.head);
        // Refusals come back as the int alternative, holding the status to answer with.
        ASSERT_TRUE(std::holds_alternative<int>(parsed));
        EXPECT_EQ(std::get<int>(parsed), c.status);
    }
}

TEST(ParseHead, AcceptsBareLineFeedsAndObsText) {
    // Bare LF line endings and bytes above 0x7F are accepted in the target and in field values,
    // and the value's trailing tab is trimmed.
    auto parsed = parse_head("GET /caf\xc3\xa9 HTTP/1.0\nX-Name: \xc3\xa9t\xc3\xa9\t\n\n");
    ASSERT_TRUE(std::holds_alternative<Request>(parsed));
    EXPECT_EQ(std::get<Request>(parsed).target, "/caf\xc3\xa9");
    EXPECT_EQ(std::get<Request>(parsed).header("x-name"), "\xc3\xa9t\xc3\xa9");
}

TEST(AnswerHead, WritesStatusServerDateThenHeadersInOrder) {
    Response response;
    response.status = 404;
    response.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"}};
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
    // The status line is HTTP/1.0 whatever version the request named. Server and Date come first,
    // then the response's headers in the given order, then the empty line. No body and no
    // Content-Length are written.
    EXPECT_EQ(answer_head(response, "Quiltarium", when),
              "HTTP/1.0 404 Not Found\r\n"
              "Server: Quiltarium\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Content-Type: application/json\r\n"
              "Cache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "\r\n");
}

TEST(AnswerHead, RefusesHeadersThatWouldSplitTheAnswer) {
    // A CR, LF or NUL in a value, a space in a name, or an empty name each make answer_head throw
    // rather than write a line that could start another header.
    for (Header bad : {Header{"Location", "/a\r\nSet-Cookie: x=1"}, Header{"X", "a\nb"},
                       Header{"X", std::string("a\0b", 3)}, Header{"Bad Name", "v"}, Header{"", "v"}}) {
        SCOPED_TRACE(bad.name + ": " + bad.value);
        Response response;
        response.headers.push_back(bad);
        EXPECT_THROW(answer_head(response, "Quiltarium", std::chrono::system_clock::now()),
                     std::invalid_argument);
    }
}

TEST(StandardError, IsPlainTextWithTheReasonPhrase) {
    struct {
        int status;
        const char* reason;
    } cases[] = {{400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
                 {501, "Not Implemented"}, {505, "HTTP Version Not Supported"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // standard_error answers with exactly one Content-Type field and the reason phrase as the
        // body.
        Response r = standard_error(c.status);
        EXPECT_EQ(r.status, c.status);
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].name, "Content-Type");
        EXPECT_EQ(r.headers[0].value, "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, c.reason);
        EXPECT_EQ(reason_phrase(c.status), c.reason);
    }
    // A status with no known phrase gives an empty phrase, not an error.
    EXPECT_EQ(reason_phrase(299), "");
}

TEST(HttpDate, UsesEnglishNamesAndTwoDigitFields) {
    using namespace std::chrono;
    // The three instants cover the epoch, a century leap day and the last second of 2099.
    EXPECT_EQ(http_date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http_date(system_clock::time_point(seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(http_date(system_clock::time_point(seconds(4102444799))), "Thu, 31 Dec 2099 23:59:59 GMT");
}

}  // namespace
}  // namespace quiltarium::net

TEST(ContentLength, OneReadingForEveryServer) {
    struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"12", 12},
        {" \t11999999 ", 11999999},
        {"+5", 5},
        {"-1", -1},
        {"99999999999999999999999", INT64_MAX},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Leading and trailing spaces or tabs and a plus sign are allowed. A minus sign is read,
        // and digits past the int64 range saturate at INT64_MAX. Anything else, including empty or
        // blank text, gives nullopt.
        EXPECT_EQ(quiltarium::net::parse_content_length(c.text), c.value);
    }
}
