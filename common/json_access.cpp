// Member access with the failure kinds the loopback API maps to answers.
#include "common/errors.hpp"
#include "common/json.hpp"

#include <boost/json.hpp>

namespace quiltarium {
namespace {

// Names a JSON kind in the words the error messages use, so int64, uint64 and double all read as
// "number".
const char* kind_name(json::kind kind) {
    switch (kind) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "text";
    case json::kind::array: return "list";
    case json::kind::object: return "object";
    }
    // A kind outside the cases above falls back to a neutral word instead of leaving the message
    // without one.
    return "value";
}

}  // namespace

const json::object& as_object(const json::value& value, std::string_view what) {
    if (!value.is_object()) {
        // Example: an array passed with what "The request body" throws "The request body must be a
        // JSON object, not list".
        throw WrongType(std::string(what) + " must be a JSON object, not " + kind_name(value.kind()));
    }
    return value.get_object();
}

const std::string_view as_text(const json::value& value, std::string_view what) {
    if (!value.is_string()) {
        throw WrongType(std::string(what) + " must be text, not " + kind_name(value.kind()));
    }
    return value.get_string();
}

const json::value* find(const json::value& object, std::string_view key) {
    // Any non-object throws WrongType naming "The request body", even when the value checked is a
    // nested one.
    return as_object(object, "The request body").if_contains(key);
}

const json::value& require(const json::value& object, std::string_view key) {
    // Absence and wrong type stay distinct: MissingMember carries the key for its answer, while
    // WrongType comes from find.
    const json::value* member = find(object, key);
    if (!member) throw MissingMember(std::string(key));
    return *member;
}

const json::value& require(const json::object& object, std::string_view key) {
    // For an object already checked, so no type check is repeated.
    const json::value* member = object.if_contains(key);
    if (!member) throw MissingMember(std::string(key));
    return *member;
}

bool counts_as_set(const json::value* value) {
    if (!value) return false;
    switch (value->kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return value->get_bool();
    case json::kind::int64: return value->get_int64() != 0;
    case json::kind::uint64: return value->get_uint64() != 0;
    // Both 0.0 and -0.0 compare equal to 0.0 and count as unset, while the text "0" counts as set.
    case json::kind::double_: return value->get_double() != 0.0;
    case json::kind::string: return !value->get_string().empty();
    case json::kind::array: return !value->get_array().empty();
    case json::kind::object: return !value->get_object().empty();
    }
    return false;
}

bool is_integer(const json::value& value) {
    // A literal written with a fraction or exponent, such as 2.0, is parsed as a double and so is
    // not counted.
    return value.is_int64() || value.is_uint64();
}

}  // namespace quiltarium
