// Numbers that a pass-through route can carry unchanged. A JSON number is read
// into an integer when it is a whole number within 64 bits, else into a double;
// what is written on is that value. A whole number beyond 64 bits, or a decimal
// whose double is written back as another decimal, would reach the account
// service changed.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace quiltarium {

namespace {

// A decimal as sign, significant digits (no leading or trailing zeros) and the
// power of ten of the last digit. Zero has no digits.
struct Decimal {
    bool negative = false;
    std::string digits;
    long long exponent = 0;
    bool operator==(const Decimal&) const = default;
};

Decimal decimal_of(std::string_view text) {
    Decimal d;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        d.negative = true;
        ++i;
    }
    long long point = 0;  // digits after the decimal point
    bool fraction = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            fraction = true;
        } else if (c >= '0' && c <= '9') {
            if (!(d.digits.empty() && c == '0')) d.digits.push_back(c);
            if (fraction) ++point;
        } else {
            break;  // 'e' or 'E'
        }
    }
    long long power = 0;
    if (i < text.size()) {
        ++i;
        bool minus = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
        for (; i < text.size(); ++i)
            if (power < 1'000'000'000) power = power * 10 + (text[i] - '0');
        if (minus) power = -power;
    }
    d.exponent = power - point;
    while (!d.digits.empty() && d.digits.back() == '0') {
        d.digits.pop_back();
        ++d.exponent;
    }
    if (d.digits.empty()) d.exponent = 0;
    return d;
}

bool exact(double value, std::string_view literal) {
    if (!std::isfinite(value)) return false;
    // A whole number too large for 64 bits became a double.
    if (literal.find_first_of(".eE") == std::string_view::npos) return false;
    char shortest[64];
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, value);
    Decimal ours = decimal_of(std::string_view(shortest, static_cast<std::size_t>(written.ptr - shortest)));
    Decimal theirs = decimal_of(literal);
    // Zero keeps its sign in the double; "-0.0" and "0.0" both stay what they were.
    return ours == theirs;
}

struct NumberCheck {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::string number;  // the literal so far, when it came in parts
    bool inexact = false;

    using ec = boost::system::error_code;
    bool on_document_begin(ec&) { return true; }
    bool on_document_end(ec&) { return true; }
    bool on_object_begin(ec&) { return true; }
    bool on_object_end(std::size_t, ec&) { return true; }
    bool on_array_begin(ec&) { return true; }
    bool on_array_end(std::size_t, ec&) { return true; }
    bool on_key_part(std::string_view, std::size_t, ec&) { return true; }
    bool on_key(std::string_view, std::size_t, ec&) { return true; }
    bool on_string_part(std::string_view, std::size_t, ec&) { return true; }
    bool on_string(std::string_view, std::size_t, ec&) { return true; }
    bool on_number_part(std::string_view part, ec&) {
        number.append(part);
        return true;
    }
    bool on_int64(std::int64_t, std::string_view, ec&) { return done(); }
    bool on_uint64(std::uint64_t, std::string_view, ec&) { return done(); }
    bool on_double(double value, std::string_view part, ec&) {
        number.append(part);
        if (!exact(value, number)) inexact = true;
        return done();
    }
    bool on_bool(bool, ec&) { return true; }
    bool on_null(ec&) { return true; }
    bool on_comment_part(std::string_view, ec&) { return true; }
    bool on_comment(std::string_view, ec&) { return true; }

    bool done() {
        number.clear();
        return true;
    }
};

}  // namespace

void require_exact_numbers(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = 64;
    boost::json::basic_parser<NumberCheck> parser(options);
    boost::system::error_code failure;
    parser.write_some(false, text.data(), text.size(), failure);
    // A text that does not parse is refused by the parse that builds the value.
    if (!failure && parser.handler().inexact)
        throw UserError("A number in the request cannot be passed on exactly");
}

}  // namespace quiltarium
