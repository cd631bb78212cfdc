// StandinProcess: the stand-in executable under a test's control, started
// through Process; the browser step of Google sign-in uses libcurl with the test CA.
#include "tests/support/standin_process.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

#include "common/text.hpp"

namespace quiltarium::test_support {

namespace {

// The port of "https://host:port[/...]", or 0.
std::uint16_t port_of(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return 0;
    auto colon = url.find(':', scheme + 3);
    if (colon == std::string_view::npos) return 0;
    unsigned value = 0;
    for (std::size_t i = colon + 1; i < url.size() && url[i] >= '0' && url[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned>(url[i] - '0');
        // Checking on every digit stops a long run of digits from overflowing `value`.
        if (value > 65535) return 0;
    }
    return static_cast<std::uint16_t>(value);
}

// libcurl write and header callback. Returning every byte it was handed tells libcurl the data was
// taken; any other count would abort the transfer.
std::size_t keep_text(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string StandinProcess::ca_file() { return std::string(QUILTARIUM_STANDIN_CERTS) + "/ca.crt"; }

StandinProcess::StandinProcess(StandinOptions options)
    : StandinControl(0),
      publishable_key_(options.publishable_key.empty() ? std::string(DEFAULT_PUBLISHABLE_KEY)
                                                       : options.publishable_key),
      prefix_(options.prefix.empty() ? std::string(QUILTARIUM_DEVICE_TOKEN_PREFIX) : options.prefix) {
    std::vector<std::string> args = {
        "--port", std::to_string(options.port),
        "--control-port", std::to_string(options.control_port),
        "--cert", options.certificate.empty() ? std::string(QUILTARIUM_STANDIN_CERTS) + "/standin.crt"
                                              : options.certificate,
        "--key", options.private_key.empty() ? std::string(QUILTARIUM_STANDIN_CERTS) + "/standin.key"
                                             : options.private_key,
        "--prefix", prefix_,
        "--publishable-key", publishable_key_,
    };
    // Extra arguments follow the fixed ones.
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    // The stand-in must not outlive a test that crashes; its reports go to the test's.
    process_ = std::make_unique<Process>(QUILTARIUM_STANDIN_EXE, args,
                                         ProcessOptions{.stderr_to_parent = true, .end_with_parent = true});

    // "READY https://127.0.0.1:<port> http://127.0.0.1:<control port>"
    const std::optional<std::string> line = process_->read_line();
    if (!line) {
        stop();
        throw std::runtime_error("stand-in did not start (" + std::string(QUILTARIUM_STANDIN_EXE) +
                                 "); see its standard error above");
    }
    const auto control_at = line->find(" http://");
    if (!line->starts_with("READY https://") || control_at == std::string::npos) {
        stop();
        throw std::runtime_error("stand-in: unexpected first line: " + *line);
    }
    port_ = port_of(std::string_view(*line).substr(6, control_at - 6));
    set_control_port(port_of(std::string_view(*line).substr(control_at + 1)));
}

// stop() returns at once if it already ran, so an explicit stop followed by destruction is fine.
StandinProcess::~StandinProcess() { stop(); }

// Polls every 5 ms for up to 5 s. Resetting process_ afterwards makes later calls return
// immediately.
void StandinProcess::stop() {
    if (!process_) return;
    process_->terminate();
    // It exits promptly on SIGTERM; a stand-in that lingers is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!process_->ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    process_.reset();
}

std::string StandinProcess::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string StandinProcess::function_url(std::string_view operation) const {
    return url() + "/functions/v1/quiltarium/" + std::string(operation);
}

StandinProcess::Redirect StandinProcess::open_authorize(const std::string& authorize_url) const {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("stand-in: curl_easy_init failed");
    Redirect out;
    std::string headers;
    curl_easy_setopt(curl, CURLOPT_URL, authorize_url.c_str());
    std::string ca = ca_file();
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // Clearing CAPATH and setting an empty proxy mean only the test CA is trusted and no proxy
    // from the environment is used. With FOLLOWLOCATION off, a 3xx comes back with its Location.
    // NOSIGNAL keeps the 30 s timeout from using signals.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_text);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_text);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    CURLcode code = curl_easy_perform(curl);
    // Only transport failures end up here. An HTTP error status is not a curl error, so 4xx and
    // 5xx come back in status.
    if (code != CURLE_OK) {
        curl_easy_cleanup(curl);
        throw std::runtime_error(std::string("stand-in authorize: ") + curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<int>(status);
    // The handle is released only after getinfo, which needs it.
    curl_easy_cleanup(curl);
    // The Location header as sent, not resolved against the request address
    std::size_t start = 0;
    // The collected header text holds the status line and each header, ending in CRLF. The match
    // is case-insensitive on the 9-character "location:", and leading spaces are dropped. If there
    // are several Location headers, the last one wins.
    while (start < headers.size()) {
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) end = headers.size();
        std::string_view line(headers.data() + start, end - start);
        if (lower_ascii(line.substr(0, 9)) == "location:") {
            auto value = line.substr(9);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            out.location = std::string(value);
        }
        // Skips the CRLF. After the last line, start passes the end and the loop stops.
        start = end + 2;
    }
    return out;
}

}  // namespace quiltarium::test_support
