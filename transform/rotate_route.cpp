// The body of POST /rotate: the request members in, the rotated file and its
// digest out.
#include "transform/rotate_route.hpp"

#include <span>
#include <vector>

#include <boost/json.hpp>

#include "transform/transform.hpp"

namespace quiltarium::rotation_service048 {

namespace {

// The route, for a body the caller may let go of (`owned`) or not. The Base64 text
// of the largest accepted input is 11 MB; an owned body drops it as soon as it is
// decoded, before the rotation builds its patterns.
json::value route(const json::value& body, json::value* owned) {
    // Members are taken in this order: data, format, turns, mirrorX.
    const json::value& data_member = require(body, "data");
    if (!data_member.is_string()) throw UserError("Invalid Base64: the data is not a text");
    const std::vector<std::uint8_t> data = base64_decode_strict(data_member.get_string());
    if (owned) owned->get_object()["data"] = nullptr;
    const json::value& format = require(body, "format");
    const json::value& turns = require(body, "turns");
    const json::value* mirror = find(body, "mirrorX");
    const json::value no_mirror(false);

    const embroidery::Bytes result =
        rotate(data, as_text(format, "format"), turns, mirror ? *mirror : no_mirror);
    json::object answer;
    answer["data"] = base64_encode(std::span<const std::uint8_t>(result));
    answer["sha256"] = sha256_hex(std::span<const std::uint8_t>(result));
    return answer;
}

}  // namespace

json::value rotate_route(const json::value& body) { return route(body, nullptr); }

json::value rotate_route(json::value&& body) { return route(body, &body); }

}  // namespace quiltarium::rotation_service048
