// Fuzz target for our JSON reading: request bodies under a parse budget, answers of
// the account service at their deeper nesting, and the exact number text. Beyond
// not crashing, whatever parses must be written back as a text that parses to the
// same text again (every number with the text it came with, so nothing drifts on a
// second pass), in both styles; and the exact readings of every number must agree
// with one another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace {

using namespace quiltarium;

void check(bool condition) {
    if (!condition) std::abort();
}

// The readings of one number agree: a whole number equals itself exactly, and a
// number that counts as set is not zero.
void check_number(const json::value& value) {
    const std::optional<int> zero = compare_exactly(value, 0);
    check(zero.has_value());
    check(counts_as_set(&value) == (*zero != 0));
    if (const std::optional<std::int64_t> whole = exact_int64(value)) {
        check(is_integer(value));
        check(compare_exactly(value, *whole) == 0);
        check((*whole == 0) == (*zero == 0));
    }
    check(!is_text(value));
}

void walk(const json::value& value) {
    if (is_json_number(value)) return check_number(value);
    if (const json::array* items = value.if_array())
        for (const json::value& item : *items) walk(item);
    if (const json::object* members = value.if_object())
        for (const auto& member : *members) walk(member.value());
}

void round_trip(const json::value& value, JsonStyle style) {
    static ParseBudget* roomy = new ParseBudget(std::size_t{1} << 30);
    const std::string once = json_text(value, style);
    const json::value again = parse_json(once, *roomy, ANSWER_DEPTH);
    check(json_text(again, style) == once);
    check(json_text(json::value(again), style) == once);  // a copy carries the same text
}

void parse_as(std::string_view text, std::size_t depth) {
    static ParseBudget* budget = new ParseBudget(std::size_t{8} << 20);
    json::value value;
    try {
        value = parse_json(text, *budget, depth);
    } catch (const UserError&) {
        return;  // refused: not JSON, too deep, or over the budget
    }
    walk(value);
    round_trip(value, JsonStyle::spaced);
    round_trip(value, JsonStyle::compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    parse_as(text, REQUEST_DEPTH);
    parse_as(text, ANSWER_DEPTH);
    // Refused or read, the plain form agrees with the counted one.
    try {
        const json::value value = parse_json(text);
        check(json_text(value) == json_text(parse_json(json_text(value))));
    } catch (const UserError&) {
    }
    return 0;
}
