// The stand-in's shared core: request recording, scripted answers, the dispatch
// to Supabase Auth and the account function, account records, and the socket
// shell that turns an Answer into a reply, a delay or a dropped connection.
#include <algorithm>
#include <charconv>
#include <thread>

#include "net/http_text.hpp"
#include "standin/internal.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace quiltarium::standin {

using namespace detail;

namespace detail {

// ---- Requests ---------------------------------------------------------------

std::optional<std::string> Target::param(std::string_view name) const {
    // With a repeated key, the first value is returned. An absent key gives nullopt, which differs
    // from a present but empty value.
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Everything before the first '?' is the path, taken as sent. Without a '?', substr(0, npos) takes
// the whole target and the query stays empty.
Target split_target(std::string_view target) {
    Target out;
    auto question = target.find('?');
    out.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) out.query = parse_query(target.substr(question + 1));
    return out;
}

// Names are compared without regard to case. If a header is repeated, the first one wins.
std::optional<std::string_view> header(const Incoming& request, std::string_view name) {
    for (const auto& h : request.headers) {
        if (lower_ascii(h.name) == lower_ascii(name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::optional<std::string> bearer(const Incoming& request) {
    auto value = header(request, "Authorization");
    // The scheme word is matched in any case and must be followed by exactly one space. "Bearer "
    // alone (seven characters) is refused, so a token is always at least one character. Any
    // further spaces stay part of the token.
    if (!value || value->size() <= 7 || lower_ascii(value->substr(0, 7)) != "bearer ") {
        return std::nullopt;
    }
    return std::string(value->substr(7));
}

// ---- Answers ----------------------------------------------------------------

Answer json_answer(int status, const json::value& body) {
    Answer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = json_text(body);
    return answer;
}

// Matches the shape of Supabase Auth errors: the numeric status is repeated in the body next to
// error_code and msg.
Answer auth_error(int status, std::string_view error_code, std::string_view message) {
    return json_answer(status, json::object{{"code", status},
                                            {"error_code", error_code},
                                            {"msg", message}});
}

// Account function errors carry only {"error": message}, unlike the Auth shape above.
Answer function_error(int status, std::string_view message) {
    return json_answer(status, json::object{{"error", message}});
}

// nullopt means the request may go on. A missing key and a wrong key both give 401 and differ only
// in the message.
std::optional<Answer> api_key_refusal(const Data& data, const Incoming& request) {
    auto key = header(request, "apikey");
    if (!key) return json_answer(401, json::object{{"message", "No API key found in request"}});
    if (*key != data.settings.publishable_key) {
        return json_answer(401, json::object{{"message", "Invalid API key"}});
    }
    return std::nullopt;
}

// ---- Accounts ---------------------------------------------------------------

namespace {

const char* status_name(AccountStatus status) {
    switch (status) {
    // These names are the same texts that read_account accepts for "state", so a view can be fed
    // back as it is.
    case AccountStatus::confirmed: return "confirmed";
    case AccountStatus::unconfirmed: return "unconfirmed";
    case AccountStatus::rate_limited: return "rate-limited";
    }
    return "confirmed";
}

// Seeded accounts get ids derived from their e-mail address, so that a test run
// sees the same ids every time.
std::string derived_user_id(std::string_view email) {
    // The address is lowercased first, so its case does not change the id. Digit 12 is set to '4'
    // and digit 16 to one of 8, 9, a or b, then the hash is cut 8-4-4-4-12, which is the layout of
    // a version-4 UUID.
    std::string hex = sha256_hex("standin-user:" + lower_ascii(email));
    hex[12] = '4';
    hex[16] = "89ab"[hex[16] % 4];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string derived_customer(std::string_view email) {
    // A different prefix is hashed here than for the user id, so one address gets unrelated
    // customer and user ids.
    return "cus_" + sha256_hex("standin-customer:" + lower_ascii(email)).substr(0, 24);
}

std::string text_member(const json::object& object, std::string_view key) {
    // Each caller checks that the key is present before calling, so only the value's type and
    // emptiness are checked here.
    const json::value* value = object.if_contains(key);
    if (!value->is_string() || value->as_string().empty()) {
        throw UserError("account: '" + std::string(key) + "' must be a non-empty text");
    }
    return std::string(value->as_string());
}

}  // namespace

Account read_account(const json::value& value, const std::optional<Account>& previous) {
    if (!value.is_object()) throw UserError("account: expected a JSON object");
    const json::object& object = value.as_object();
    // With `previous`, this is an update: absent members keep their earlier values. Without it,
    // the object must name an email.
    Account account = previous.value_or(Account{});
    if (!previous) {
        if (!object.contains("email")) throw UserError("account: 'email' is required");
    }
    if (object.contains("email")) {
        account.email = text_member(object, "email");
        if (account.email.find('@') == std::string::npos) {
            throw UserError("account: 'email' must contain '@'");
        }
    }
    if (const json::value* password = object.if_contains("password")) {
        // Any "password" member drops the stored hash record, so an old hash cannot outlive a new
        // password. null removes the password altogether.
        account.password_record.reset();
        if (password->is_null()) {
            account.password.reset();
        } else if (password->is_string()) {
            account.password = std::string(password->as_string());
        } else {
            throw UserError("account: 'password' must be a text or null");
        }
    }
    if (const json::value* state = object.if_contains("state")) {
        // A state that is not a string becomes "" and so reaches the error below.
        std::string_view name = state->is_string() ? std::string_view(state->as_string()) : "";
        if (name == "confirmed") account.status = AccountStatus::confirmed;
        else if (name == "unconfirmed") account.status = AccountStatus::unconfirmed;
        else if (name == "rate-limited") account.status = AccountStatus::rate_limited;
        else throw UserError("account: 'state' must be confirmed, unconfirmed or rate-limited");
    }
    if (const json::value* credits = object.if_contains("credits")) {
        // Both integer checks must pass and the value must not be negative. A fractional number,
        // or one that fits only an unsigned 64-bit value, is refused.
        if (!is_integer(*credits) || !credits->is_int64() || credits->as_int64() < 0) {
            throw UserError("account: 'credits' must be a whole number of at least 0");
        }
        account.credits = credits->as_int64();
    }
    if (object.contains("id")) account.id = text_member(object, "id");
    if (object.contains("customer")) account.customer = text_member(object, "customer");
    if (const json::value* extra = object.if_contains("extra")) {
        if (!extra->is_object()) throw UserError("account: 'extra' must be a JSON object");
        account.extra = extra->as_object();
    }
    if (account.id.empty()) account.id = derived_user_id(account.email);
    if (account.customer.empty()) account.customer = derived_customer(account.email);
    return account;
}

// has_password is true for either a plain password or a hashed record. The password itself never
// appears in the view.
json::object account_view(const Account& account) {
    return json::object{{"email", account.email},
                        {"id", account.id},
                        {"customer", account.customer},
                        {"state", status_name(account.status)},
                        {"credits", account.credits},
                        {"has_password", account.password.has_value() || account.password_record.has_value()},
                        {"extra", account.extra}};
}

json::object account_state(const Account& account) {
    json::object state{{"customer", account.customer},
                       {"email", account.email},
                       {"available", account.credits},
                       {"credits", account.credits}};
    // Members of "extra" are copied over the computed ones, so an extra member named "credits" or
    // "available" replaces the real balance in this state.
    for (const auto& member : account.extra) state[member.key()] = member.value();
    return state;
}

Account* Data::find_account(std::string_view email) {
    // Both sides are lowercased, so "A@x" finds "a@X". The scan returns the first match.
    std::string key = lower_ascii(email);
    for (auto& account : accounts) {
        if (lower_ascii(account.email) == key) return &account;
    }
    return nullptr;
}

const Device* Data::find_device(std::string_view token) const {
    for (const auto& device : devices) {
        // Each device decides through matches() whether a token is its own.
        if (device.matches(token)) return &device;
    }
    return nullptr;
}

}  // namespace detail

// ---- Settings ---------------------------------------------------------------

void apply_settings(Settings& settings, const json::value& value) {
    if (!value.is_object()) throw UserError("settings: expected a JSON object");
    const json::object& object = value.as_object();
    // Members are applied in order as they are read, so a throw partway through leaves the earlier
    // members already applied.
    for (const auto& member : object) {
        std::string_view key = member.key();
        const json::value& v = member.value();
        if (key == "publishable_key") {
            if (!v.is_string() || v.as_string().empty()) {
                throw UserError("settings: 'publishable_key' must be a non-empty text");
            }
            settings.publishable_key = std::string(v.as_string());
        } else if (key == "google_account") {
            if (v.is_null()) settings.google_account.reset();
            else if (v.is_string()) settings.google_account = std::string(v.as_string());
            else throw UserError("settings: 'google_account' must be a text or null");
        } else if (key == "device_token_prefix") {
            if (!v.is_string()) throw UserError("settings: 'device_token_prefix' must be a text");
            settings.device_token_prefix = std::string(v.as_string());
        } else if (key == "redirect_prefixes") {
            if (!v.is_array()) throw UserError("settings: 'redirect_prefixes' must be a list of texts");
            std::vector<std::string> prefixes;
            for (const auto& item : v.as_array()) {
                if (!item.is_string() || item.as_string().empty()) {
                    throw UserError("settings: 'redirect_prefixes' must be a list of texts");
                }
                prefixes.emplace_back(item.as_string());
            }
            settings.redirect_prefixes = std::move(prefixes);
        } else if (key == "batch_pace_ms") {
            if (!v.is_int64() || v.as_int64() < 0 || v.as_int64() > 60'000) {
                throw UserError("settings: 'batch_pace_ms' must be a whole number from 0 to 60000");
            }
            settings.batch_pace_ms = v.as_int64();
        } else if (key == "label_outcomes") {
            // An empty list clears the outcomes. Anything else goes through checked_outcomes.
            if (v.is_array() && v.as_array().empty()) settings.label_outcomes.clear();
            else settings.label_outcomes = checked_outcomes(v);
        } else if (key == "accounts") {
            if (!v.is_array()) throw UserError("settings: 'accounts' must be a list");
            for (const auto& item : v.as_array()) {
                read_account(item, std::nullopt);  // refuse a bad seed at once
                // The raw JSON is kept rather than the parsed Account. reset() parses it again
                // each time.
                settings.accounts.push_back(item);
            }
        } else {
            throw UserError("settings: unknown member '" + std::string(key) + "'");
        }
    }
}

// ---- The stand-in -----------------------------------------------------------

void Standin::State::reset() {
    // Data is replaced whole, so every earlier account, device, script and record is gone. Seeds
    // apply in order, and a later seed with the same address (in any case) replaces an earlier
    // one.
    data = Data{};
    data.settings = initial;
    if (!initial.label_outcomes.empty()) data.labeling.default_plan = initial.label_outcomes;
    for (const auto& seed : initial.accounts) {
        Account account = read_account(seed, std::nullopt);
        if (Account* existing = data.find_account(account.email)) *existing = std::move(account);
        else data.accounts.push_back(std::move(account));
    }
}

void Standin::State::keep() {
    // Without a state file, this does nothing, and the state lives only in memory.
    if (state_file) state_file->save(data);
}

Standin::Standin(Settings initial, std::optional<std::filesystem::path> state_file)
    : state_(std::make_unique<State>()) {
    state_->initial = std::move(initial);
    // Seeding comes before loading, so the file's accounts replace seeded ones of the same
    // address. Saving at once then writes the merged result.
    state_->reset();
    if (state_file) {
        state_->state_file = std::make_unique<StateFile>(*state_file);
        state_->state_file->load(state_->data);
        state_->keep();
    }
}

Standin::~Standin() = default;

void Standin::set_addresses(std::string service_url, std::string control_url, std::string website_url,
                            std::string provider_url) {
    // Taken under the lock because GET /control/health may read these addresses from another
    // thread.
    std::lock_guard lock(state_->mutex);
    state_->service_url = std::move(service_url);
    state_->control_url = std::move(control_url);
    state_->website_url = std::move(website_url);
    state_->provider_url = std::move(provider_url);
}

namespace {

// Takes the first script whose path matches this request, if any.
std::optional<Script> take_script(Data& data, std::string_view target, std::string_view path) {
    for (auto it = data.scripts.begin(); it != data.scripts.end(); ++it) {
        // A script path with a '?' is compared with the whole target, query included. Otherwise it
        // is compared with the path alone.
        bool whole = it->path.find('?') != std::string::npos;
        if ((whole ? target : path) != it->path) continue;
        Script script = *it;
        // The copy keeps the old count. A script with remaining 1 fires once and is erased, and so
        // is any script at 0 or below.
        if (--it->remaining <= 0) data.scripts.erase(it);
        return script;
    }
    return std::nullopt;
}

}  // namespace

Answer Standin::serve(const Incoming& request) {
    std::lock_guard lock(state_->mutex);
    Data& data = state_->data;

    // Record the request first, so that a test sees it whatever happens next
    if (data.records.size() >= MAX_RECORDS) data.records.pop_front();
    data.records.push_back({request.method, request.target, request.headers, request.body});

    // A scripted status answers in place of the service; a script without one only
    // delays or drops the normal answer
    Target target = split_target(request.target);
    // The script is taken before routing, so this request uses it up even when the script has no
    // status.
    std::optional<Script> script = take_script(data, request.target, target.path);
    Answer answer;
    // A scripted status skips routing entirely, so the service's state does not change for this
    // request.
    if (script && script->status) {
        answer.status = *script->status;
        answer.headers = script->headers;
        answer.body = script->body;
    } else if (target.path.starts_with("/auth/v1/")) {
        answer = serve_auth(data, request, target);
    } else if (target.path.starts_with("/functions/v1/quiltarium/")) {
        answer = serve_function(data, request, target);
    } else {
        answer = json_answer(404, json::object{{"message", "no Route matched with those values"}});
    }
    // Delay and drop apply to whichever answer was chosen, scripted or routed.
    if (script) {
        answer.delay = script->delay;
        answer.drop = script->drop;
    }
    // Every POST saves, whether or not anything changed, scripted answers included.
    if (request.method == "POST") state_->keep();
    return answer;
}

Answer Standin::website(const Incoming& request) {
    std::lock_guard lock(state_->mutex);
    // Unlike serve and provider, this side never saves the state.
    return serve_website(state_->data, request, split_target(request.target));
}

Answer Standin::provider(const Incoming& request) {
    std::lock_guard lock(state_->mutex);
    // The provider's own URL is the Origin that the pay and cancel routes require.
    Answer answer = serve_provider(state_->data, request, split_target(request.target), state_->provider_url);
    if (request.method == "POST") state_->keep();
    return answer;
}

// ---- The socket shell -------------------------------------------------------

namespace {

// Bodies larger than this are refused; nothing the service sends comes close.
constexpr std::size_t MAX_BODY = 16 * 1024 * 1024;

void send_status(net::Exchange& exchange, int status) { exchange.send(net::standard_error(status)); }

}  // namespace

void serve_exchange(net::Exchange& exchange,
                    const std::function<Answer(const Incoming&)>& answer_for) {
    const net::Request& request = exchange.request();
    Incoming incoming{request.method, request.target, request.headers, {}};

    // Only bodies of announced length: the clients we serve never send chunks
    if (request.header("Transfer-Encoding")) return send_status(exchange, 411);
    // Two Content-Length headers could disagree, so the request is refused outright.
    if (request.header_count("Content-Length") > 1) return send_status(exchange, 400);
    if (auto length_text = request.header("Content-Length")) {
        const std::optional<std::int64_t> length = net::parse_content_length(*length_text);
        if (!length || *length < 0) return send_status(exchange, 400);
        // Negative lengths were refused above, so the cast to unsigned cannot wrap. The limit is
        // 16 MiB.
        if (static_cast<std::uint64_t>(*length) > MAX_BODY) return send_status(exchange, 413);
        // A zero length, or no Content-Length at all, leaves the body empty without reading.
        if (*length > 0) incoming.body = exchange.read_body(static_cast<std::size_t>(*length));
    }

    Answer answer = answer_for(incoming);

    // The delay runs outside the stand-in's lock, so other requests go on meanwhile
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    // A drop happens after the delay, so a client sees a wait and then a closed connection with no
    // reply.
    if (answer.drop) return exchange.abort();
    exchange.send(net::Response{answer.status, std::move(answer.headers), std::move(answer.body)});
}

}  // namespace quiltarium::standin
