// The purchase routes over a Bridge whose account service is a scripted client:
// the gates and their messages, the members that reach the account service, the
// order id, and the website pages opened through the browser seam.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/server.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "purchases/purchases.hpp"
#include "tests/support/answers.hpp"
#include "tests/support/fake_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/signin_seams.hpp"

namespace quiltarium {
namespace {

namespace fs = std::filesystem;

// The credential the fixture puts in the session; sent() checks that every request carries it as
// "Bearer " plus this text.
constexpr const char* TOKEN = "qdt_device-credential";

// Builds a token that begins with the live prefix the purchases code exposes, so every config
// answer below carries a token of that form; live("abc") is that prefix followed by "abc".
std::string live(std::string_view rest) { return std::string(purchases::live_token_prefix()) + std::string(rest); }

// checkout/config answers that open credits only, everything, or nothing.
std::string credits_only() {
    // Ready but with applicationReady false: the gate test expects quotes and application checkout
    // to refuse, while /checkout/start still goes through in MembersThatAreAbsentStayAbsent.
    return json_text(json::object{{"ready", true}, {"environment", "production"}, {"token", live("abc")},
                                  {"applicationReady", false}});
}
std::string all_open() {
    return json_text(json::object{{"ready", true}, {"environment", "production"}, {"token", live("abc")},
                                  {"applicationReady", true}});
}
// Not ready although applicationReady is true: the gate test expects credit checkout and
// application checkout to refuse alike.
std::string none_open() {
    return json_text(json::object{{"ready", false}, {"environment", "production"}, {"token", live("abc")},
                                  {"applicationReady", true}});
}
// The known pricing version with one figure off: closes everything.
std::string mismatching() {
    // Both flags are true here, yet the gate test expects /checkout/start and /checkout/quote to
    // refuse, so the pricing figures are checked on top of the flags.
    return json_text(json::object{{"ready", true}, {"environment", "production"}, {"token", live("abc")},
                                  {"applicationReady", true}, {"pricingVersion", "collection-2026-10"},
                                  {"applicationCents", 3999.0}, {"initialCreditStep", 1000},
                                  {"initialStepCents", 300}, {"refillCredits", 2000}, {"refillCents", 1000}});
}

// Each test gets a fresh temporary folder, a Script that holds queued answers and records
// requests, and a Bridge whose account client replays that Script; browser opens land in opened_
// instead of starting anything.
class PurchaseRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The seams must exist before make() runs, because the Bridge receives them at
        // construction.
        seams_ = test_support::seams_in(folder_);
        // Records each address a route asks to open, so tests compare opened_ rather than launch a
        // browser.
        seams_->open_browser = [this](const std::string& url) { opened_.push_back(url); };
        bridge_ = make({{"supabaseUrl", "https://account.test/"},
                        {"websiteUrl", "https://www.test//"},
                        {"publishableKey", "sb_publishable_test"}});
        // Tests start signed in; the signed-out cases reset this token themselves.
        signin::session(*bridge_).token = TOKEN;
    }
    // Every Bridge made here gets a new FakeClient over the same script_, so queued answers and
    // recorded requests carry over when a test replaces bridge_.
    std::unique_ptr<Bridge> make(json::object config) {
        return std::make_unique<Bridge>(folder_ / "account", std::move(config),
                                        std::make_unique<test_support::FakeClient>(script_), seams_);
    }

    // Answers are queued in order, so a route that first asks checkout/config and then its
    // operation needs the config answer queued first.
    void answer(std::string body, int status = 200) { script_->answers.push_back({status, std::move(body)}); }

    // Runs a loopback route as the server does, by its method and path.
    json::value run(Method method, std::string_view path, json::value body = json::object{}) {
        // Built once and shared by every test, since the table does not depend on the fixture.
        static const RouteTable routes = loopback_routes();
        const Route* route = find_route(routes, method, path);
        if (!route) throw std::logic_error("no route " + std::string(path));
        // Every purchase route must be marked locked; an unlocked one fails the check but still
        // runs.
        EXPECT_TRUE(route->locked) << path;
        // The route's result is parsed back into JSON so tests can compare it as text through
        // json_text.
        return test_support::parsed(route->run(*bridge_, std::move(body)));
    }
    json::value post(std::string_view path, std::string_view body) {
        return run(Method::post, path, parse_json(body));
    }

    // The message of what `run` throws, or "" when it throws nothing.
    template <typename Run>
    static std::string failure(Run run) {
        // Any std::exception becomes its message; an exception of another kind escapes and fails
        // the test.
        try {
            run();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // The account function operations asked so far, as "operation body".
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        // Requests are shown without this prefix, e.g. ".../quiltarium/checkout/config" with body
        // "{}" becomes "checkout/config {}".
        const std::string root = "https://account.test/functions/v1/quiltarium/";
        for (const auto& request : script_->requests) {
            EXPECT_TRUE(request.url.starts_with(root)) << request.url;
            EXPECT_EQ(test_support::header(request, "Authorization"), "Bearer " + std::string(TOKEN));
            out.push_back(request.url.substr(root.size()) + " " + request.body);
        }
        return out;
    }

    // dir_ is declared before folder_ so that it is initialised first; folder_ reads dir_.path()
    // during member initialisation.
    test_support::TempDir dir_{"purchases"};
    const fs::path folder_ = dir_.path();
    // Shared by the fixture and every FakeClient that make() creates.
    std::shared_ptr<test_support::Script> script_ = std::make_shared<test_support::Script>();
    std::shared_ptr<SigninSeams> seams_;
    std::vector<std::string> opened_;
    // Declared last, so it is destroyed first, before the seams, the script and the temporary
    // folder it writes into.
    std::unique_ptr<Bridge> bridge_;
};

using Strings = std::vector<std::string>;

// /checkout/config relays the service's answer and adds members of its own; a refusal's "error"
// text becomes the thrown message, and an answer that is no object is a WrongType.
TEST_F(PurchaseRoutes, ConfigurationComesFromTheAccountService) {
    answer(all_open());
    // The result gains "credits": 250 and "cents": 1000, which all_open() does not contain, and
    // they come before applicationReady.
    EXPECT_EQ(json_text(run(Method::get, "/checkout/config", nullptr)),
              R"({"ready": true, "environment": "production", "token": ")" + live("abc") +
                  R"(", "credits": 250, "cents": 1000, "applicationReady": true})");
    EXPECT_EQ(sent(), Strings{"checkout/config {}"});

    answer(R"({"error": "Checkout is resting"})", 503);
    EXPECT_EQ(failure([&] { run(Method::get, "/checkout/config", nullptr); }), "Checkout is resting");
    answer("[1, 2]");
    EXPECT_THROW(run(Method::get, "/checkout/config", nullptr), WrongType);
}

struct GateCase {
    const char* path;
    std::string config;
    std::string_view message;
};

TEST_F(PurchaseRoutes, EachGateRefusesWithItsMessage) {
    // Each case pairs a config answer that closes the route with the message that route must give;
    // the body is the same for every case.
    const std::vector<GateCase> cases = {
        {"/checkout/start", none_open(), purchases::CREDITS_CLOSED},
        {"/checkout/start", mismatching(), purchases::CREDITS_CLOSED},
        // Credit checkout is ready while application purchases are not.
        {"/checkout/quote", credits_only(), purchases::QUOTES_CLOSED},
        {"/application/quote", credits_only(), purchases::QUOTES_CLOSED},
        {"/application/checkout", credits_only(), purchases::APPLICATION_CLOSED},
        {"/checkout/quote", mismatching(), purchases::QUOTES_CLOSED},
        {"/application/checkout", none_open(), purchases::APPLICATION_CLOSED},
    };
    for (const GateCase& c : cases) {
        // Clearing the requests per case lets sent() show only this case's traffic.
        script_->requests.clear();
        answer(c.config);
        EXPECT_EQ(failure([&] { post(c.path, R"({"quote_id": "q-1", "choice": "application"})"); }), c.message)
            << c.path;
        // Only the configuration was asked: nothing of the purchase was sent.
        EXPECT_EQ(sent(), Strings{"checkout/config {}"}) << c.path;
    }
    // Each case used exactly its one config answer, and none was left over.
    EXPECT_TRUE(script_->answers.empty());
}

struct PassCase {
    const char* path;
    const char* operation;
    const char* forwarded;
};

TEST_F(PurchaseRoutes, OnlyTheListedMembersReachTheAccountServiceInOrder) {
    // Every member name the routes know, in an order of their own, among others
    // that must never be forwarded.
    const std::string body =
        R"({"quote_id": "q-7", "customer": "someone-else", "credits_requested": 3000, "token": "x",)"
        R"( "choice": {"plan": "refill"}, "cents": 1, "pricing_version": "collection-2026-10",)"
        R"( "checkout_environment": "sandbox", "order_id": "abc", "__proto__": null})";
    // Each route forwards its own fixed subset, in its own order and not the body's; customer,
    // token, cents, order_id and __proto__ are never sent. For example, /checkout/start sends only
    // checkout_environment, pricing_version and quote_id.
    const std::vector<PassCase> cases = {
        {"/checkout/start", "checkout",
         R"({"checkout_environment": "sandbox", "pricing_version": "collection-2026-10", "quote_id": "q-7"})"},
        {"/checkout/quote", "checkout/quote",
         R"({"pricing_version": "collection-2026-10", "choice": {"plan": "refill"}, "credits_requested": 3000})"},
        {"/application/quote", "application/quote",
         R"({"pricing_version": "collection-2026-10", "choice": {"plan": "refill"}, "credits_requested": 3000})"},
        {"/application/checkout", "application/checkout",
         R"({"checkout_environment": "sandbox", "pricing_version": "collection-2026-10", "quote_id": "q-7",)"
         R"( "choice": {"plan": "refill"}})"},
    };
    for (const PassCase& c : cases) {
        script_->requests.clear();
        answer(all_open());
        // The operation's answer is an array rather than an object, with an escaped character and
        // 1.50, and after parsed() and json_text the route's result must read exactly the same.
        answer(R"([{"answer": "\u00e9 as it came"}, 1.50])");
        EXPECT_EQ(json_text(post(c.path, body)), R"([{"answer": "\u00e9 as it came"}, 1.50])") << c.path;
        // The config is always asked first, then the operation with the forwarded members.
        EXPECT_EQ(sent(), (Strings{"checkout/config {}", std::string(c.operation) + " " + c.forwarded})) << c.path;
    }
}

// An explicit null is forwarded (quote_id: null) while unknown members are dropped; a member
// missing from the body is not added, so an empty body forwards "{}".
TEST_F(PurchaseRoutes, MembersThatAreAbsentStayAbsent) {
    answer(credits_only());
    answer(R"({"order_id": "x"})");
    post("/checkout/start", R"({"quote_id": null, "extra": 1})");
    answer(all_open());
    answer("{}");
    post("/application/quote", "{}");
    EXPECT_EQ(sent(), (Strings{"checkout/config {}", R"(checkout {"quote_id": null})", "checkout/config {}",
                               "application/quote {}"}));
}

// Refusals from the operation reach the caller with their error text, whatever the status; after
// the 401 the session no longer holds a token.
TEST_F(PurchaseRoutes, HostedRefusalsReachThePageUnchanged) {
    answer(all_open());
    answer(R"({"error": "That quote has expired"})", 409);
    EXPECT_EQ(failure([&] { post("/application/checkout", R"({"quote_id": "q"})"); }), "That quote has expired");
    answer(R"({"error": "Not signed in"})", 401);
    EXPECT_EQ(failure([&] { post("/checkout/start", "{}"); }), "Not signed in");
    EXPECT_FALSE(signin::session(*bridge_).token);  // the credential is no longer accepted
}

// Bodies that are not objects throw WrongType on every route, /account/open included; once signed
// out, the purchase routes, the config and the status refuse with "Sign in to continue".
TEST_F(PurchaseRoutes, SignedOutAndMalformedBodiesSendNothing) {
    for (const char* body : {"[]", "\"quote\"", "null", "7"}) {
        for (const char* path : {"/checkout/start", "/checkout/quote", "/application/quote", "/application/checkout",
                                 "/checkout/status", "/application/labeling-notice", "/account/open"}) {
            EXPECT_THROW(post(path, body), WrongType) << path << " " << body;
        }
    }
    signin::session(*bridge_).token.reset();
    for (const char* path : {"/checkout/start", "/checkout/quote", "/application/quote", "/application/checkout"}) {
        EXPECT_EQ(failure([&] { post(path, "{}"); }), "Sign in to continue") << path;
    }
    EXPECT_EQ(failure([&] { run(Method::get, "/checkout/config", nullptr); }), "Sign in to continue");
    // Even a well-formed order id is refused while signed out.
    EXPECT_EQ(failure([&] { post("/checkout/status", R"({"order_id": "6F9619FF8B86D011B42D00C04FC964FF"})"); }),
              "Sign in to continue");
    // Neither loop sent anything: the body type check and the sign-in check both come before the
    // account service is asked.
    EXPECT_TRUE(script_->requests.empty());
    EXPECT_TRUE(opened_.empty());
}

// Status and labeling-notice turn an id into lowercase 8-4-4-4-12 form. "URN:UUID:6F9619FF-..."
// and the bare 32 digits "6f9619ff8b86d011b42d00c04fc964ff" both become
// "6f9619ff-8b86-d011-b42d-00c04fc964ff"; other members are dropped, and no config is asked first.
TEST_F(PurchaseRoutes, OrderIdsAreMadeCanonical) {
    answer(R"({"status": "completed", "credits": 2000})");
    EXPECT_EQ(json_text(post("/checkout/status",
                             R"({"order_id": "URN:UUID:6F9619FF-8B86-D011-B42D-00C04FC964FF", "customer": "x"})")),
              R"({"status": "completed", "credits": 2000})");
    answer(R"({"notice": null})");
    post("/application/labeling-notice", R"({"order_id": "6f9619ff8b86d011b42d00c04fc964ff", "extra": [1]})");
    EXPECT_EQ(sent(), (Strings{R"(checkout/status {"order_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff"})",
                               R"(application/labeling-notice {"order_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff"})"}));
}

TEST_F(PurchaseRoutes, OrderIdsThatAreNoUuidAreRefused) {
    for (const char* path : {"/checkout/status", "/application/labeling-notice"}) {
        // A missing order_id throws MissingMember, whose message is "'order_id'". Thirty-one
        // digits, a non-hex "g" or an empty string give "Invalid id", and any non-string value
        // gives WrongType.
        EXPECT_THROW(post(path, R"({"id": "6f9619ff-8b86-d011-b42d-00c04fc964ff"})"), MissingMember) << path;
        EXPECT_EQ(failure([&] { post(path, "{}"); }), "'order_id'");
        EXPECT_EQ(failure([&] { post(path, R"({"order_id": "6f9619ff-8b86-d011-b42d-00c04fc964f"})"); }),
                  "Invalid id");
        EXPECT_EQ(failure([&] { post(path, R"({"order_id": "6f9619ff-8b86-d011-b42d-00c04fc964fg"})"); }),
                  "Invalid id");
        EXPECT_EQ(failure([&] { post(path, R"({"order_id": ""})"); }), "Invalid id");
        for (const char* other : {"1", "null", "true", R"(["6f9619ff-8b86-d011-b42d-00c04fc964ff"])", "{}"}) {
            EXPECT_THROW(post(path, std::string(R"({"order_id": )") + other + "}"), WrongType) << other;
        }
    }
    // No refused id reached the account service.
    EXPECT_TRUE(script_->requests.empty());
}

TEST_F(PurchaseRoutes, AccountOpenBuildsTheAddressFromTheWebsite) {
    signin::session(*bridge_).token.reset();  // needs no sign-in and asks the account service nothing
    // redeem wins when it is truthy and opens redeem.html; otherwise the address is "?account=1",
    // plus "&buy=1" when buy is truthy. true, 1, "no" and [0] count as truthy; 0, "", [], {}, null
    // and false do not. The "url" member is ignored.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"redeem": true, "buy": true})", "https://www.test/redeem.html"},
        {R"({"buy": 1})", "https://www.test/?account=1&buy=1"},
        {"{}", "https://www.test/?account=1"},
        {R"({"redeem": 0, "buy": ""})", "https://www.test/?account=1"},
        {R"({"redeem": [], "buy": {}})", "https://www.test/?account=1"},
        {R"({"redeem": null, "buy": false})", "https://www.test/?account=1"},
        {R"({"redeem": "no", "buy": false})", "https://www.test/redeem.html"},
        {R"({"buy": [0], "url": "https://elsewhere.example/"})", "https://www.test/?account=1&buy=1"},
    };
    for (const auto& [body, address] : cases) {
        opened_.clear();
        // Each call answers ok and opens exactly one address.
        EXPECT_EQ(json_text(post("/account/open", body)), R"({"ok": true})") << body;
        EXPECT_EQ(opened_, Strings{address}) << body;
    }
    EXPECT_TRUE(script_->requests.empty());
}

TEST_F(PurchaseRoutes, AccountOpenAnswersOkWhenNoBrowserStarts) {
    // A browser seam that throws, or one that is null, still leaves the route answering ok.
    seams_->open_browser = [](const std::string&) { throw std::runtime_error("no browser"); };
    EXPECT_EQ(json_text(post("/account/open", "{}")), R"({"ok": true})");
    seams_->open_browser = nullptr;
    EXPECT_EQ(json_text(post("/account/open", "{}")), R"({"ok": true})");
}

TEST_F(PurchaseRoutes, AccountOpenOpensOnlyAWebAddressOfTheConfiguration) {
    for (json::value website : {json::value("javascript:alert(1)"), json::value("C:\\Windows\\notepad.exe"),
                                json::value("https://"), json::value("https:///"), json::value(nullptr),
                                json::value(7)}) {
        // Each pass replaces bridge_ with a Bridge over the same folder and script, without a
        // publishable key.
        bridge_ = make({{"supabaseUrl", "https://account.test"}, {"websiteUrl", website}});
        EXPECT_EQ(json_text(post("/account/open", R"({"redeem": true})")), R"({"ok": true})");
    }
    bridge_ = make({{"supabaseUrl", "https://account.test"}});
    EXPECT_EQ(json_text(post("/account/open", "{}")), R"({"ok": true})");
    // opened_ gathers across every pass, so empty means none of the seven configurations opened
    // anything.
    EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace quiltarium
