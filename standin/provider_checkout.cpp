// The stand-in of the payment provider's checkout, for demos: the provider's
// client script (the calls the organizer page makes: Environment.set, Initialize,
// Checkout.open and Checkout.close) and the checkout that the script shows over
// the page in a frame. Paying completes the order at once, as the provider's
// confirmation to the account service would, and the script tells the page with
// the provider's "checkout.completed" event; cancelling gives "checkout.closed".
//
// It is served over plain HTTP on loopback, so that every browser loads the
// script into the organizer page (itself on http://127.0.0.1) without a warning.
#include <algorithm>

#include "standin/internal.hpp"
#include "common/encoding.hpp"
#include "common/json_text.hpp"

namespace quiltarium::standin::detail {

namespace {

// The script takes its origin from its own script tag's src, so the frame it opens and the
// messages it accepts both point back at the server that served it. A message counts only if it
// comes from that origin and from the current overlay's frame. "completed" leaves the overlay open
// so the frame can show its receipt, while "closed" removes the overlay before emitting. Opening a
// checkout first closes any earlier overlay, so only one frame exists at a time.
constexpr std::string_view SCRIPT = R"JS(// Stand-in of the payment provider's client script (Quiltarium demo).
(() => {
  "use strict";
  const origin = new URL(document.currentScript.src).origin;
  let onEvent = null, environment = "production", overlay = null;
  const emit = (name, data) => { if (typeof onEvent === "function") onEvent({name, data: data || {}}); };
  function close() {
    if (overlay) { overlay.remove(); overlay = null; }
  }
  window.addEventListener("message", (event) => {
    const frame = overlay && overlay.querySelector("iframe");
    if (event.origin !== origin || !frame || event.source !== frame.contentWindow) return;
    const message = event.data || {};
    if (message.checkout === "completed") emit("checkout.completed", {transaction_id: message.transaction});
    else if (message.checkout === "closed") { close(); emit("checkout.closed", {}); }
  });
  window.Paddle = Object.freeze({
    Environment: Object.freeze({set(name) { environment = String(name); }}),
    Initialize(options) { onEvent = options && options.eventCallback; },
    Checkout: Object.freeze({
      open(options) {
        const transaction = options && options.transactionId;
        if (typeof transaction !== "string" || !transaction) throw new Error("Checkout.open needs a transactionId");
        close();
        overlay = document.createElement("div");
        overlay.className = "checkout-standin";
        overlay.style.cssText = "position:fixed;inset:0;z-index:2147483647;background:rgba(20,30,28,.55);" +
          "display:flex;align-items:center;justify-content:center";
        const frame = document.createElement("iframe");
        frame.title = "Checkout";
        frame.src = origin + "/checkout?" + new URLSearchParams({transaction, environment});
        frame.style.cssText = "width:min(440px,calc(100vw - 2em));height:min(480px,calc(100vh - 2em));border:0;" +
          "border-radius:12px;background:#fff;box-shadow:0 18px 60px rgba(0,0,0,.35)";
        overlay.append(frame);
        document.body.append(overlay);
        emit("checkout.loaded", {transaction_id: transaction});
      },
      close,
    }),
  });
})();
)JS";

// page() puts this before every body, so the not-found, refused and receipt pages look like the
// checkout itself.
constexpr std::string_view STYLE =
    "<style>body{font:15px/1.45 system-ui,sans-serif;color:#23332f;margin:0;padding:1.4em 1.6em}"
    "header{font-size:.85em;color:#5f6f6a;border-bottom:1px solid #e2ded0;padding-bottom:.6em;margin-bottom:1em}"
    "h1{font-size:1.25em;margin:.2em 0}.price{font-size:1.6em;font-weight:600;margin:.2em 0 .6em}"
    ".note{font-size:.9em;color:#5f6f6a}form{display:inline}"
    "button{font:inherit;border-radius:8px;padding:.5em 1.1em;border:1px solid #e2ded0;background:#fff;cursor:pointer;margin:.8em .6em 0 0}"
    "button.pay{background:#31514b;border-color:#31514b;color:#fff}</style>";

// Credits and cents are never negative: the account service refuses such orders.
std::string grouped(std::int64_t n) {
    // Values below zero are clamped to 0. A comma goes before each digit whose distance to the end
    // is a multiple of three: 1234567 gives "1,234,567", and 999 gives "999".
    const std::string digits = std::to_string(std::max<std::int64_t>(n, 0));
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string money(std::int64_t cents) {
    // The remainder is padded to two digits. For example, 123456 cents gives "56" and then
    // "$1,234.56", and 5 cents gives "05" and then "$0.05".
    std::string fraction = std::to_string(cents % 100);
    if (fraction.size() < 2) fraction.insert(0, "0");
    return "$" + grouped(cents / 100) + "." + fraction;
}

// The title is escaped here, but the body is inserted as given, so each caller escapes what it
// puts into the body.
Answer page(int status, std::string_view title, std::string body) {
    Answer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      // "same-origin": with "no-referrer" the frame's own form would be sent
                      // with the Origin "null", which the pay route refuses.
                      {"Referrer-Policy", "same-origin"}};
    answer.body = "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>" + escape_html(title) +
                  "</title>" + std::string(STYLE) +
                  "<header>Checkout · the Quiltarium demo's stand-in of the payment provider</header>" + body;
    return answer;
}

// The order of a provider transaction id ("txn_" and hexadecimal digits), or nullptr.
CheckoutOrder* order_of(Data& data, std::string_view transaction) {
    // Only "txn_" followed by at least one lowercase hexadecimal digit is searched for. "txn_"
    // alone, uppercase digits or any other text return nullptr without a search.
    if (transaction.size() < 5 || !transaction.starts_with("txn_") ||
        !std::all_of(transaction.begin() + 4, transaction.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return nullptr;
    // Orders are keyed by their own id, not by the transaction, so finding one takes a scan of all
    // orders.
    for (auto& [id, order] : data.checkout.orders)
        if (order.transaction_id == transaction) return &order;
    return nullptr;
}

std::string what_is_bought(const CheckoutOrder& order) {
    // Any kind other than "application" is described by its credits, e.g. 25000 credits gives
    // "25,000 labeling credits".
    if (order.kind == "application") return "The Quiltarium application";
    return grouped(order.credits) + " labeling credits";
}

// The frame tells the provider's script what happened, which tells the page.
std::string tell_page(std::string_view checkout, std::string_view transaction) {
    // The target origin is "*". The script in the parent checks the message's origin and its
    // source frame instead.
    return "<script>parent.postMessage(" +
           json_text(json::object{{"checkout", checkout}, {"transaction", transaction}}) + ", \"*\");</script>";
}

Answer checkout_page(Data& data, const Target& target) {
    // A missing parameter becomes the empty string, which order_of refuses, so it leads to the 404
    // page.
    const std::string transaction = target.param("transaction").value_or("");
    const CheckoutOrder* order = order_of(data, transaction);
    if (!order) {
        // Even the unknown-checkout page offers Close. It posts an empty transaction, which the
        // cancel route answers with a "closed" message, so the script can remove the overlay.
        return page(404, "Checkout", "<h1>This checkout is not known</h1><p class=\"note\">Close it and try the purchase again.</p>" +
                                         std::string("<form method=\"post\" action=\"/checkout/cancel\">"
                                                     "<input type=\"hidden\" name=\"transaction\" value=\"\">"
                                                     "<button type=\"submit\">Close</button></form>"));
    }
    // The pay and cancel routes read the transaction from the posted form body, so every form
    // carries it in a hidden field.
    const std::string field = "<input type=\"hidden\" name=\"transaction\" value=\"" + escape_html(transaction) + "\">";
    std::string body = "<h1>" + escape_html(what_is_bought(*order)) + "</h1><p class=\"price\">" +
                       escape_html(money(order->cents)) + "</p>";
    // A paid order offers only Close, so reopening a completed transaction gives no second Pay
    // button.
    if (order->completed) {
        body += "<p>This order is paid already.</p><form method=\"post\" action=\"/checkout/cancel\">" + field +
                "<button type=\"submit\">Close</button></form>";
    } else {
        body += "<p class=\"note\">Nothing is charged: this checkout belongs to the local demo. "
                "Paying completes the order at once, as the payment provider's confirmation would.</p>"
                "<form method=\"post\" action=\"/checkout/pay\">" + field +
                "<button type=\"submit\" class=\"pay\">Pay " + escape_html(money(order->cents)) + "</button></form>"
                "<form method=\"post\" action=\"/checkout/cancel\">" + field +
                "<button type=\"submit\">Cancel</button></form>";
    }
    return page(200, "Checkout", std::move(body));
}

}  // namespace

// Routes by method and path together. Any other combination, such as a GET to /checkout/pay, falls
// through to the HTML 404 page.
Answer serve_provider(Data& data, const Incoming& request, const Target& target, std::string_view own_origin) {
    if (request.method == "GET" && target.path == "/paddle.js") {
        Answer answer;
        answer.headers = {{"Content-Type", "application/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}};
        answer.body = std::string(SCRIPT);
        return answer;
    }
    if (request.method == "GET" && target.path == "/checkout") return checkout_page(data, target);
    if (request.method == "POST" && (target.path == "/checkout/pay" || target.path == "/checkout/cancel")) {
        // Only the checkout frame itself pays: a form of any other site is refused.
        if (header(request, "Origin") != std::optional<std::string_view>(own_origin))
            return page(403, "Checkout", "<h1>Refused</h1><p>Pay from the checkout itself.</p>");
        // If the form repeats the field, the last "transaction" value wins.
        std::string transaction;
        for (const auto& [name, value] : parse_query(request.body))
            if (name == "transaction") transaction = value;
        CheckoutOrder* order = order_of(data, transaction);
        // A cancel, or a pay for an unknown transaction, both answer 200 and tell the page
        // "closed", so the overlay goes away instead of showing an error.
        if (target.path == "/checkout/cancel" || !order) {
            return page(200, "Checkout", "<p>The checkout was closed.</p>" + tell_page("closed", transaction));
        }
        // This changes the shared data. Standin::provider saves the state after every POST, which
        // covers this change.
        complete_order(data, *order);
        return page(200, "Checkout", "<h1>Payment received</h1><p>" + escape_html(what_is_bought(*order)) +
                                         " · " + escape_html(money(order->cents)) + "</p>" +
                                         tell_page("completed", transaction));
    }
    // The fallback is an HTML page like the others, not JSON, because this side serves only
    // browsers.
    Answer missing = page(404, "Not found", "<h1>Not found</h1>");
    return missing;
}

}  // namespace quiltarium::standin::detail
