// The stand-in's control surface, for tests on any platform: seed accounts,
// change settings, script answers, read the recorded requests. It speaks plain
// HTTP/1.0 to the control port on loopback (StandinProcess starts the stand-in
// and is one of these; a Windows test is handed the control port of a stand-in
// running on Linux).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace quiltarium::test_support {

// One request that reached the stand-in's account-service port.
struct StandinRecord {
    std::string method;
    std::string target;  // path with query
    std::string path;    // without the query
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

// The next answer(s) for one path; mirrors POST /control/script (see standin/README.md).
struct StandinScript {
    std::string path{};           // "/functions/v1/quiltarium/state"; with "?" the whole target
    std::optional<int> status{};  // absent: answer normally, after the delay or with the drop
    std::optional<boost::json::value> body{};  // JSON body (Content-Type added)
    std::optional<std::string> raw_body{};     // or a body as it stands
    std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"Location", "..."}
    int delay_ms = 0;
    bool drop = false;  // close the connection without an answer
    int times = 1;      // how many requests this script answers
};

class StandinControl {
public:
    explicit StandinControl(std::uint16_t control_port) : control_port_(control_port) {}

    std::uint16_t control_port() const { return control_port_; }

    // ---- each throws std::runtime_error on an answer other than 200
    boost::json::value control_get(std::string_view path) const;
    boost::json::value control_post(std::string_view path, const boost::json::value& body) const;

    void reset();
    // POST /control/accounts with one account object; answers the account's view.
    boost::json::value seed_account(const boost::json::value& account);
    boost::json::value seed_account(std::string_view email, std::string_view password,
                                    std::string_view state = "confirmed", std::int64_t credits = 0);
    // POST /control/settings; answers the settings after the change.
    boost::json::value set_settings(const boost::json::value& settings);
    void script(const StandinScript& script);

    std::vector<StandinRecord> requests() const;
    // Recorded requests whose path (query left out) equals `path`.
    std::vector<StandinRecord> requests_to(std::string_view path) const;
    void clear_requests();
    boost::json::array recoveries() const;  // [{"email", "redirect_to"}]
    boost::json::array logouts() const;     // [{"email", "scope", "access_token"}]
    boost::json::array devices() const;     // [{"token", "email", "revoked"}]

protected:
    void set_control_port(std::uint16_t port) { control_port_ = port; }

private:
    std::uint16_t control_port_;
};

}  // namespace quiltarium::test_support
