// Construction of the Bridge core: the account folder, the configuration (read from
// the installation when none is given) and the account-function address; the
// bridge lock.
#include "bridge/bridge.hpp"
#include "bridge/endpoints.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

#include <cctype>
#include <system_error>

namespace quiltarium {

namespace {

constexpr std::string_view HTTPS = "https://";
constexpr std::string_view LOOPBACK_HTTP = "http://127.0.0.1:";

// Plain HTTP is allowed for the loopback address only. The text after
// "http://127.0.0.1:" must be a port (digits up to the path), so that an address
// such as "http://127.0.0.1:@elsewhere.example" cannot pass as loopback: there
// "127.0.0.1:" would be user information and the credential would travel in the
// clear to another host.
bool secure_endpoint(std::string_view endpoint) {
    if (endpoint.starts_with(HTTPS)) {
        return true;
    }
    if (!endpoint.starts_with(LOOPBACK_HTTP)) {
        return false;
    }
    std::string_view rest = endpoint.substr(LOOPBACK_HTTP.size());
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
        ++digits;
    }
    return digits > 0 && digits <= 5 && digits < rest.size() && rest[digits] == '/';
}

json::object read_installed_config() {
    const std::filesystem::path path = installation_root() / "desktop" / "config.json";
    json::value parsed = parse_json(read_file(path));
    return as_object(parsed, "release configuration");
}

}  // namespace

std::string supabase_root(const json::object& config) {
    const json::value* url = config.if_contains("supabaseUrl");
    if (url == nullptr) {
        throw MissingMember("supabaseUrl");
    }
    return without_trailing_slashes(as_text(*url, "supabaseUrl"));
}

std::string account_endpoint(const json::object& config) {
    std::string endpoint = supabase_root(config) + "/functions/v1/quiltarium/";
    if (!secure_endpoint(endpoint)) {
        throw UserError("The account endpoint must use HTTPS");
    }
    return endpoint;
}

void BridgeLock::lock() {
    mutex_.lock();
    if (depth_++ == 0) holder_.store(std::this_thread::get_id());
    ++taken_;
}

bool BridgeLock::try_lock() {
    if (!mutex_.try_lock()) return false;
    if (depth_++ == 0) holder_.store(std::this_thread::get_id());
    ++taken_;
    return true;
}

void BridgeLock::unlock() {
    if (--depth_ == 0) holder_.store(std::thread::id());
    mutex_.unlock();
}

Bridge::Bridge(std::filesystem::path account_folder, std::optional<json::object> given_config,
               std::unique_ptr<net::HttpClient> http_client)
    : folder(std::move(account_folder)), client(std::move(http_client)) {
    ensure_private_folder(folder);
    if (!std::filesystem::is_directory(folder)) {
        throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                                "account folder " + path_text(folder));
    }
    config = (given_config && !given_config->empty()) ? std::move(*given_config)
                                                      : read_installed_config();
    endpoint = account_endpoint(config);
}

Bridge::~Bridge() = default;

std::unique_lock<BridgeLock> Bridge::hold() {
    if (lock.held_here()) return std::unique_lock<BridgeLock>(lock, std::defer_lock);
    return std::unique_lock<BridgeLock>(lock);
}

}  // namespace quiltarium
