// The stand-in of the product website, for demos: the pages that Quiltarium opens
// in the user's browser (the account page, the account page for buying credits,
// the redeem page, and the target of a password-reset link). Each says which
// page it stands for and that Quiltarium opened it; nothing of the account is
// shown, since the browser is not signed in to the website.
//
// The stand-in sends no e-mail. Its outbox page (/outbox) shows, newest first,
// the password-reset messages that it would have sent, each with its link, so
// that "Forgot password?" in the demo can be followed to its end.
#include "standin/internal.hpp"
#include "common/json.hpp"

namespace quiltarium::standin::detail {

std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

struct Page {
    std::string_view title;
    std::string_view opened;   // what Quiltarium opened
    std::string_view purpose;  // what the real page is for
};

constexpr Page ACCOUNT{"Your Pomeridge account", "your account page",
                       "On the real website you sign in here to see your account, your orders and your credits."};
constexpr Page BUY{"Buy labeling credits", "the page for buying credits",
                   "On the real website you buy labeling credits here. In the demo you can also buy them in "
                   "Quiltarium itself, under “Buy credits”: that checkout completes against the local stand-in."};
constexpr Page REDEEM{"Redeem a code", "the page for redeeming a code",
                      "On the real website you enter a gift or promotion code here to add its credits to your account."};
constexpr Page RESET{"Choose a new password", "the password-reset page",
                     "On the real website a password-reset link from your e-mail leads here."};

// A page of the demo website: `title` (plain text) and `content` (HTML).
Answer website_page(int status, std::string_view title, const std::string& content) {
    Answer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      {"Referrer-Policy", "no-referrer"},
                      {"X-Frame-Options", "DENY"}};
    answer.body =
        "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" + escape_html(title) + " · Pomeridge (demo website)</title>"
        "<style>body{font:17px/1.5 system-ui,sans-serif;background:#faf9f2;color:#23332f;max-width:600px;"
        "margin:12vh auto;padding:24px}h1{color:#31514b;margin:.2em 0 .4em}"
        ".banner{display:inline-block;font-size:.8em;letter-spacing:.04em;text-transform:uppercase;"
        "background:#eef2ec;color:#31514b;border-radius:999px;padding:.2em .8em}"
        ".opened{font-weight:600}.note{color:#5f6f6a}"
        ".mail{list-style:none;padding:0}.mail li{background:#fff;border:1px solid #e2ded0;border-radius:10px;"
        "padding:.7em 1em;margin:.6em 0}.mail .to{color:#5f6f6a;font-size:.9em;margin:0}"
        ".mail .subject{font-weight:600;margin:.1em 0 .3em}.mail a{color:#31514b;font-weight:600}</style>"
        "<p class=\"banner\">Pomeridge website · local stand-in of the Quiltarium demo</p>"
        "<h1>" + escape_html(title) + "</h1>" + content;
    return answer;
}

Answer html(int status, const Page& page) {
    return website_page(status, page.title,
                        "<p class=\"opened\">Quiltarium opened this page for you: " + std::string(page.opened) + ".</p>"
                        "<p>" + std::string(page.purpose) + "</p>"
                        "<p class=\"note\">This page comes from the account-service stand-in on your own computer; "
                        "you can close this tab and return to Quiltarium.</p>");
}

std::string text_member(const json::value& record, std::string_view key) {
    const json::object* members = record.if_object();
    const json::value* value = members ? members->if_contains(key) : nullptr;
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The messages that the password-reset requests would have sent, newest first.
// A link is shown as a link only when it is a web address: whoever asked for
// the reset chose it.
Answer outbox(const Data& data) {
    std::string content =
        "<p>The stand-in sends no e-mail. Here are the messages it would have sent, newest first; "
        "open a link to go on as from your mailbox.</p>";
    if (data.recoveries.empty()) {
        content += "<p class=\"note\">No message yet. Choose “Forgot password?” in Quiltarium, then reload "
                   "this page.</p>";
        return website_page(200, "Demo outbox", content);
    }
    content += "<ol class=\"mail\">";
    for (auto it = data.recoveries.rbegin(); it != data.recoveries.rend(); ++it) {
        const std::string to = text_member(*it, "email");
        const std::string link = text_member(*it, "redirect_to");
        content += "<li><p class=\"to\">To " + escape_html(to) +
                   "</p><p class=\"subject\">Reset your Pomeridge password</p>";
        if (link.starts_with("https://") || link.starts_with("http://")) {
            content += "<a href=\"" + escape_html(link) + "\" rel=\"noreferrer\">Choose a new password</a>";
        } else {
            content += "<p class=\"note\">This message holds no usable link: the request named no web "
                       "address to come back to.</p>";
        }
        content += "</li>";
    }
    content += "</ol>";
    return website_page(200, "Demo outbox", content);
}

}  // namespace

Answer serve_website(const Data& data, const Incoming& request, const Target& target) {
    static constexpr Page NOT_FOUND{"Page not found", "an address the stand-in does not know",
                                    "The demo website has the account page, the page for buying credits, the redeem "
                                    "page and the outbox of the demo's e-mail (/outbox)."};
    if (request.method != "GET") return html(405, NOT_FOUND);
    if (target.path == "/outbox") return outbox(data);
    if (target.path == "/redeem.html") return html(200, REDEEM);
    if (target.path == "/" || target.path == "/index.html") {
        if (target.param("reset")) return html(200, RESET);
        if (target.param("buy")) return html(200, BUY);
        return html(200, ACCOUNT);
    }
    return html(404, NOT_FOUND);
}

}  // namespace quiltarium::standin::detail
