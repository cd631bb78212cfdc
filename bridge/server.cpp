// The loopback API's request handler: the host, origin and content guards, the
// body limits, the route index, the mapping of refusals to 400 answers, and the
// bridge lock around every Bridge operation (GET routes write their answer while
// holding it, POST routes after releasing it).
#include "bridge/server.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "collection/collection.hpp"
#include "labeling/labeling.hpp"
#include "purchases/purchases.hpp"
#include "net/http_text.hpp"
#include "signin/signin.hpp"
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

json::value error_body(std::string_view text) {
    return json::object{{"error", text}};
}

void send(net::Exchange& exchange, const json::value& value, int status = 200) {
    net::Response response;
    response.status = status;
    response.headers = {
        {"Content-Type", "application/json"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
    };
    response.body = json_text(value);
    exchange.send(response);
}

void send_html(net::Exchange& exchange, std::string bytes) {
    net::Response response;
    response.status = 200;
    response.headers = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
    };
    response.body = std::move(bytes);
    exchange.send(response);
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

const Route* find_route(const RouteTable& table, Method method, std::string_view path) {
    for (const Route& route : table) {
        if (route.method == method && route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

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

RouteTable loopback_routes() {
    RouteTable table;
    add_signin_routes(table);
    add_labeling_routes(table);
    add_collection_routes(table);
    add_purchase_routes(table);
    table.push_back({Method::post, "/rotate", false, [](Bridge&, json::value body) {
                         return rotation_service048::rotate_route(std::move(body));
                     }});
    // Forwarded unchanged to the account function operation of the same path.
    for (std::string_view path : POST_PASS_THROUGH) {
        table.push_back({Method::post, std::string(path), true,
                         [operation = std::string(path.substr(1))](Bridge& bridge, const json::value& body) {
                             return bridge.call(operation, &body);
                         }});
    }
    for (std::string_view path : GET_PASS_THROUGH) {
        table.push_back({Method::get, std::string(path), true,
                         [operation = std::string(path.substr(1))](Bridge& bridge, const json::value&) {
                             return bridge.call(operation);
                         }});
    }
    return table;
}

void open_bridge(Bridge& bridge) {
    std::lock_guard hold(bridge.lock);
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
    : port_(port),
      bridge_(std::move(bridge)),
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
        send(exchange, json::object{{"version", VERSION}});
        return;
    }
    const Route* route = find_route(routes_, Method::get, path);
    if (route == nullptr) {
        send(exchange, error_body("Not found"), 404);
        return;
    }
    // A locked GET route writes its answer while still holding the bridge lock.
    std::unique_lock<std::recursive_mutex> held(bridge_->lock, std::defer_lock);
    if (route->locked) {
        held.lock();
    }
    json::value answer;
    try {
        answer = route->run(*bridge_, json::value());
    } catch (...) {
        std::optional<std::string> refusal = refusal_text(std::current_exception());
        if (!refusal) {
            throw;
        }
        send(exchange, error_body(*refusal), 400);
        return;
    }
    send(exchange, answer);
}

void LoopbackApi::handle_post(net::Exchange& exchange) {
    const net::Request& request = exchange.request();
    if (!valid(request) || !single_header_equals(request, "Origin", origin_) ||
        !single_header_equals(request, "Content-Type", "application/json")) {
        send(exchange, error_body("Invalid origin"), 403);
        return;
    }
    json::value answer;
    try {
        const std::size_t length = content_length(request);
        answer = run_post_route(request.target, parse_json(exchange.read_body(length)));
    } catch (...) {
        std::optional<std::string> refusal = refusal_text(std::current_exception());
        if (!refusal) {
            throw;
        }
        send(exchange, error_body(*refusal), 400);
        return;
    }
    // The lock is released by now: the answer is written outside it.
    send(exchange, answer);
}

json::value LoopbackApi::run_post_route(const std::string& path, json::value body) {
    const Route* route = find_route(routes_, Method::post, path);
    if (route == nullptr) {
        throw UserError(NOT_CONNECTED);
    }
    if (!route->locked) {
        return route->run(*bridge_, std::move(body));
    }
    std::lock_guard<std::recursive_mutex> held(bridge_->lock);
    return route->run(*bridge_, std::move(body));
}

net::ServerOptions loopback_options(std::uint16_t port) {
    net::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = port;
    options.methods = {"GET", "POST"};
    options.same_user_only = true;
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
