// The release configuration check against this build's production settings.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "host/host.hpp"

namespace {

using namespace quiltarium;

const std::string REVIEWED = "Release configuration must contain only reviewed public fields";
const std::string PRODUCTION = "Unexpected production service configuration";
const std::string KEY = "Only a Supabase public publishable key may be bundled";
const std::string TOKEN = "A production Paddle public client token is required";

const std::string KEY_PREFIX = QUILTARIUM_TEST_PUBLISHABLE_KEY_PREFIX;
const std::string TOKEN_PREFIX = QUILTARIUM_TEST_PADDLE_TOKEN_PREFIX;

json::object valid() {
    return json::object{
        {"supabaseUrl", QUILTARIUM_TEST_SUPABASE_URL},
        {"websiteUrl", QUILTARIUM_TEST_WEBSITE_URL},
        {"paddleEnvironment", "production"},
        {"googleEnabled", true},
        {"applicationCheckoutEnabled", true},
        {"publishableKey", KEY_PREFIX + "Ab_9-z"},
        {"paddleClientToken", TOKEN_PREFIX + "Ab9z"},
    };
}

json::object with(std::string_view key, json::value value) {
    json::object config = valid();
    config[key] = std::move(value);
    return config;
}

json::value text(const std::string& s) { return json::string(s); }

json::object without(std::string_view key) {
    json::object config = valid();
    config.erase(key);
    return config;
}

TEST(ReleaseConfig, RefusalsInOrder) {
    struct Case {
        std::string name;
        json::value config;
        std::string message;
    } cases[] = {
        {"a JSON array", json::array{valid()}, REVIEWED},
        {"text", "config", REVIEWED},
        {"one member more", with("extra", nullptr), REVIEWED},
        {"one member more, other fields wrong too", [] { auto c = with("x", 1); c["googleEnabled"] = false; return c; }(), REVIEWED},
        {"one member missing", without("paddleClientToken"), REVIEWED},
        {"empty object", json::object{}, REVIEWED},
        {"supabaseUrl with trailing slash", with("supabaseUrl", text(std::string(QUILTARIUM_TEST_SUPABASE_URL) + "/")), PRODUCTION},
        {"supabaseUrl other case", with("supabaseUrl", text("HTTPS://" + std::string(QUILTARIUM_TEST_SUPABASE_URL).substr(8))), PRODUCTION},
        {"websiteUrl elsewhere", with("websiteUrl", "https://elsewhere.example"), PRODUCTION},
        {"paddleEnvironment capitalised", with("paddleEnvironment", "Production"), PRODUCTION},
        {"paddleEnvironment sandbox", with("paddleEnvironment", "sandbox"), PRODUCTION},
        {"googleEnabled 1", with("googleEnabled", 1), PRODUCTION},
        {"googleEnabled text", with("googleEnabled", "true"), PRODUCTION},
        {"googleEnabled false", with("googleEnabled", false), PRODUCTION},
        {"applicationCheckoutEnabled 1.0", with("applicationCheckoutEnabled", 1.0), PRODUCTION},
        {"production checked before the key", [] { auto c = with("googleEnabled", false); c["publishableKey"] = 1; return c; }(), PRODUCTION},
        {"bare key prefix", with("publishableKey", text(KEY_PREFIX)), KEY},
        {"key with a space", with("publishableKey", text(KEY_PREFIX + "ab cd")), KEY},
        {"key with a full stop", with("publishableKey", text(KEY_PREFIX + "ab.cd")), KEY},
        {"secret key", with("publishableKey", "sb_secret_abc"), KEY},
        {"key not text", with("publishableKey", 5), KEY},
        {"key checked before the token", [] { auto c = with("publishableKey", ""); c["paddleClientToken"] = ""; return c; }(), KEY},
        {"sandbox token", with("paddleClientToken", "test_abc123"), TOKEN},
        {"token with underscore", with("paddleClientToken", text(TOKEN_PREFIX + "ab_c")), TOKEN},
        {"token with hyphen", with("paddleClientToken", text(TOKEN_PREFIX + "ab-c")), TOKEN},
        {"bare token prefix", with("paddleClientToken", text(TOKEN_PREFIX)), TOKEN},
        {"token with non-ASCII letter", with("paddleClientToken", text(TOKEN_PREFIX + "\xc3\xa4")), TOKEN},
        {"token not text", with("paddleClientToken", json::array{}), TOKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            release_config::validate(c.config);
            ADD_FAILURE() << "accepted";
        } catch (const UserError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(ReleaseConfig, ValidConfigurationComesBackAsAnIndependentCopy) {
    json::value input = valid();
    json::object copy = release_config::validate(input);
    EXPECT_EQ(json::value(copy), input);
    copy["googleEnabled"] = false;
    EXPECT_EQ(input.as_object().at("googleEnabled"), json::value(true));
}

TEST(ReleaseConfig, MemberOrderDoesNotMatter) {
    json::object reversed;
    const json::object config = valid();
    for (auto it = config.end(); it != config.begin();) {
        --it;
        reversed[it->key()] = it->value();
    }
    EXPECT_NO_THROW(release_config::validate(reversed));
}

TEST(ReleaseConfig, BuildSettingsAreThisBuildsCacheSettings) {
    const release_config::Settings settings = release_config::build_settings();
    EXPECT_EQ(settings.supabase_url, QUILTARIUM_TEST_SUPABASE_URL);
    EXPECT_EQ(settings.website_url, QUILTARIUM_TEST_WEBSITE_URL);
    EXPECT_EQ(settings.publishable_key_prefix, KEY_PREFIX);
    EXPECT_EQ(settings.paddle_token_prefix, TOKEN_PREFIX);
}

// A test build takes its account-service address on any port, so that each test
// can point the service at a stand-in of its own; a release build only ever takes
// the address itself, and a setting without a port takes no other.
TEST(ReleaseConfig, AccountAddressOnAnotherPortOnlyWhereTheBuildAllows) {
    struct Case {
        std::string url;
        bool with_any_port;  // accepted when the build allows any port
    } cases[] = {
        {"https://127.0.0.1:47443", true},
        {"https://127.0.0.1:50123", true},
        {"https://127.0.0.1:1", true},
        {"https://127.0.0.1:65535", true},
        {"https://127.0.0.1:65536", false},
        {"https://127.0.0.1:0", false},
        {"https://127.0.0.1:050123", false},
        {"https://127.0.0.1:+5012", false},
        {"https://127.0.0.1:", false},
        {"https://127.0.0.1", false},
        {"https://127.0.0.1:50123/", false},
        {"https://127.0.0.1:50123@evil.example", false},
        {"https://127.0.0.10:50123", false},
        {"http://127.0.0.1:50123", false},
        {"https://localhost:50123", false},
    };
    release_config::Settings settings{"https://127.0.0.1:47443", QUILTARIUM_TEST_WEBSITE_URL, KEY_PREFIX,
                                      TOKEN_PREFIX};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const json::object config = with("supabaseUrl", text(c.url));
        settings.any_account_port = false;
        if (c.url == settings.supabase_url) {
            EXPECT_NO_THROW(release_config::validate(config, settings));
        } else {
            EXPECT_THROW(release_config::validate(config, settings), UserError);
        }
        settings.any_account_port = true;
        if (c.with_any_port) {
            EXPECT_NO_THROW(release_config::validate(config, settings));
        } else {
            try {
                release_config::validate(config, settings);
                ADD_FAILURE() << "accepted";
            } catch (const UserError& e) {
                EXPECT_EQ(e.what(), PRODUCTION);
            }
        }
    }
    // A production address names no port: nothing else matches it.
    release_config::Settings production{"https://account.pomeridge.example", QUILTARIUM_TEST_WEBSITE_URL,
                                        KEY_PREFIX, TOKEN_PREFIX, true};
    for (const char* url : {"https://account.pomeridge.example:443", "https:443", "https://account.pomeridge.example"}) {
        SCOPED_TRACE(url);
        const json::object config = with("supabaseUrl", text(url));
        if (std::string_view(url) == production.supabase_url) {
            EXPECT_NO_THROW(release_config::validate(config, production));
        } else {
            EXPECT_THROW(release_config::validate(config, production), UserError);
        }
    }
}

// The installed configuration must pass the release build, whose settings are the
// production ones; test builds point at the stand-in instead.
TEST(ReleaseConfig, InstalledConfigurationPassesWithTheProductionSettings) {
    const release_config::Settings production{"https://account.pomeridge.example",
                                              "https://www.pomeridge.example", "sb_publishable_", "live_"};
    const json::value installed =
        parse_json(read_file(std::filesystem::path(QUILTARIUM_SOURCE_DIR) / "desktop" / "config.json"));
    EXPECT_NO_THROW(release_config::validate(installed, production));
}

}  // namespace
