// The body of POST /rotate: the request members in, the rotated file and its
// digest out.
#include "transform/rotate_route.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

#include <span>
#include <vector>

#include <boost/json.hpp>

#include "transform/transform.hpp"

namespace quiltarium::rotation_service048 {

namespace {

// The turn count of the request: a JSON integer (a boolean is not one, nor is 1.0)
// from 0 to 3; anything else is refused as the rotation refuses a count out of range.
int quarter_turns(const json::value& turns, bool mirror) {
    const std::int64_t value = exact_int64(turns).value_or(-1);
    if (value < 0 || value > 3 || (value == 0 && !mirror))
        throw UserError("Choose a right-angle rotation or horizontal mirror");
    return static_cast<int>(value);
}

// The rotated file of the request. The Base64 text of the largest accepted input
// is 11 MB: it is decoded in the body's own storage, so the file's bytes never
// take a second buffer of their own, and it goes before the answer is built.
embroidery::Bytes rotated(json::value& body) {
    // Members are taken in this order: data, format, turns, mirrorX.
    const std::span<const std::uint8_t> data = design_decoded_in_place(body);
    const json::value& format_member = require(body, "format");
    const json::value& turns = require(body, "turns");
    const json::value* mirror = find(body, "mirrorX");
    const std::string_view format = as_text(format_member, "format");

    // The members are judged in this order: format, mirror, then the turn count.
    check_format(format);
    if (mirror && !mirror->is_bool()) throw UserError("Horizontal mirror must be true or false");
    const bool mirror_x = mirror && mirror->get_bool();
    embroidery::Bytes result = rotate(data, format, quarter_turns(turns, mirror_x), mirror_x);
    body.get_object()["data"] = nullptr;
    return result;
}

}  // namespace

std::span<const std::uint8_t> design_decoded_in_place(json::value& body) {
    require(body, "data");  // MissingMember, or WrongType for a body that is no object
    json::value& data_member = body.get_object().find("data")->value();
    if (!data_member.is_string()) throw UserError("Invalid Base64: the data is not a text");
    json::string& text = data_member.get_string();
    const std::size_t size = base64_decode_strict_in_place(std::span<char>(text.data(), text.size()));
    return {reinterpret_cast<const std::uint8_t*>(text.data()), size};
}

JsonText rotate_route(json::value&& body) {
    const embroidery::Bytes result = rotated(body);
    // The answer's text as json_text writes it, with the Base64 text written in
    // its place: the largest answer (11 MB) is never built twice.
    const std::string digest = sha256_hex(std::span<const std::uint8_t>(result));
    constexpr std::string_view head = "{\"data\": \"", middle = "\", \"sha256\": \"", tail = "\"}";
    const std::size_t encoded = base64_encoded_size(result.size());
    std::string text;
    text.reserve(head.size() + encoded + middle.size() + digest.size() + tail.size());
    text += head;
    text.resize(head.size() + encoded);
    base64_encode_into(std::span<const std::uint8_t>(result), text.data() + head.size());
    text += middle;
    text += digest;
    text += tail;
    return JsonText{std::move(text)};
}

}  // namespace quiltarium::rotation_service048
