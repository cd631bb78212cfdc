// The stand-in's account function under /functions/v1/quiltarium/: device
// pairing (start, approve with a Supabase access token, exchange with the verifier
// whose SHA-256 is the challenge), sign-out, the account state, and the operations
// that the service passes through unchanged. Every operation is a POST of a JSON
// object answered by a JSON object; failures answer {"error": text}.
#include <algorithm>
#include <array>

#include "standin/internal.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"

namespace quiltarium::standin::detail {

namespace {

constexpr std::string_view FUNCTION_ROOT = "/functions/v1/quiltarium/";

// Operations that the service forwards from its loopback API as they are; the
// stand-in answers each with an echo of what it received.
constexpr std::array<std::string_view, 20> PASS_THROUGH = {
    "free/status",        "free/manual",          "free/reserve",      "free/complete",
    "free/cancel",        "batch/state",          "batch/config",      "batch/wallet-submit",
    "batch/wallet-status", "batch/prepare",       "batch/upload",      "batch/seal",
    "batch/checkout",     "batch/receipt",        "batch/import",      "batch/ack",
    "batch/cancel",       "batch/welcome-submit", "batch/welcome-seen", "batch/support-submit",
};

bool is_lower_hex_64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::string> text_of(const json::object& body, std::string_view key) {
    const json::value* value = body.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

// The account behind the device credential of the request, or nullptr.
Account* device_account(Data& data, const Incoming& request) {
    auto token = bearer(request);
    if (!token) return nullptr;
    const Device* device = data.find_device(*token);
    if (!device || device->revoked) return nullptr;
    return data.find_account(device->email);
}

Answer not_signed_in() { return function_error(401, "Not signed in"); }

Answer device_start(Data& data, const json::object& body) {
    auto challenge = text_of(body, "challenge");
    if (!challenge || !is_lower_hex_64(*challenge)) {
        return function_error(400, "The pairing challenge must be 64 lower-case hexadecimal digits");
    }
    std::string id = new_uuid();
    data.pairings[id] = Pairing{*challenge, std::nullopt, false};
    return json_answer(200, json::object{{"id", id}});
}

Answer device_approve(Data& data, const Incoming& request, const json::object& body) {
    auto token = bearer(request);
    auto session = token ? data.sessions.find(*token) : data.sessions.end();
    if (session == data.sessions.end() || session->second.ended) return not_signed_in();
    auto id = text_of(body, "id");
    auto pairing = id ? data.pairings.find(*id) : data.pairings.end();
    if (pairing == data.pairings.end()) return function_error(404, "Pairing not found");
    if (pairing->second.used) return function_error(409, "Pairing already used");
    pairing->second.email = session->second.email;
    return json_answer(200, json::object{{"ok", true}});
}

Answer device_exchange(Data& data, const json::object& body) {
    auto id = text_of(body, "id");
    auto verifier = text_of(body, "verifier");
    auto pairing = id ? data.pairings.find(*id) : data.pairings.end();
    if (pairing == data.pairings.end()) return function_error(404, "Pairing not found");
    if (pairing->second.used) return function_error(409, "Pairing already used");
    if (!pairing->second.email) return function_error(409, "Pairing not approved");
    if (!verifier || sha256_hex(*verifier) != pairing->second.challenge) {
        return function_error(400, "Pairing verifier does not match");
    }
    pairing->second.used = true;
    std::string token = data.settings.device_token_prefix + hex_lower(random_bytes(24));
    data.devices.push_back(Device{token, {}, *pairing->second.email, false});
    return json_answer(200, json::object{{"token", token}});
}

Answer device_signout(Data& data, const Incoming& request) {
    auto token = bearer(request);
    for (auto& device : data.devices) {
        if (token && device.matches(*token) && !device.revoked) {
            device.revoked = true;
            return json_answer(200, json::object{{"ok", true}});
        }
    }
    return not_signed_in();
}

}  // namespace

Answer serve_function(Data& data, const Incoming& request, const Target& target) {
    std::string_view operation = std::string_view(target.path).substr(FUNCTION_ROOT.size());

    // The gateway checks the publishable key before the function runs
    if (auto refusal = api_key_refusal(data, request)) return *refusal;
    if (request.method != "POST") return function_error(405, "Method not allowed");

    json::object body;
    if (!request.body.empty()) {
        json::value parsed;
        try {
            parsed = parse_json(request.body);
        } catch (const UserError&) {
            return function_error(400, "Invalid JSON body");
        }
        if (!parsed.is_object()) return function_error(400, "The request body must be a JSON object");
        body = std::move(parsed.as_object());
    }

    // Pairing: anonymous, or with the Supabase access token for the approval
    if (operation == "device/start") return device_start(data, body);
    if (operation == "device/approve") return device_approve(data, request, body);
    if (operation == "device/exchange") return device_exchange(data, body);
    if (operation == "device/signout") return device_signout(data, request);

    // Everything else belongs to a signed-in device. The operations with state of
    // their own come first; the rest of the pass-through operations echo.
    Account* account = device_account(data, request);
    if (!account) return not_signed_in();
    for (auto serve : {serve_labeling, serve_batch, serve_checkout}) {
        if (std::optional<Answer> answer = serve(data, *account, operation, body)) return *answer;
    }
    bool known = operation == "state" ||
                 std::find(PASS_THROUGH.begin(), PASS_THROUGH.end(), operation) != PASS_THROUGH.end();
    if (!known) return function_error(404, "Unknown operation");
    if (operation == "state") return json_answer(200, account_state(*account));
    return json_answer(200, json::object{{"ok", true},
                                         {"operation", operation},
                                         {"customer", account->customer},
                                         {"request", std::move(body)}});
}

}  // namespace quiltarium::standin::detail
