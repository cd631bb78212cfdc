// The stand-in of the product website, for demos: the pages that Quiltarium opens
// in the user's browser (the account page, the account page for buying credits,
// the redeem page, and the target of a password-reset link). Each says which
// page it stands for and that Quiltarium opened it; nothing of the account is
// shown, since the browser is not signed in to the website.
#include "standin/internal.hpp"

namespace quiltarium::standin::detail {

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

Answer html(int status, const Page& page) {
    Answer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      {"Referrer-Policy", "no-referrer"},
                      {"X-Frame-Options", "DENY"}};
    answer.body =
        "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" + std::string(page.title) + " · Pomeridge (demo website)</title>"
        "<style>body{font:17px/1.5 system-ui,sans-serif;background:#faf9f2;color:#23332f;max-width:600px;"
        "margin:12vh auto;padding:24px}h1{color:#31514b;margin:.2em 0 .4em}"
        ".banner{display:inline-block;font-size:.8em;letter-spacing:.04em;text-transform:uppercase;"
        "background:#eef2ec;color:#31514b;border-radius:999px;padding:.2em .8em}"
        ".opened{font-weight:600}.note{color:#5f6f6a}</style>"
        "<p class=\"banner\">Pomeridge website · local stand-in of the Quiltarium demo</p>"
        "<h1>" + std::string(page.title) + "</h1>"
        "<p class=\"opened\">Quiltarium opened this page for you: " + std::string(page.opened) + ".</p>"
        "<p>" + std::string(page.purpose) + "</p>"
        "<p class=\"note\">This page comes from the account-service stand-in on your own computer; "
        "you can close this tab and return to Quiltarium.</p>";
    return answer;
}

}  // namespace

Answer serve_website(const Incoming& request, const Target& target) {
    static constexpr Page NOT_FOUND{"Page not found", "an address the stand-in does not know",
                                    "The demo website has the account page, the page for buying credits and the redeem page."};
    if (request.method != "GET") return html(405, NOT_FOUND);
    if (target.path == "/redeem.html") return html(200, REDEEM);
    if (target.path == "/" || target.path == "/index.html") {
        if (target.param("reset")) return html(200, RESET);
        if (target.param("buy")) return html(200, BUY);
        return html(200, ACCOUNT);
    }
    return html(404, NOT_FOUND);
}

}  // namespace quiltarium::standin::detail
