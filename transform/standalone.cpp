// The standalone rotation service: rotation alone, over HTTP/1.0 on the loopback
// address, for the organizer page served from http://127.0.0.1:4210.
//
// Requests from any other origin or naming any other host are refused before the
// body is read. JSON answers carry Content-Type, Cache-Control and the CORS header,
// in that order; the 403 and 404 refusals are the HTTP server's plain standard
// answers. Every failure of a rotation request is answered 400 with its message.
#include "transform/service.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "net/http_text.hpp"
#include "transform/rotate_route.hpp"
#include "transform/transform.hpp"

namespace quiltarium::rotation_service048 {
namespace {

// Bodies are bounded in decimal bytes, exclusive: the Base64 form of the largest
// accepted input (11,184,812 characters) and its JSON fit below.
constexpr std::int64_t MAX_BODY_BYTES = 12'000'000;

net::Response json_answer(int status, std::string text) {
    net::Response response;
    response.status = status;
    response.headers = {
        {"Content-Type", "application/json"},
        {"Cache-Control", "no-store"},
        {"Access-Control-Allow-Origin", std::string(STANDALONE_ORIGIN)},
    };
    response.body = std::move(text);
    return response;
}

net::Response json_answer(int status, const json::value& value) { return json_answer(status, json_text(value)); }

net::Response error_answer(std::string message) {
    if (message.empty()) message = "Rotated file validation failed";
    json::object body;
    body["error"] = message;
    return json_answer(400, body);
}

bool header_is(const net::Request& request, std::string_view name, std::string_view expected) {
    const std::optional<std::string_view> value = request.header(name);
    return value && *value == expected;
}

// Content-Length as a decimal integer; absent counts as 0. A sign is accepted so
// that "-1" is refused as a size, not as a number; digits beyond any sane size are
// still a number, just far too large.
std::int64_t content_length(const net::Request& request) {
    const std::optional<std::string_view> header = request.header("Content-Length");
    if (!header) return 0;
    const std::optional<std::int64_t> value = net::parse_content_length(*header);
    if (!value)
        throw UserError("Content-Length is not a whole number: '" + std::string(*header) + "'");
    return *value;
}

// POST /rotate after the header and path checks.
net::Response rotation_request(net::Exchange& exchange) {
    const std::int64_t length = content_length(exchange.request());
    if (length <= 0 || length >= MAX_BODY_BYTES) throw UserError("Invalid request size");
    // The loopback API's budgets: the body's bytes count against the server's body
    // budget while they arrive, and what its parse builds against the process's
    // parse budget while it is held. The text (under 12 MB) is dropped once parsed.
    json::value body = parse_json(exchange.read_body(static_cast<std::size_t>(length)), request_parse_budget());
    // The answer's text is written at its final size.
    return json_answer(200, rotate_route(std::move(body)).text);
}

}  // namespace

void handle_standalone(net::Exchange& exchange, std::uint16_t port) {
    const net::Request& request = exchange.request();
    const std::string host = "127.0.0.1:" + std::to_string(port);

    if (request.method == "OPTIONS") {
        // The CORS preflight: only the page's origin; no Host check.
        if (!header_is(request, "Origin", STANDALONE_ORIGIN)) return exchange.send(net::standard_error(403));
        net::Response response;
        response.status = 204;
        response.headers = {
            {"Access-Control-Allow-Origin", std::string(STANDALONE_ORIGIN)},
            {"Access-Control-Allow-Headers", "Content-Type"},
            {"Access-Control-Allow-Methods", "POST"},
        };
        return exchange.send(response);
    }

    if (request.method == "GET") {
        if (!header_is(request, "Host", host)) return exchange.send(net::standard_error(403));
        if (request.target != "/health") return exchange.send(net::standard_error(404));
        json::array formats;
        for (std::string_view name : FORMATS) formats.emplace_back(name);  // already sorted
        json::object health;
        health["rotation"] = 1;
        health["formats"] = std::move(formats);
        return exchange.send(json_answer(200, health));
    }

    if (request.method == "POST") {
        // The charset parameter is not tolerated: the page sends exactly this type.
        if (!header_is(request, "Origin", STANDALONE_ORIGIN) || !header_is(request, "Host", host) ||
            !header_is(request, "Content-Type", "application/json"))
            return exchange.send(net::standard_error(403));
        if (request.target != "/rotate") return exchange.send(net::standard_error(404));

        net::Response response;
        try {
            response = rotation_request(exchange);
        } catch (const std::exception& failure) {
            response = error_answer(failure.what());
        } catch (...) {
            response = error_answer({});
        }
        return exchange.send(response);
    }

    // The server passes only the methods it was configured with.
    exchange.send(net::standard_error(501));
}

std::unique_ptr<net::HttpServer> make_standalone_server(std::uint16_t port) {
    net::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = port;
    options.methods = {"GET", "POST", "OPTIONS"};
    options.same_user_only = true;  // the organizer's user only
    // The Host check names the port actually bound, known only after binding; no
    // request is accepted before serve() runs, which is after the store below.
    auto bound = std::make_shared<std::atomic<std::uint16_t>>(port);
    auto server = std::make_unique<net::HttpServer>(
        options, [bound](net::Exchange& exchange) { handle_standalone(exchange, bound->load()); });
    bound->store(server->port());
    return server;
}

}  // namespace quiltarium::rotation_service048
