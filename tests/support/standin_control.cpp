// StandinControl: one HTTP/1.0 exchange with the control port per call, through
// the raw HTTP client.
#include "tests/support/standin_control.hpp"

#include <stdexcept>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "tests/support/http.hpp"

namespace quiltarium::test_support {
namespace {

namespace json = boost::json;

// Sends Host, Content-Type and Content-Length on every request, including a GET with an empty body
// (Content-Length: 0). No connection, or any status other than 200, throws with the path, the
// status and the answer body. Otherwise the body is parsed as JSON.
json::value exchange(std::uint16_t port, std::string_view method, std::string_view path, std::string_view body) {
    const HttpAnswer answer =
        send_request(port, raw_request(method, path,
                                       {"Host: " + host_of(port), "Content-Type: application/json",
                                        "Content-Length: " + std::to_string(body.size())},
                                       body));
    if (!answer.connected) throw std::runtime_error("stand-in control: no connection to port " + std::to_string(port));
    if (answer.status != 200) {
        throw std::runtime_error("stand-in control " + std::string(path) + ": status " + std::to_string(answer.status) +
                                 ": " + answer.body);
    }
    return parse_json(answer.body);
}

// Each field must be present and a string, or the boost::json accessors throw. The headers are an
// array of {name, value} objects, kept in the order they are sent.
StandinRecord read_record(const json::value& value) {
    const json::object& object = value.as_object();
    StandinRecord record;
    record.method = json::value_to<std::string>(object.at("method"));
    record.target = json::value_to<std::string>(object.at("target"));
    record.path = json::value_to<std::string>(object.at("path"));
    record.body = json::value_to<std::string>(object.at("body"));
    for (const auto& h : object.at("headers").as_array()) {
        record.headers.emplace_back(json::value_to<std::string>(h.at("name")), json::value_to<std::string>(h.at("value")));
    }
    return record;
}

}  // namespace

// Linear scan that lowercases both names each time, so "content-type" matches "Content-Type". The
// first match wins, and its value is returned as a copy.
std::optional<std::string> StandinRecord::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (lower_ascii(key) == lower_ascii(name)) return value;
    }
    return std::nullopt;
}

json::value StandinControl::control_get(std::string_view path) const { return exchange(control_port_, "GET", path, ""); }

// The body is serialised with json_text before sending.
json::value StandinControl::control_post(std::string_view path, const json::value& body) const {
    return exchange(control_port_, "POST", path, json_text(body));
}

void StandinControl::reset() { control_post("/control/reset", json::object{}); }

json::value StandinControl::seed_account(const json::value& account) { return control_post("/control/accounts", account); }

json::value StandinControl::seed_account(std::string_view email, std::string_view password, std::string_view state,
                                         std::int64_t credits) {
    // Builds the four-field account object and passes it to the JSON overload, so both overloads
    // post to the same route.
    return seed_account(json::object{{"email", email}, {"password", password}, {"state", state}, {"credits", credits}});
}

json::value StandinControl::set_settings(const json::value& settings) {
    return control_post("/control/settings", settings);
}

void StandinControl::script(const StandinScript& script) {
    json::object body{{"path", script.path}};
    if (script.status) body["status"] = *script.status;
    if (script.body) body["body"] = *script.body;
    if (script.raw_body) body["raw_body"] = *script.raw_body;
    if (!script.headers.empty()) {
        json::object headers;
        // Headers go into a JSON object, so a name given twice keeps only its last value.
        for (const auto& [name, value] : script.headers) headers[name] = value;
        body["headers"] = std::move(headers);
    }
    if (script.delay_ms) body["delay_ms"] = script.delay_ms;
    if (script.drop) body["drop"] = true;
    if (script.times != 1) body["times"] = script.times;
    control_post("/control/script", body);
}

// Fetches every recorded request in one GET and converts each with read_record, in the order of
// the answer's array.
std::vector<StandinRecord> StandinControl::requests() const {
    std::vector<StandinRecord> out;
    const json::value answer = control_get("/control/requests");
    for (const auto& item : answer.at("requests").as_array()) out.push_back(read_record(item));
    return out;
}

// Compares the query-less path exactly. The records are moved out of the temporary vector that
// requests() returned.
std::vector<StandinRecord> StandinControl::requests_to(std::string_view path) const {
    std::vector<StandinRecord> out;
    for (auto& record : requests()) {
        if (record.path == path) out.push_back(std::move(record));
    }
    return out;
}

void StandinControl::clear_requests() { control_post("/control/requests/clear", json::object{}); }

// These three calls throw if the answer lacks the named array. Each returns a copy of that array.
json::array StandinControl::recoveries() const { return control_get("/control/recoveries").at("recoveries").as_array(); }

json::array StandinControl::logouts() const { return control_get("/control/logouts").at("logouts").as_array(); }

json::array StandinControl::devices() const { return control_get("/control/devices").at("devices").as_array(); }

}  // namespace quiltarium::test_support
