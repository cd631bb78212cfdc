// The stand-in's in-memory records and the helpers its three request families
// (Supabase Auth, the account function, the control surface) share. Private to
// standin/.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "standin/standin.hpp"
#include "standin/batch.hpp"
#include "standin/checkout.hpp"
#include "standin/labeling.hpp"
#include "standin/persistence.hpp"

namespace quiltarium::standin::detail {

enum class AccountStatus { confirmed, unconfirmed, rate_limited };

struct Account {
    std::string id;        // the Supabase user id (a UUID)
    std::string customer;  // the account function's account identifier
    std::string email;     // as seeded; looked up without regard to letter case
    std::optional<std::string> password;  // absent: see password_record
    // The salted hash of the password, as a stand-in restarted from its state file
    // knows it (persistence.cpp); absent with neither: only Google sign-in works.
    std::optional<json::object> password_record;
    AccountStatus status = AccountStatus::confirmed;
    std::int64_t credits = 0;
    json::object extra;  // further members of the state answer
};

// A Supabase Auth session, known by its access token.
struct Session {
    std::string email;
    bool ended = false;
};

// A device pairing between device/start and device/exchange.
struct Pairing {
    std::string challenge;              // 64 lower-case hex digits
    std::optional<std::string> email;   // set by device/approve
    bool used = false;                  // set by a successful device/exchange
};

// An authorization code handed out by authorize, bound to its PKCE challenge.
struct AuthCode {
    std::string challenge;
    std::string method;  // "s256" or "plain"
    std::string email;
};

struct Device {
    std::string token;         // empty once read back from the state file
    std::string token_sha256;  // what the state file keeps of the credential
    std::string email;
    bool revoked = false;

    bool matches(std::string_view credential) const;
};

// A scripted answer for the next request(s) to one path.
struct Script {
    std::string path;  // matched against the path, or the whole target when it has "?"
    std::optional<int> status;  // absent: answer normally (after the delay)
    std::vector<net::Header> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool drop = false;
    std::int64_t remaining = 1;
};

struct Record {
    std::string method;
    std::string target;
    std::vector<net::Header> headers;
    std::string body;
};

// The records kept per request are bounded so that a load run cannot grow the
// stand-in without limit; tests read far fewer.
inline constexpr std::size_t MAX_RECORDS = 10'000;

// Everything a control reset puts back to the seed.
struct Data {
    Settings settings;
    std::vector<Account> accounts;
    std::map<std::string, Session> sessions;  // by access token
    std::map<std::string, Pairing> pairings;  // by pairing id
    std::map<std::string, AuthCode> codes;    // by authorization code
    std::vector<Device> devices;              // in issue order
    std::deque<Script> scripts;
    std::deque<Record> records;
    json::array recoveries;
    json::array logouts;
    LabelingData labeling;  // labeling.cpp
    BatchData batch;        // batch.cpp
    CheckoutData checkout;  // checkout.cpp

    Account* find_account(std::string_view email);
    const Device* find_device(std::string_view token) const;
};

// ---- Requests ---------------------------------------------------------------

struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<std::string> param(std::string_view name) const;
};
Target split_target(std::string_view target);

std::optional<std::string_view> header(const Incoming& request, std::string_view name);
// The credential of "Authorization: Bearer <token>", or nullopt.
std::optional<std::string> bearer(const Incoming& request);


// ---- Answers ----------------------------------------------------------------

Answer json_answer(int status, const json::value& body);
// Supabase Auth's error shape: {"code", "error_code", "msg"}.
Answer auth_error(int status, std::string_view error_code, std::string_view message);
// The account function's error shape: {"error": message}.
Answer function_error(int status, std::string_view message);

// The gateway's refusal of a request without the publishable key, or nullopt.
std::optional<Answer> api_key_refusal(const Data& data, const Incoming& request);

// ---- Accounts ---------------------------------------------------------------

// Reads one control account object; throws UserError naming the fault.
Account read_account(const json::value& value, const std::optional<Account>& previous);
json::object account_view(const Account& account);
// The answer of the account function's `state` for this account.
json::object account_state(const Account& account);

// Whether `password` signs in to the account (persistence.cpp).
bool password_matches(const Account& account, std::string_view password);

// ---- The request families ---------------------------------------------------

Answer serve_auth(Data& data, const Incoming& request, const Target& target);
Answer serve_function(Data& data, const Incoming& request, const Target& target);
// The website's pages (website.cpp), served to the user's browser, and the
// outbox of the e-mails that the stand-in "sent" (password-reset links).
Answer serve_website(const Data& data, const Incoming& request, const Target& target);
// The text with the characters that HTML gives a meaning written as references.
std::string escape_html(std::string_view text);
// The payment provider's checkout (provider_checkout.cpp): its client script and
// the checkout page that the script shows over the organizer page.
Answer serve_provider(Data& data, const Incoming& request, const Target& target,
                      std::string_view own_origin);

}  // namespace quiltarium::standin::detail

namespace quiltarium::standin {

struct Standin::State {
    std::mutex mutex;  // guards every member below; held for the whole of one request
    Settings initial;
    detail::Data data;
    std::string service_url;
    std::string control_url;
    std::string website_url;
    std::string provider_url;
    std::unique_ptr<detail::StateFile> state_file;  // absent: nothing outlives the process

    void reset();  // data back to `initial`
    void keep();   // writes the state file, when there is one
};

}  // namespace quiltarium::standin
