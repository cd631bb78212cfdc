// Answers written as JSON text (a quote, the account state, a rotation, a drawing,
// any route's answer), read back for the tests that look into them. Header-only,
// over common/ alone.
#pragma once

#include <utility>
#include <variant>

#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium::test_support {

// The value of an answer's text, read as the page reads it.
inline json::value parsed(const JsonText& answer) { return parse_json(answer.text); }

// The value of a route's answer (bridge/routes.hpp's Answer), whichever form the
// route answers in.
template <class... Forms>
json::value parsed(std::variant<Forms...> answer) {
    if (const JsonText* text = std::get_if<JsonText>(&answer)) return parsed(*text);
    return std::move(std::get<json::value>(answer));
}

}  // namespace quiltarium::test_support
