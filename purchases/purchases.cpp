/*
 * Turns the account service's checkout configuration answer into the page's configuration, and
 * gates the purchase routes on that configuration. derive_checkout_config decides readiness from
 * the environment, the token's prefix and an exact match of the pricing version and its figures.
 * checkout_config fetches the answer under the bridge lock and derives it from there. Each gated
 * route derives a fresh configuration and refuses with its gate's message unless the matching flag
 * is exactly true; it then forwards only its listed request members. The order routes forward only
 * a canonical order_id, and open_account hands the website's account or redeem page to the
 * platform's browser opener.
 */
#include "purchases/purchases.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "signin/signin.hpp"

namespace quiltarium {

namespace purchases {

namespace {

// One pricing member: the name it has both in the account service's answer and in the derived
// configuration, and the only value accepted for it.
struct Price {
    std::string_view member;
    std::int64_t value;
};

// The figures of PRICING_VERSION, in the order they are added to the configuration.
constexpr std::array<Price, 5> PRICING_TABLE = {{
    {"applicationCents", 3999},
    {"initialCreditStep", 1000},
    {"initialStepCents", 300},
    {"refillCredits", 2000},
    {"refillCents", 1000},
}};

// credits is 250 unless the known pricing version and all its figures match, and then it is 2000;
// cents is 1000 in both cases.
constexpr std::int64_t DEFAULT_CREDITS = 250;
constexpr std::int64_t PRICED_CREDITS = 2000;
constexpr std::int64_t CENTS = 1000;

// The members of the page's request that reach each operation, in this order.
constexpr std::array<std::string_view, 3> CHECKOUT_MEMBERS = {"checkout_environment",
                                                             "pricing_version", "quote_id"};
constexpr std::array<std::string_view, 3> QUOTE_MEMBERS = {"pricing_version", "choice",
                                                          "credits_requested"};
constexpr std::array<std::string_view, 4> APPLICATION_CHECKOUT_MEMBERS = {
    "checkout_environment", "pricing_version", "quote_id", "choice"};

// Only a JSON true counts; an absent value, null, 1 and the text true all read as false.
bool exactly_true(const json::value* value) { return value && value->is_bool() && value->get_bool(); }

bool ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The prefix followed by one or more ASCII letters or digits, and nothing else.
bool acceptable_token(std::string_view token, std::string_view prefix) {
    // For the prefix test_, test_ab12 passes, while test_ alone and test_ab-1 fail.
    if (!token.starts_with(prefix) || token.size() == prefix.size()) return false;
    for (char c : token.substr(prefix.size())) {
        if (!ascii_alnum(c)) return false;
    }
    return true;
}

// A JSON integer (never a boolean, never a number with fraction or exponent) equal to `expected`.
bool integer_equals(const json::value* value, std::int64_t expected) {
    if (!value) return false;
    // A figure may arrive as either integer kind, so both are compared; a negative expected value
    // never equals an unsigned one.
    if (value->is_int64()) return value->get_int64() == expected;
    if (value->is_uint64()) return expected >= 0 && value->get_uint64() == static_cast<std::uint64_t>(expected);
    return false;
}

const json::object& request_object(const json::value& body) {
    return as_object(body, "The request body");
}

// The members of `body` named in `allowed`, in that order, with their values unchanged.
template <std::size_t N>
json::object allowed_members(const json::object& body, const std::array<std::string_view, N>& allowed) {
    // Members outside allowed are dropped and absent ones are skipped, so the forwarded object
    // never holds more than the listed keys.
    json::object out;
    for (std::string_view key : allowed) {
        if (const json::value* value = body.if_contains(key)) out[key] = *value;
    }
    return out;
}

// Which flag of the derived configuration opens a route: credits checks ready, while quotes and
// application both check applicationReady and differ only in their refusal message.
enum class Gate { credits, quotes, application };

template <std::size_t N>
json::value gated(Bridge& bridge, const json::value& body, Gate gate, std::string_view operation,
                  const std::array<std::string_view, N>& allowed) {
    const json::object& members = request_object(body);
    // The gate's test and the forwarded call run under one hold of the bridge lock, which
    // checkout_config also takes.
    const std::unique_lock<BridgeLock> held = bridge.hold();
    // A fresh configuration is fetched for each gated request; nothing derived earlier is reused.
    const json::object config = checkout_config(bridge);
    switch (gate) {
    case Gate::credits:
        if (!exactly_true(config.if_contains("ready"))) throw UserError(std::string(CREDITS_CLOSED));
        break;
    case Gate::quotes:
        if (!exactly_true(config.if_contains("applicationReady"))) throw UserError(std::string(QUOTES_CLOSED));
        break;
    case Gate::application:
        if (!exactly_true(config.if_contains("applicationReady")))
            throw UserError(std::string(APPLICATION_CLOSED));
        break;
    }
    const json::value request = allowed_members(members, allowed);
    return signin::call(bridge, operation, &request);
}

json::value order_operation(Bridge& bridge, const json::value& body, std::string_view operation) {
    // The id is required and canonicalised before the lock is taken, and only the canonical form
    // is sent, so every other member of the body is dropped.
    const json::value& id = require(body, "order_id");
    const json::value request =
        json::object{{"order_id", canonical_uuid(as_text(id, "order_id"))}};
    const std::unique_lock<BridgeLock> held = bridge.hold();
    return signin::call(bridge, operation, &request);
}

}  // namespace

std::string_view live_token_prefix() { return QUILTARIUM_PADDLE_TOKEN_PREFIX; }

// Traced: ready true, environment sandbox, token test_abc1 and applicationReady true, with no
// pricingVersion, give ready true, that token, credits 250, cents 1000, applicationReady true and
// no pricing members.
json::object derive_checkout_config(const json::value& hosted) {
    const json::object& answer = as_object(hosted, "The checkout configuration");

    const json::value* environment = answer.if_contains("environment");
    const json::value* token = answer.if_contains("token");
    bool ready = false;
    // Readiness needs ready exactly true, an environment of sandbox or production, and a token
    // with that environment's prefix; any other environment leaves ready false but is still
    // reported.
    if (exactly_true(answer.if_contains("ready")) && environment && environment->is_string()) {
        const std::string_view name = environment->get_string();
        if (name == "sandbox" || name == "production") {
            const std::string_view prefix = name == "production" ? live_token_prefix() : SANDBOX_TOKEN_PREFIX;
            // An absent token reads as an empty text, which no prefix accepts; a token
            // of another JSON type is not acceptable either.
            ready = token && token->is_string() && acceptable_token(token->get_string(), prefix);
        }
    }

    json::object config;
    config["ready"] = ready;
    // The environment is passed on as given even when it left ready false; the token is passed on
    // only when ready.
    config["environment"] = environment ? *environment : json::value(nullptr);
    config["token"] = ready ? *token : json::value(nullptr);
    config["credits"] = DEFAULT_CREDITS;
    config["cents"] = CENTS;
    // Application purchases can be open only when credit purchases are.
    config["applicationReady"] = ready && exactly_true(answer.if_contains("applicationReady"));

    const json::value* version = answer.if_contains("pricingVersion");
    // Without the exact known version the configuration stays as built above: no pricing members,
    // 250 credits and the gates unchanged.
    if (!version || !version->is_string() || version->get_string() != PRICING_VERSION) {
        return config;
    }
    for (const Price& price : PRICING_TABLE) {
        // Every figure must be present and equal. With refillCents 1100 instead of 1000, ready,
        // applicationReady and token are cleared, while environment and the 250 credits stay.
        if (!integer_equals(answer.if_contains(price.member), price.value)) {
            // Figures this service does not know: close every purchase.
            config["ready"] = false;
            config["applicationReady"] = false;
            config["token"] = nullptr;
            return config;
        }
    }
    // All five figures matched, so the table's own values are written rather than the answer's.
    for (const Price& price : PRICING_TABLE) config[price.member] = price.value;
    config["pricingVersion"] = PRICING_VERSION;
    config["credits"] = PRICED_CREDITS;
    config["cents"] = CENTS;
    // libraryReady appears only on this path and does not depend on ready.
    config["libraryReady"] = exactly_true(answer.if_contains("libraryReady"));
    return config;
}

json::object checkout_config(Bridge& bridge) {
    // The request sends an empty object; derive_checkout_config throws out of this call when the
    // answer is not an object.
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::value empty = json::object{};
    return derive_checkout_config(signin::call(bridge, "checkout/config", &empty));
}

json::value start_checkout(Bridge& bridge, const json::value& body) {
    return gated(bridge, body, Gate::credits, "checkout", CHECKOUT_MEMBERS);
}

json::value credit_quote(Bridge& bridge, const json::value& body) {
    return gated(bridge, body, Gate::quotes, "checkout/quote", QUOTE_MEMBERS);
}

json::value application_quote(Bridge& bridge, const json::value& body) {
    return gated(bridge, body, Gate::quotes, "application/quote", QUOTE_MEMBERS);
}

json::value application_checkout(Bridge& bridge, const json::value& body) {
    return gated(bridge, body, Gate::application, "application/checkout", APPLICATION_CHECKOUT_MEMBERS);
}

json::value order_status(Bridge& bridge, const json::value& body) {
    return order_operation(bridge, body, "checkout/status");
}

json::value labeling_notice(Bridge& bridge, const json::value& body) {
    return order_operation(bridge, body, "application/labeling-notice");
}

std::string account_page(const json::object& config, const json::value& body) {
    const json::object& members = request_object(body);
    const json::value* website = config.if_contains("websiteUrl");
    // A missing or non-text websiteUrl yields the empty address, which open_account treats as
    // nothing to open.
    if (!website || !website->is_string()) return {};
    std::string address(website->get_string());
    while (!address.empty() && address.back() == '/') address.pop_back();
    // Only a web address of our own configuration ever reaches the browser opener.
    if (!address.starts_with("https://") || address.size() == std::string_view("https://").size()) return {};
    // redeem takes precedence over buy: with both set, only the redeem page is returned.
    if (counts_as_set(members.if_contains("redeem"))) return address + "/redeem.html";
    address += "/?account=1";
    if (counts_as_set(members.if_contains("buy"))) address += "&buy=1";
    return address;
}

json::value open_account(Bridge& bridge, const json::value& body) {
    // The lock is held while the browser opener runs; an absent opener, or one that throws, still
    // gives ok.
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const std::string address = account_page(bridge.config, body);
    if (!address.empty()) {
        const SigninSeams& seams = signin_seams(bridge);
        if (seams.open_browser) {
            try {
                seams.open_browser(address);
            } catch (const std::exception&) {
                // The page is told ok whether or not a browser could be started.
            }
        }
    }
    return json::object{{"ok", true}};
}

}  // namespace purchases

// Each route takes its handler directly, except GET /checkout/config, whose wrapper ignores the
// body.
void add_purchase_routes(RouteTable& table) {
    table.push_back({Method::get, "/checkout/config", true,
                     [](Bridge& bridge, const json::value&) -> json::value {
                         return purchases::checkout_config(bridge);
                     }});
    table.push_back({Method::post, "/checkout/start", true, purchases::start_checkout});
    table.push_back({Method::post, "/checkout/quote", true, purchases::credit_quote});
    table.push_back({Method::post, "/application/quote", true, purchases::application_quote});
    table.push_back({Method::post, "/application/checkout", true, purchases::application_checkout});
    table.push_back({Method::post, "/checkout/status", true, purchases::order_status});
    table.push_back({Method::post, "/application/labeling-notice", true, purchases::labeling_notice});
    table.push_back({Method::post, "/account/open", true, purchases::open_account});
}

}  // namespace quiltarium
