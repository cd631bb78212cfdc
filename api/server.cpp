// The loopback API's request handler: the host, origin and content guards, the
// body limits, the route index, the mapping of refusals to 400 answers, and the
// bridge lock around every Bridge operation (GET routes write their answer while
// holding it, POST routes after releasing it).
#include "api/server.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "collection/collection.hpp"
#include "labeling/labeling.hpp"
#include "purchases/purchases.hpp"
#include "net/http_text.hpp"
#include "signin/signin.hpp"
#include "transform/drawing.hpp"
#include "transform/rotate_route.hpp"

namespace quiltarium {

namespace {

constexpr std::size_t BODY_LIMIT = 12'000'000;  // decimal bytes, exclusive

constexpr const char* NOT_CONNECTED = "This hosted feature is not connected yet";

// POST routes forwarded unchanged to the account function operation of the same path.
constexpr std::array<std::string_view, 17> POST_PASS_THROUGH = {
    "/free/status",        "/free/manual",         "/free/reserve",
    "/free/complete",      "/free/cancel",         "/batch/wallet-submit",
    "/batch/wallet-status", "/batch/prepare",      "/batch/upload",
    "/batch/seal",         "/batch/checkout",      "/batch/receipt",
    "/batch/import",       "/batch/ack",           "/batch/welcome-submit",
    "/batch/welcome-seen", "/batch/support-submit",
};

// GET routes forwarded without a body (the call then sends "{}").
constexpr std::array<std::string_view, 2> GET_PASS_THROUGH = {"/batch/state", "/batch/config"};

// Requests that may wait for the bridge lock at once. The rest are told the
// service is busy, so that a slow hosted answer cannot make waiters of every
// connection the server allows and keep out the routes that need no lock.
constexpr int MAX_LOCK_WAITERS = 64;
constexpr const char* BUSY = "The service is busy with other requests. Please try again in a moment.";

json::value error_body(std::string_view text) {
    return json::object{{"error", text}};
}

// Every answer of the loopback API: never cached, never sniffed, no Content-Length
// (the connection ends the body).
void send_body(net::Exchange& exchange, std::string_view content_type, std::string body, int status) {
    net::Response response;
    response.status = status;
    response.headers = {
        {"Content-Type", std::string(content_type)},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
    };
    response.body = std::move(body);
    exchange.send(response);
}

void send(net::Exchange& exchange, const json::value& value, int status = 200) {
    send_body(exchange, "application/json", json_text(value), status);
}

void send_html(net::Exchange& exchange, std::string bytes) {
    send_body(exchange, "text/html; charset=utf-8", std::move(bytes), 200);
}

// Answers the JSON text that `run` returns with status 200, and a refusal
// (UserError, MissingMember, WrongType) with 400 and {"error": text}. Any other
// failure passes on, to end the request without an answer.
template <class Run>
void answer(net::Exchange& exchange, Run run) {
    std::string result;
    try {
        result = run();
    } catch (...) {
        std::optional<std::string> refusal = refusal_text(std::current_exception());
        if (!refusal) {
            throw;
        }
        send(exchange, error_body(*refusal), 400);
        return;
    }
    send_body(exchange, "application/json", std::move(result), 200);
}

// The JSON text of a route's answer: a value written now, or the route's own text.
std::string text_of(Answer&& answer) {
    if (JsonText* text = std::get_if<JsonText>(&answer)) return std::move(text->text);
    return json_text(std::get<json::value>(answer));
}

// True when the request carries exactly one header of that name and its value is
// `expected`. A repeated guard header is refused rather than judged by one copy:
// parsers further along could read the other one.
bool single_header_equals(const net::Request& request, std::string_view name,
                          std::string_view expected) {
    if (request.header_count(name) != 1) {
        return false;
    }
    return request.header(name) == expected;
}

// Content-Length as a whole number; a missing, repeated or out-of-range value
// (not within (0, BODY_LIMIT)) fails with "Request too large".
std::size_t content_length(const net::Request& request) {
    if (request.header_count("Content-Length") != 1) {
        throw UserError("Request too large");
    }
    const std::optional<std::int64_t> value = net::parse_content_length(*request.header("Content-Length"));
    if (!value) {
        throw UserError("Content-Length is not a whole number");
    }
    if (*value <= 0 || *value >= static_cast<std::int64_t>(BODY_LIMIT)) {
        throw UserError("Request too large");
    }
    return static_cast<std::size_t>(*value);
}

// One line on standard error for a request that ends without an answer. The
// exception text passes through scrub_credentials; the query is left out because
// only the page decides what it holds.
void report_failure(const net::Request& request, std::exception_ptr failure) {
    std::string what;
    try {
        std::rethrow_exception(failure);
    } catch (const MissingMember& e) {
        what = "missing member " + std::string(e.what());
    } catch (const std::system_error& e) {
        what = e.code().message();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown failure";
    }
    report(request.method + " " + std::string(path_without_query(request.target)) +
           " ended without an answer: " + what);
}

}  // namespace

std::optional<std::string> refusal_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const UserError& e) {
        return std::string(e.what());
    } catch (const MissingMember& e) {
        return std::string(e.what());
    } catch (const WrongType& e) {
        return std::string(e.what());
    } catch (...) {
        return std::nullopt;
    }
}

JsonText account_state(Bridge& bridge) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    json::value answer = signin::hosted_state(bridge);
    json::object& account = answer.as_object();
    const json::value owner = account.at("customer");
    // Members set here keep the place of a member of the same name in the answer.
    // The jobs are written in their place straight from the store.
    account["jobs"] = nullptr;
    signin::add_session_members(bridge, account);
    account["collection_plan"] = collection::plan_summary(bridge, owner);
    JsonWriter out;
    out.begin_object();
    for (const auto& member : account) {
        out.key(member.key());
        if (member.key() == "jobs") labeling::write_owner_jobs(bridge, owner, out);
        else out.value(member.value());
    }
    out.end_object();
    return JsonText{out.take()};
}

RouteTable loopback_routes() {
    RouteTable table;
    table.push_back({Method::get, "/state", true,
                     [](Bridge& bridge, const json::value&) -> Answer { return account_state(bridge); }});
    add_signin_routes(table);
    add_labeling_routes(table);
    add_collection_routes(table);
    add_purchase_routes(table);
    table.push_back({Method::post, "/rotate", false, [](Bridge&, json::value body) -> Answer {
                         return rotation_service048::rotate_route(std::move(body));
                     }});
    // The page's pictures: what our reader makes of a design, outside the bridge
    // lock like /rotate.
    table.push_back({Method::post, "/drawing", false, [](Bridge&, json::value body) -> Answer {
                         return rotation_service048::drawing_route(std::move(body));
                     }});
    // Forwarded unchanged to the account function operation of the same path.
    for (std::string_view path : POST_PASS_THROUGH) {
        table.push_back({Method::post, std::string(path), true,
                         [operation = std::string(path.substr(1))](Bridge& bridge, const json::value& body) -> Answer {
                             return signin::call(bridge, operation, &body);
                         }});
    }
    for (std::string_view path : GET_PASS_THROUGH) {
        table.push_back({Method::get, std::string(path), true,
                         [operation = std::string(path.substr(1))](Bridge& bridge, const json::value&) -> Answer {
                             return signin::call(bridge, operation);
                         }});
    }
    return table;
}

void open_bridge(Bridge& bridge) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    signin::load_session(bridge);
    labeling::open_job_store(bridge);
    collection::open_collection_plans(bridge);
}

std::unique_ptr<Bridge> make_bridge(const std::filesystem::path& folder,
                                    const std::optional<json::object>& config) {
    auto bridge =
        std::make_unique<Bridge>(folder, config, net::make_https_client(net::build_ca_file()));
    open_bridge(*bridge);
    return bridge;
}

LoopbackApi::LoopbackApi(std::uint16_t port, std::shared_ptr<Bridge> bridge,
                         std::optional<std::filesystem::path> html_path)
    : bridge_(std::move(bridge)),
      page_path_(html_path ? std::move(*html_path)
                           : installation_root() / "desktop" / "Quiltarium.html"),
      host_("127.0.0.1:" + std::to_string(port)),
      origin_("http://127.0.0.1:" + std::to_string(port)),
      routes_(loopback_routes()) {}

bool LoopbackApi::valid(const net::Request& request) const {
    return single_header_equals(request, "Host", host_);
}

void LoopbackApi::handle(net::Exchange& exchange) {
    const net::Request& request = exchange.request();
    try {
        if (request.method == "GET") {
            handle_get(exchange);
        } else if (request.method == "POST") {
            handle_post(exchange);
        } else {
            exchange.send(net::standard_error(501));
        }
    } catch (...) {
        report_failure(request, std::current_exception());
        exchange.abort();
    }
}

void LoopbackApi::handle_get(net::Exchange& exchange) {
    const net::Request& request = exchange.request();
    if (!valid(request)) {
        send(exchange, error_body("Invalid host"), 403);
        return;
    }
    const std::string& path = request.target;

    // Routes outside the route table: the page and the health answer.
    if (path == "/" || path == "/Quiltarium.html") {
        // Read at every request: the page is never cached.
        send_html(exchange, read_file(page_path_));
        return;
    }
    if (path == "/health") {
        static const std::string health = json_text(json::object{{"version", VERSION}});
        send_body(exchange, "application/json", health, 200);
        return;
    }
    const Route* route = find_route(routes_, Method::get, path);
    if (route == nullptr) {
        send(exchange, error_body("Not found"), 404);
        return;
    }
    // A locked GET route writes its answer while still holding the bridge lock.
    std::unique_lock<BridgeLock> held;
    answer(exchange, [&] {
        if (route->locked) held = take_lock();
        return text_of(route->run(*bridge_, json::value()));
    });
}

void LoopbackApi::handle_post(net::Exchange& exchange) {
    const net::Request& request = exchange.request();
    if (!valid(request) || !single_header_equals(request, "Origin", origin_) ||
        !single_header_equals(request, "Content-Type", "application/json")) {
        send(exchange, error_body("Invalid origin"), 403);
        return;
    }
    // run_post_route releases the lock before it returns: the answer is written
    // outside it.
    answer(exchange, [&] {
        // The text goes once it is parsed, before the route runs: a large body
        // (a design to rotate) is not held twice while the route works.
        json::value body = [&] {
            const std::string text = exchange.read_body(content_length(request));
            return parse_json(text, request_parse_budget());
        }();
        return run_post_route(request.target, std::move(body));
    });
}

std::string LoopbackApi::run_post_route(const std::string& path, json::value body) {
    const Route* route = find_route(routes_, Method::post, path);
    if (route == nullptr) {
        throw UserError(NOT_CONNECTED);
    }
    Answer result;
    {
        std::unique_lock<BridgeLock> held;
        if (route->locked) held = take_lock();
        result = route->run(*bridge_, std::move(body));
    }
    // A value is written as text after the lock is released.
    return text_of(std::move(result));
}

std::unique_lock<BridgeLock> LoopbackApi::take_lock() {
    std::unique_lock<BridgeLock> held(bridge_->lock, std::try_to_lock);
    if (held.owns_lock()) return held;
    if (lock_waiters_.fetch_add(1) >= MAX_LOCK_WAITERS) {
        lock_waiters_.fetch_sub(1);
        throw UserError(BUSY);
    }
    try {
        held.lock();
    } catch (...) {
        lock_waiters_.fetch_sub(1);
        throw;
    }
    lock_waiters_.fetch_sub(1);
    return held;
}

net::ServerOptions loopback_options(std::uint16_t port) {
    net::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = port;
    options.methods = {"GET", "POST"};
    options.same_user_only = true;
    options.accept_on_first_bytes = true;
    return options;
}

LoopbackServer::LoopbackServer(std::shared_ptr<LoopbackApi> api, net::ServerOptions options)
    : api_(std::move(api)) {
    // Request threads outlive stop() and close(): each holds the handler, and
    // through it the API and the Bridge, for as long as it runs.
    http_ = std::make_unique<net::HttpServer>(
        std::move(options), [api = api_](net::Exchange& exchange) { api->handle(exchange); });
}

std::unique_ptr<LoopbackServer> server(std::uint16_t port, const std::filesystem::path& folder,
                                       const std::optional<json::object>& config,
                                       const std::optional<std::filesystem::path>& html_path,
                                       const BridgeFactory& bridge_factory) {
    std::shared_ptr<Bridge> bridge = bridge_factory(folder, config);
    auto api = std::make_shared<LoopbackApi>(port, std::move(bridge), html_path);
    return std::make_unique<LoopbackServer>(std::move(api), loopback_options(port));
}

}  // namespace quiltarium
