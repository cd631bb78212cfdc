// The checkout configuration derived from the account service's checkout/config
// answer: one table of hosted answers and the configuration each must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "purchases/purchases.hpp"

namespace quiltarium {
namespace {

// Appends rest to the production prefix, so live("") is the bare prefix, which the table expects
// to close checkout.
std::string live(std::string_view rest) { return std::string(purchases::live_token_prefix()) + std::string(rest); }
// Same for the sandbox prefix; the table pairs each prefix with its own environment.
std::string sandbox(std::string_view rest) { return std::string(purchases::SANDBOX_TOKEN_PREFIX) + std::string(rest); }

// A hosted answer that opens everything, with the known pricing table.
json::object priced_answer() {
    // Every figure here matches the pricing table the derivation recognizes, so the expected
    // output carries credits 2000 and the priced members instead of the defaults of 250 credits
    // for 1000 cents.
    return json::object{{"ready", true},
                        {"environment", "production"},
                        {"token", live("abc123XYZ")},
                        {"applicationReady", true},
                        {"pricingVersion", "collection-2026-10"},
                        {"applicationCents", 3999},
                        {"initialCreditStep", 1000},
                        {"initialStepCents", 300},
                        {"refillCredits", 2000},
                        {"refillCents", 1000},
                        {"libraryReady", true}};
}

// The same without a pricing version or figures.
json::object unpriced_answer() {
    // With these keys removed only ready, environment, token and applicationReady remain, so the
    // expected output falls back to 250 credits, 1000 cents and no pricing members.
    json::object answer = priced_answer();
    for (const char* key : {"pricingVersion", "applicationCents", "initialCreditStep", "initialStepCents",
                            "refillCredits", "refillCents", "libraryReady"})
        answer.erase(key);
    return answer;
}

// The answer is taken by value, so each row edits its own copy and the base answers stay as built.
template <typename Change>
json::object changed(json::object answer, Change change) {
    change(answer);
    return answer;
}

// The expected text for a closed checkout: ready false, token null, applicationReady false, and
// the default 250 credits for 1000 cents. environment is pasted in as raw JSON, so callers pass
// quoted text such as closed(R"("production")"), or closed("null") when there is no environment.
std::string closed(std::string_view environment) {
    return R"({"ready": false, "environment": )" + std::string(environment) +
           R"(, "token": null, "credits": 250, "cents": 1000, "applicationReady": false})";
}

// The priced members in the order the derived configuration writes them, not the input order:
// pricingVersion comes last here but first in priced_answer.
const std::string PRICED_TAIL =
    R"(, "applicationCents": 3999, "initialCreditStep": 1000, "initialStepCents": 300,)"
    R"( "refillCredits": 2000, "refillCents": 1000, "pricingVersion": "collection-2026-10")";

// One table row: name labels a failure, hosted is the account service's answer, and expected is
// the exact JSON text of the derived configuration, member order and spacing included.
struct Case {
    const char* name;
    json::value hosted;
    std::string expected;
};

TEST(CheckoutConfig, Table) {
    // The open production result without a pricing table. The rows with a different pricing
    // version also expect it, so an unknown version drops the figures but leaves checkout open.
    const std::string open_live = R"({"ready": true, "environment": "production", "token": ")" +
                                  live("abc123XYZ") + R"(", "credits": 250, "cents": 1000, "applicationReady": true})";
    // In these rows checkout opens only when ready is the boolean true, the environment is exactly
    // "production" or "sandbox", and the token is that environment's prefix followed by letters
    // and digits. Any priced figure that is not the same integer (3999.0, "3999", true, 1e3, or
    // 2500 for 2000) closes everything. applicationReady given as 1 keeps checkout open but turns
    // application purchases off.
    const std::vector<Case> cases = {
        {"production with the live prefix", unpriced_answer(), open_live},
        {"sandbox with the sandbox prefix",
         changed(unpriced_answer(), [](json::object& a) { a["environment"] = "sandbox"; a["token"] = sandbox("q1"); }),
         R"({"ready": true, "environment": "sandbox", "token": ")" + sandbox("q1") +
             R"(", "credits": 250, "cents": 1000, "applicationReady": true})"},
        {"production with the sandbox prefix",
         changed(unpriced_answer(), [](json::object& a) { a["token"] = sandbox("abc123"); }), closed(R"("production")")},
        {"sandbox with the live prefix",
         changed(unpriced_answer(), [](json::object& a) { a["environment"] = "sandbox"; }), closed(R"("sandbox")")},
        {"the bare prefix", changed(unpriced_answer(), [](json::object& a) { a["token"] = live(""); }),
         closed(R"("production")")},
        {"a hyphen after the prefix", changed(unpriced_answer(), [](json::object& a) { a["token"] = live("-abc"); }),
         closed(R"("production")")},
        {"a hyphen inside", changed(unpriced_answer(), [](json::object& a) { a["token"] = live("abc-1"); }),
         closed(R"("production")")},
        {"an underscore after the prefix",
         changed(unpriced_answer(), [](json::object& a) { a["token"] = live("ab_c"); }), closed(R"("production")")},
        {"a letter outside ASCII",
         changed(unpriced_answer(), [](json::object& a) { a["token"] = live("ab\xC3\xA9"); }), closed(R"("production")")},
        {"white space after the token",
         changed(unpriced_answer(), [](json::object& a) { a["token"] = live("abc\n"); }), closed(R"("production")")},
        {"the prefix in capitals",
         changed(unpriced_answer(), [](json::object& a) { a["token"] = "LIVE_abc"; }), closed(R"("production")")},
        {"no token", changed(unpriced_answer(), [](json::object& a) { a.erase("token"); }), closed(R"("production")")},
        {"a token that is no text", changed(unpriced_answer(), [](json::object& a) { a["token"] = 12345; }),
         closed(R"("production")")},
        {"another environment",
         changed(unpriced_answer(), [](json::object& a) { a["environment"] = "staging"; a["token"] = sandbox("abc"); }),
         closed(R"("staging")")},
        {"an environment in capitals",
         changed(unpriced_answer(), [](json::object& a) { a["environment"] = "Production"; }), closed(R"("Production")")},
        {"an environment that is no text, passed as received",
         changed(unpriced_answer(), [](json::object& a) { a["environment"] = json::array{"production"}; }),
         closed(R"(["production"])")},
        {"no environment", changed(unpriced_answer(), [](json::object& a) { a.erase("environment"); }), closed("null")},
        {"ready given as text", changed(unpriced_answer(), [](json::object& a) { a["ready"] = "true"; }),
         closed(R"("production")")},
        {"ready given as 1", changed(unpriced_answer(), [](json::object& a) { a["ready"] = 1; }),
         closed(R"("production")")},
        {"applicationReady true with ready false",
         changed(unpriced_answer(), [](json::object& a) { a["ready"] = false; }), closed(R"("production")")},
        {"applicationReady given as 1",
         changed(unpriced_answer(), [](json::object& a) { a["applicationReady"] = 1; }),
         R"({"ready": true, "environment": "production", "token": ")" + live("abc123XYZ") +
             R"(", "credits": 250, "cents": 1000, "applicationReady": false})"},
        {"the known pricing table", priced_answer(),
         R"({"ready": true, "environment": "production", "token": ")" + live("abc123XYZ") +
             R"(", "credits": 2000, "cents": 1000, "applicationReady": true)" + PRICED_TAIL +
             R"(, "libraryReady": true})"},
        {"the known table while not ready keeps ready false",
         changed(priced_answer(), [](json::object& a) { a["ready"] = false; a["libraryReady"] = "yes"; }),
         R"({"ready": false, "environment": "production", "token": null, "credits": 2000, "cents": 1000,)"
         R"( "applicationReady": false)" + PRICED_TAIL + R"(, "libraryReady": false})"},
        {"3999.0", changed(priced_answer(), [](json::object& a) { a["applicationCents"] = 3999.0; }),
         closed(R"("production")")},
        {"\"3999\"", changed(priced_answer(), [](json::object& a) { a["applicationCents"] = "3999"; }),
         closed(R"("production")")},
        {"applicationCents absent", changed(priced_answer(), [](json::object& a) { a.erase("applicationCents"); }),
         closed(R"("production")")},
        {"another figure", changed(priced_answer(), [](json::object& a) { a["refillCredits"] = 2500; }),
         closed(R"("production")")},
        {"a figure given as true", changed(priced_answer(), [](json::object& a) { a["initialCreditStep"] = true; }),
         closed(R"("production")")},
        {"a figure with an exponent",
         changed(priced_answer(), [](json::object& a) { a["initialCreditStep"] = parse_json("1e3"); }),
         closed(R"("production")")},
        {"another pricing version",
         changed(priced_answer(), [](json::object& a) { a["pricingVersion"] = "collection-2027-01"; }), open_live},
        {"another pricing version with other figures",
         changed(priced_answer(), [](json::object& a) { a["pricingVersion"] = "x"; a["applicationCents"] = 1; }),
         open_live},
        {"the pricing version in capitals",
         changed(priced_answer(), [](json::object& a) { a["pricingVersion"] = "COLLECTION-2026-10"; }), open_live},
        {"an empty answer", json::object{}, closed("null")},
    };
    // Comparing json_text output makes spacing and member order part of each expectation. EXPECT
    // rather than ASSERT lets every row run, and the name identifies a failing row.
    for (const Case& c : cases) {
        EXPECT_EQ(json_text(purchases::derive_checkout_config(c.hosted)), c.expected) << c.name;
    }
}

TEST(CheckoutConfig, AnswersOfAnotherShapeAreRefused) {
    // An answer that is not a JSON object throws WrongType instead of giving a closed
    // configuration. An empty object, by contrast, is closed with a null environment.
    for (const char* text : {"[]", "null", "true", "\"ready\"", "3"}) {
        EXPECT_THROW(purchases::derive_checkout_config(parse_json(text)), WrongType) << text;
    }
}

// Both prefixes share one form: four lowercase ASCII letters and an underscore, five characters in
// all. They must differ, so a token's prefix can match only one environment.
TEST(CheckoutConfig, PrefixesHaveTheProvidersForm) {
    for (std::string_view prefix : {purchases::live_token_prefix(), purchases::SANDBOX_TOKEN_PREFIX}) {
        ASSERT_EQ(prefix.size(), 5u);
        EXPECT_EQ(prefix.back(), '_');
        for (char c : prefix.substr(0, 4)) EXPECT_TRUE(c >= 'a' && c <= 'z') << prefix;
    }
    EXPECT_NE(purchases::live_token_prefix(), purchases::SANDBOX_TOKEN_PREFIX);
}

}  // namespace
}  // namespace quiltarium
