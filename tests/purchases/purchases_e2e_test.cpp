// Purchases end to end: the real service process against the account-service
// stand-in over HTTPS on the build's configured address, driven through the
// loopback API as the page drives it. The browser opener of the service finds a
// recording xdg-open double first on its search path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/installation.hpp"
#include "tests/support/standin_suite.hpp"
#include "tests/support/wait.hpp"

namespace quiltarium {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

const std::string KEY_SUFFIX = "purchases_1";

// Builds the service's error body, e.g. error("Invalid id") gives {"error": "Invalid id"}; text is
// pasted in unescaped.
std::string error(std::string_view text) { return R"({"error": ")" + std::string(text) + "\"}"; }

class PurchasesE2e : public StandinSuite {
protected:
    static void SetUpTestSuite() { start_standin({.publishable_key = publishable_key(KEY_SUFFIX)}); }

    void SetUp() override {
        // Reset clears accounts, scripted answers and recorded checkout operations left by earlier
        // tests before the account is seeded again.
        standin().reset();
        standin().seed_account("ada@example.com", "correct horse", "confirmed", 40);
        // The xdg-open double: records each address on a line of its own, and
        // writes to its standard output and error, which must reach nobody.
        fs::create_directories(bin());
        const fs::path opener = bin() / "xdg-open";
        // Each call appends its arguments as one line to the opened file. The two echo lines write
        // to the double's standard output and error, which AccountPagesOpenInTheBrowser checks
        // never reach the service's own streams.
        std::ofstream(opener) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$*\" >> '" << (tmp_.path() / "opened").string() << "'\n"
                                 "echo 'xdg-open: opened'\n"
                                 "echo 'xdg-open: warning' >&2\n";
        // The script needs its execute bit to run as xdg-open.
        fs::permissions(opener, fs::perms::owner_all);
        // PATH is saved for TearDown; an unset PATH is restored as an empty one.
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);

        // The service starts after PATH is changed, so its environment puts the double's folder
        // first on the search path.
        installation_ = std::make_unique<Installation>(tmp_.path() / "install", fixture_page(), valid_config(KEY_SUFFIX, standin().url()));
        service_ = std::make_unique<Service>(*installation_, tmp_.path() / "data");
        ASSERT_TRUE(service_->ready());
        // Every test begins signed in as the seeded account.
        ASSERT_EQ(post("/auth/signin", R"({"email": "ada@example.com", "password": "correct horse"})").status, 200);
    }
    void TearDown() override {
        // The service process is stopped before PATH is restored.
        service_.reset();
        ::setenv("PATH", old_path_.c_str(), 1);
    }

    fs::path bin() const { return tmp_.path() / "opener"; }

    HttpAnswer post(std::string_view path, std::string_view body) { return service_->post(path, body); }
    HttpAnswer get(std::string_view path) { return service_->get(path); }
    // A 200 answer's JSON value; fails the test otherwise.
    json::value ok(const HttpAnswer& answer) {
        EXPECT_EQ(answer.status, 200) << answer.body;
        // On any other status the EXPECT records the failure and a null value is returned, so a
        // following .at() throws and ends the test.
        return answer.status == 200 ? parse_json(answer.body) : json::value();
    }

    void set_config(const json::value& answer) {
        standin().control_post("/control/checkout/config", json::object{{"answer", answer}});
    }
    // What the stand-in's checkout operations received, as "operation body".
    std::vector<std::string> received() {
        std::vector<std::string> out;
        const json::value answer = standin().control_get("/control/checkout/received");
        for (const json::value& r : answer.at("received").as_array()) {
            // Each entry is the operation, a space, and the body as json_text, so the expectations
            // below spell out member order exactly.
            out.push_back(std::string(r.at("operation").as_string()) + " " + json_text(r.at("body")));
        }
        return out;
    }

    // Holds the opener folder, the opened log, the installation and the service's data folder.
    TempDir tmp_;
    std::string old_path_;
    // Both are held by pointer so SetUp can build them after PATH is changed and TearDown can stop
    // the service early.
    std::unique_ptr<Installation> installation_;
    std::unique_ptr<Service> service_;
};

using Strings = std::vector<std::string>;

TEST_F(PurchasesE2e, BuyCreditsThenTheApplication) {
    const std::string token = R"("test_standin0checkout")";
    EXPECT_EQ(get("/checkout/config").body,
              R"({"ready": true, "environment": "sandbox", "token": )" + token +
                  R"(, "credits": 2000, "cents": 1000, "applicationReady": true, "applicationCents": 3999,)"
                  R"( "initialCreditStep": 1000, "initialStepCents": 300, "refillCredits": 2000, "refillCents": 1000,)"
                  R"( "pricingVersion": "collection-2026-10", "libraryReady": true})");

    // Credits: a quote, the checkout, the order pending until the payment is through.
    const json::value quote = ok(post("/checkout/quote",
        R"({"pricing_version": "collection-2026-10", "choice": "initial", "credits_requested": 3000, "price": 0})"));
    // 3000 credits at an initialCreditStep of 1000 and initialStepCents of 300 make three steps of
    // 300 cents: 900.
    EXPECT_EQ(json_text(quote.at("cents")), "900");
    const std::string quote_id(quote.at("quote_id").as_string());
    const json::value order = ok(post("/checkout/start",
        R"({"quote_id": ")" + quote_id + R"(", "checkout_environment": "sandbox", "pricing_version": "collection-2026-10"})"));
    const std::string order_id(order.at("order_id").as_string());
    EXPECT_TRUE(order.at("transaction_id").as_string().starts_with("txn_"));
    EXPECT_EQ(json_text(ok(post("/checkout/status", R"({"order_id": ")" + order_id + "\"}")).at("status")),
              R"("pending")");
    standin().control_post("/control/checkout/complete", json::object{{"order_id", order_id}});
    // Any accepted spelling of the id reaches the account service in canonical form.
    std::string shouting = order_id;
    // An upper-case id wrapped in braces is still accepted. The received list below shows the
    // account service got the id as issued.
    for (char& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const json::value status = ok(post("/checkout/status", R"({"order_id": "{)" + shouting + R"(}"})"));
    EXPECT_EQ(json_text(status.at("status")), R"("completed")");
    // 40 credits seeded in SetUp plus the 3000 bought gives 3040.
    EXPECT_EQ(json_text(ok(get("/state")).at("available")), "3040");

    // The application.
    const json::value app_quote = ok(post("/application/quote",
        R"({"choice": "application", "pricing_version": "collection-2026-10"})"));
    // The application price is the table's applicationCents, 3999.
    EXPECT_EQ(json_text(app_quote.at("cents")), "3999");
    const json::value app_order = ok(post("/application/checkout",
        R"({"choice": "application", "quote_id": ")" + std::string(app_quote.at("quote_id").as_string()) +
        R"(", "checkout_environment": "sandbox", "pricing_version": "collection-2026-10"})"));
    const std::string app_id(app_order.at("order_id").as_string());
    standin().control_post("/control/checkout/complete", json::object{{"order_id", app_id}});
    std::string bare = app_id;
    // With the hyphens removed and a urn:uuid: prefix the id is still accepted, and the answer
    // names the order by its hyphenated form.
    std::erase(bare, '-');
    const json::value notice = ok(post("/application/labeling-notice", R"({"order_id": "urn:uuid:)" + bare + "\"}"));
    EXPECT_EQ(json_text(notice.at("order_id")), "\"" + app_id + "\"");
    EXPECT_TRUE(notice.at("notice").is_string());

    // Every gated route asked the configuration first; each body reached the
    // account service with the listed members only, in the listed order.
    const std::string v = R"("pricing_version": "collection-2026-10")";
    // The first configuration entry comes from the GET at the start. After that, each quote and
    // checkout route fetches the configuration once before its own call, while status and
    // labeling-notice do not. The quote body loses "price", and pricing_version moves to the
    // front.
    EXPECT_EQ(received(), (Strings{
        "checkout/config {}",
        "checkout/config {}",
        "checkout/quote {" + v + R"(, "choice": "initial", "credits_requested": 3000})",
        "checkout/config {}",
        R"(checkout {"checkout_environment": "sandbox", )" + v + R"(, "quote_id": ")" + quote_id + "\"}",
        R"(checkout/status {"order_id": ")" + order_id + "\"}",
        R"(checkout/status {"order_id": ")" + order_id + "\"}",
        "checkout/config {}",
        "application/quote {" + v + R"(, "choice": "application"})",
        "checkout/config {}",
        R"(application/checkout {"checkout_environment": "sandbox", )" + v + R"(, "quote_id": ")" +
            std::string(app_quote.at("quote_id").as_string()) + R"(", "choice": "application"})",
        R"(application/labeling-notice {"order_id": ")" + app_id + "\"}",
    }));
}

TEST_F(PurchasesE2e, ExtraMembersNeverReachTheAccountService) {
    const std::string body =
        R"({"customer": "cus_other", "quote_id": "not-a-quote", "amount": 1, "credits_requested": 1000,)"
        R"( "choice": "initial", "checkout_environment": "production", "token": "test_x", "pricing_version": "collection-2026-10"})";
    // The request log is emptied so requests_to below sees only this test's calls.
    standin().clear_requests();
    // The unknown quote id still reaches the account service, carrying only checkout_environment,
    // pricing_version and quote_id; customer, amount and token are dropped.
    EXPECT_EQ(post("/checkout/start", body).body, error("Quote not found"));
    ok(post("/checkout/quote", body));
    EXPECT_EQ(received(), (Strings{
        "checkout/config {}",
        R"(checkout {"checkout_environment": "production", "pricing_version": "collection-2026-10", "quote_id": "not-a-quote"})",
        "checkout/config {}",
        R"(checkout/quote {"pricing_version": "collection-2026-10", "choice": "initial", "credits_requested": 1000})",
    }));
    // The bytes on the wire, too.
    const auto sent = standin().requests_to("/functions/v1/quiltarium/checkout");
    // Only the checkout call matches this path, not checkout/config or checkout/quote.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"checkout_environment": "production", "pricing_version": "collection-2026-10", "quote_id": "not-a-quote"})");
}

TEST_F(PurchasesE2e, GatesFollowTheConfiguration) {
    json::object config = standin().control_get("/control/checkout/config").at("answer").as_object();

    // Figures that differ from the known table close everything.
    json::object changed = config;
    // A double where the table needs the integer 3999 closes everything: ready false with the
    // default figures.
    changed["applicationCents"] = 3999.0;
    set_config(changed);
    EXPECT_EQ(get("/checkout/config").body,
              R"({"ready": false, "environment": "sandbox", "token": null, "credits": 250, "cents": 1000,)"
              R"( "applicationReady": false})");
    // Each gated route refuses with its own message while checkout is closed.
    EXPECT_EQ(post("/checkout/start", R"({"checkout_environment": "sandbox"})").body,
              error("Credit purchases are being connected. Please check back shortly."));
    EXPECT_EQ(post("/checkout/quote", "{}").body, error("Purchases are being connected."));
    EXPECT_EQ(post("/application/quote", "{}").body, error("Purchases are being connected."));
    EXPECT_EQ(post("/application/checkout", "{}").body, error("Application purchases are being connected."));

    // Credit checkout ready, application purchases not: no quotes.
    changed = config;
    // An unknown pricing version drops the figures but keeps credit checkout open;
    // applicationReady false closes application purchases, and the quote route refuses too.
    changed["applicationReady"] = false;
    changed["pricingVersion"] = "collection-2031-01";
    set_config(changed);
    EXPECT_EQ(post("/checkout/quote", R"({"choice": "refill"})").body, error("Purchases are being connected."));
    const json::value order = ok(post("/checkout/start", R"({"checkout_environment": "sandbox"})"));
    EXPECT_EQ(json_text(order.at("credits")), "2000");
    EXPECT_EQ(received().back().substr(0, 9), "checkout ");
    // Each gated route fetched the configuration once, refused or not: the GET, start, quote,
    // application quote and application checkout while closed, then the refill quote and start,
    // seven in all, plus the one checkout.
    EXPECT_EQ(received().size(), 8u);  // seven configurations and the one checkout

    // An answer of the wrong shape is a clear refusal, never an open checkout.
    set_config(json::array{1, 2});
    const HttpAnswer wrong = get("/checkout/config");
    // A non-object answer gives a 400 with an error member on both the configuration route and
    // start.
    EXPECT_EQ(wrong.status, 400);
    EXPECT_NE(wrong.body.find("\"error\""), std::string::npos) << wrong.body;
    EXPECT_EQ(post("/checkout/start", "{}").status, 400);

    // Refusals of the account service reach the page unchanged.
    standin().script({.path = "/functions/v1/quiltarium/checkout/config", .status = 503,
                      .body = json::value(json::object{{"error", "Checkout is resting"}})});
    EXPECT_EQ(get("/checkout/config").body, error("Checkout is resting"));
}

TEST_F(PurchasesE2e, BadOrderIdsAndBodies) {
    // A missing order_id gives an error naming the member. A malformed id, a numeric id and a
    // non-object body are refused by the service itself: received shows only the well-formed
    // unknown id reached the account service.
    EXPECT_EQ(post("/checkout/status", "{}").body, error("'order_id'"));
    EXPECT_EQ(post("/checkout/status", R"({"order_id": "12345"})").body, error("Invalid id"));
    EXPECT_EQ(post("/application/labeling-notice", R"({"order_id": 12345})").status, 400);
    EXPECT_EQ(post("/checkout/start", "[1]").status, 400);
    EXPECT_EQ(post("/checkout/status", R"({"order_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff"})").body,
              error("Order not found"));
    EXPECT_EQ(received(), Strings{R"(checkout/status {"order_id": "6f9619ff-8b86-d011-b42d-00c04fc964ff"})"});
    // The service keeps serving.
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(PurchasesE2e, AccountPagesOpenInTheBrowser) {
    // Signing out first shows that account/open works without a session.
    ASSERT_EQ(post("/logout", "{}").status, 200);  // needs no sign-in
    // Each body selects one address: redeem wins over buy, giving redeem.html; a truthy buy adds
    // buy=1; {} opens the plain account page. expected lists them in this order.
    for (const char* body : {R"({"redeem": true, "buy": true})", R"({"buy": 1})", "{}"}) {
        EXPECT_EQ(post("/account/open", body).body, R"({"ok": true})") << body;
    }
    const fs::path opened = tmp_.path() / "opened";
    const std::string website = QUILTARIUM_TEST_WEBSITE_URL;
    const std::string expected = website + "/redeem.html\n" + website + "/?account=1&buy=1\n" + website + "/?account=1\n";
    // The opener runs on its own; wait for the three lines.
    wait_until([&] { return read_text(opened).size() >= expected.size(); });
    std::string lines = read_text(opened);
    // The three requests are answered one after another, but the children may
    // write in any order.
    std::vector<std::string> got, want;
    // lines is reused as the getline target, which is harmless because the istringstream holds its
    // own copy of the text.
    for (std::istringstream in(lines); std::getline(in, lines);) got.push_back(lines);
    for (std::istringstream in(expected); std::getline(in, lines);) want.push_back(lines);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // Nothing but READY ever reached the service's standard output.
    service_->process().close_stdin();
    EXPECT_EQ(service_->process().exit_code(), 0);
    EXPECT_EQ(service_->process().rest_of_stdout(), "");
    EXPECT_EQ(service_->process().stderr_text().find("xdg-open"), std::string::npos);
    // Opening account pages caused no checkout operation at the account service.
    EXPECT_TRUE(standin().control_get("/control/checkout/received").at("received").as_array().empty());
}

}  // namespace
}  // namespace quiltarium
