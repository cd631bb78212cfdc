// The account-service stand-in: an in-memory imitation of the hosted account
// service (Supabase Auth and the quiltarium account function) and the control
// surface that tests use to seed it, script faults and read what was sent to it.
// The core is socket-free: a request goes in, an answer comes out; main.cpp puts
// it behind two HTTP servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "net/net.hpp"

namespace quiltarium::standin {

// What the stand-in starts with, and returns to on a control reset.
struct Settings {
    // The `apikey` header every Supabase Auth and account function request must carry.
    std::string publishable_key = "sb_publishable_standin";
    // Device credentials issued by device/exchange begin with this text.
    std::string device_token_prefix;
    // Seed accounts, each a control account object (see README.md).
    std::vector<boost::json::value> accounts;
    // E-mail of the account that a Google sign-in picks; absent: the user cancels.
    std::optional<std::string> google_account;
    // authorize redirects only to addresses beginning with one of these.
    std::vector<std::string> redirect_prefixes = {"http://127.0.0.1:", "http://localhost:"};
    // A paid batch takes this long per design family before its labels are ready,
    // so that a demo can be watched; 0: ready at once.
    std::int64_t batch_pace_ms = 0;
    // The outcomes of a new label request when no plan is queued (see
    // /control/labeling/default); empty: "complete" at once.
    std::vector<boost::json::value> label_outcomes;
};

// One request, header and body read whole.
struct Incoming {
    std::string method;
    std::string target;  // path with query, as sent
    std::vector<net::Header> headers;
    std::string body;
};

// One answer, with the fault that a test may have scripted for it.
struct Answer {
    int status = 200;
    std::vector<net::Header> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool drop = false;                   // close the connection without an answer
};

// The stand-in's whole state. Thread-safe: every call takes one internal lock.
class Standin {
public:
    // With a state file, the accounts, devices, labels, batch jobs and orders are
    // read from it when it exists and written to it after every change, so that a
    // restarted stand-in goes on where it stopped (persistence.cpp).
    explicit Standin(Settings initial, std::optional<std::filesystem::path> state_file = std::nullopt);
    ~Standin();
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    // The account-service side: /auth/v1/... and /functions/v1/quiltarium/...
    Answer serve(const Incoming& request);
    // The control side (plain HTTP on a second loopback port): /control/...
    Answer control(const Incoming& request);
    // The website's pages, for the user's browser (HTTPS on a port of their own).
    Answer website(const Incoming& request);
    // The payment provider's checkout, for the user's browser (plain HTTP on a
    // loopback port of its own, so that any browser loads its script).
    Answer provider(const Incoming& request);

    // Reported by GET /control/health once the servers are bound; the website and
    // provider addresses stay empty when those servers do not run.
    void set_addresses(std::string service_url, std::string control_url,
                       std::string website_url = {}, std::string provider_url = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads a settings object, as in the seed file and POST /control/settings:
// {"publishable_key", "google_account", "device_token_prefix", "redirect_prefixes",
// "batch_pace_ms", "label_outcomes"};
// members that are absent keep their value in `settings`; "accounts" (seed file
// only) appends to `settings.accounts`. Throws UserError naming the fault.
void apply_settings(Settings& settings, const boost::json::value& object);

// Serves one connection of either side: reads the body, asks `answer`, then waits,
// drops or answers as the answer says.
void serve_exchange(net::Exchange& exchange,
                    const std::function<Answer(const Incoming&)>& answer);

}  // namespace quiltarium::standin
