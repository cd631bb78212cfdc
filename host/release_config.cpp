// The release configuration check: the service starts only with the reviewed
// production configuration of this build (its addresses and key prefixes are
// build settings) and two public client keys of the right form. A test build may
// also take its account-service address on another port (QUILTARIUM_TEST_ANY_ACCOUNT_PORT,
// off in release builds), which is how each test points the service at its own
// stand-in; nothing outside the build can widen what a release build accepts.
#include "host/host.hpp"

#include <cctype>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace quiltarium::release_config {

namespace {

bool key_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool token_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// `value` is text made of `prefix` and one or more characters that `allowed` takes.
template <typename Allowed>
bool has_form(const json::value& value, std::string_view prefix, Allowed allowed) {
    if (!value.is_string()) {
        return false;
    }
    const std::string_view text = value.as_string();
    if (!text.starts_with(prefix) || text.size() == prefix.size()) {
        return false;
    }
    for (char c : text.substr(prefix.size())) {
        if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

// `value` is the address `expected` ("https://host:port") with a port of its
// own: the same text up to the port's colon, then 1 to 65535 in plain digits and
// nothing after them.
bool same_address_other_port(const json::value& value, std::string_view expected) {
    const std::size_t colon = expected.rfind(':');
    if (!value.is_string() || colon == std::string_view::npos || colon == expected.find("://")) {
        return false;
    }
    const std::string_view text = value.as_string();
    if (!text.starts_with(expected.substr(0, colon + 1))) {
        return false;
    }
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.front() == '0') {
        return false;
    }
    unsigned number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number <= 65535;
}

}  // namespace

Settings build_settings() {
#ifdef QUILTARIUM_TEST_ANY_ACCOUNT_PORT
    constexpr bool any_account_port = true;
#else
    constexpr bool any_account_port = false;
#endif
    return Settings{QUILTARIUM_SUPABASE_URL, QUILTARIUM_WEBSITE_URL, QUILTARIUM_PUBLISHABLE_KEY_PREFIX,
                    QUILTARIUM_PADDLE_TOKEN_PREFIX, any_account_port};
}

json::object validate(const json::value& config, const Settings& settings) {
    const json::object* members = config.if_object();
    bool exact_fields = members != nullptr && members->size() == FIELDS.size();
    for (std::string_view field : FIELDS) {
        exact_fields = exact_fields && members->contains(field);
    }
    if (!exact_fields) {
        throw UserError("Release configuration must contain only reviewed public fields");
    }

    const json::value expected[] = {
        json::value(settings.supabase_url), json::value(settings.website_url),
        json::value("production"), json::value(true), json::value(true)};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        // json::value equality compares kind and value: the number 1 is not true.
        const json::value& given = members->at(FIELDS[i]);
        if (i == 0 && settings.any_account_port && same_address_other_port(given, settings.supabase_url)) {
            continue;
        }
        if (given != expected[i]) {
            throw UserError("Unexpected production service configuration");
        }
    }
    if (!has_form(members->at("publishableKey"), settings.publishable_key_prefix, key_char)) {
        throw UserError("Only a Supabase public publishable key may be bundled");
    }
    if (!has_form(members->at("paddleClientToken"), settings.paddle_token_prefix, token_char)) {
        throw UserError("A production Paddle public client token is required");
    }
    return *members;
}

}  // namespace quiltarium::release_config
