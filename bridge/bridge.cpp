// Construction of the Bridge core: the account folder, the configuration (read from
// the installation when none is given), the account-function address and the file
// paths; plus the installation root.
#include "bridge/bridge.hpp"
#include "bridge/endpoints.hpp"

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

Bridge::Bridge(std::filesystem::path account_folder, std::optional<json::object> given_config,
               std::unique_ptr<net::HttpClient> http_client, std::shared_ptr<SigninSeams> signin_seams)
    : folder(std::move(account_folder)),
      client(std::move(http_client)),
      seams(std::move(signin_seams)) {
    ensure_private_folder(folder);
    if (!std::filesystem::is_directory(folder)) {
        throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                                "account folder " + path_text(folder));
    }
    config = (given_config && !given_config->empty()) ? std::move(*given_config)
                                                      : read_installed_config();
    endpoint = account_endpoint(config);

    session_path = folder / "session.bin";
    jobs_path = folder / "jobs.json";
}

Bridge::~Bridge() = default;

}  // namespace quiltarium
