// The libcurl HTTPS client. It keeps one easy handle for requests that follow one
// another, so that a series of calls reuses curl's connection cache, TLS session
// ids and loaded CA store instead of paying a full handshake and a CA file read
// each time; a request that arrives while that handle is busy on another thread
// gets a handle of its own, so threads never share state. Certificates and host
// names are always verified; the
// proxy settings of the environment are ignored, because the service takes its
// configuration only from its command line and its configuration file.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "net/net.hpp"

namespace quiltarium::net {
namespace {

// The one place where curl's codes become our errors. The message names the kind of
// failure; it never holds a header or a body.
TransportError transport_error(CURLcode code, const char* detail) {
    std::string kind;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        kind = "host name not resolved";
        break;
    case CURLE_COULDNT_CONNECT:
        kind = "connection refused or unreachable";
        break;
    case CURLE_OPERATION_TIMEDOUT:
        kind = "timed out";
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
        kind = "TLS failure";
        break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        kind = "connection failed";
        break;
    case CURLE_WEIRD_SERVER_REPLY:
        kind = "malformed answer";
        break;
    case CURLE_TOO_MANY_REDIRECTS:
        kind = "too many redirects";
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        kind = "unusable address";
        break;
    case CURLE_OUT_OF_MEMORY:
        kind = "out of memory";
        break;
    default:
        kind = "request failed";
        break;
    }
    std::string message = "HTTPS request failed: " + kind + " (" + curl_easy_strerror(code);
    if (detail != nullptr && detail[0] != '\0') message += std::string(": ") + detail;
    message += ")";
    return TransportError(message);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // curl's global set-up is not thread-safe in every build; this runs it once.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw TransportError("HTTPS client could not be initialised");
    });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Where the body goes, and how much of it may come.
struct BodySink {
    std::string* body;
    std::size_t limit;  // 0: no bound
    bool over = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    if (sink.limit != 0 && size * count > sink.limit - std::min(sink.limit, sink.body->size())) {
        sink.over = true;
        return 0;  // curl ends the transfer with a write error
    }
    sink.body->append(data, size * count);
    return size * count;
}

// Keeps the header fields of the last answer: a status line starts a new answer
// (an interim 100, or each hop of a followed redirect).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = *static_cast<std::vector<Header>*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        headers.clear();
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
}

// Ends a transfer when no byte has moved either way for `limit`: the time-out of one
// wait for data. curl's low-speed limit alone averages over several seconds, so a
// short wait would run up to five seconds long.
struct IdleWatch {
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    bool fired = false;
};

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& watch = *static_cast<IdleWatch*>(user);
    auto now = std::chrono::steady_clock::now();
    if (down != watch.last_down || up != watch.last_up) {
        watch.last_down = down;
        watch.last_up = up;
        watch.last_activity = now;
    } else if (now - watch.last_activity >= watch.limit) {
        watch.fired = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(std::string ca_file) : ca_file_(std::move(ca_file)) {}

    ClientResponse post(const ClientRequest& request) override {
        std::unique_lock<std::mutex> shared(shared_mutex_, std::try_to_lock);
        std::unique_ptr<CURL, EasyDeleter> own;
        CURL* h = nullptr;
        if (shared.owns_lock()) {
            if (!shared_) shared_.reset(curl_easy_init());
            // Every option is set again below; reset keeps only the caches.
            else curl_easy_reset(shared_.get());
            h = shared_.get();
        } else {
            own.reset(curl_easy_init());
            h = own.get();
        }
        if (h == nullptr) throw TransportError("HTTPS client could not be initialised");
        // The kept handle must not hold pointers to this call's header list and
        // buffers once it returns.
        struct Forget {
            CURL* handle;
            ~Forget() {
                if (handle != nullptr) curl_easy_reset(handle);
            }
        } forget{own ? nullptr : h};

        std::unique_ptr<curl_slist, ListDeleter> list;
        auto add_header = [&list](const std::string& line) {
            curl_slist* extended = curl_slist_append(list.get(), line.c_str());
            if (extended == nullptr) throw TransportError("HTTPS client out of memory");
            (void)list.release();
            list.reset(extended);
        };
        for (const Header& header : request.headers) add_header(header.name + ": " + header.value);
        // No "Expect: 100-continue" pause before larger bodies.
        add_header("Expect:");

        ClientResponse response;
        char error_text[CURL_ERROR_SIZE] = {};
        const long wait_seconds = static_cast<long>(std::max<std::int64_t>(1, request.wait_timeout.count()));

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
        // Time-outs bound connecting and each wait for data, not the whole exchange.
        IdleWatch watch{std::chrono::seconds(wait_seconds)};
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, wait_seconds);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
        // Backstop: a transfer below one byte per second for wait_seconds is abandoned.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, wait_seconds);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
        if (request.follow_redirects) {
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        }
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca_file_.empty()) {
            // Only this file: the built-in CA folder would add the system roots again.
            curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        BodySink sink{&response.body, request.max_answer_bytes};
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

        CURLcode code = curl_easy_perform(h);
        if (sink.over)
            throw AnswerTooLarge("HTTPS answer larger than " + std::to_string(request.max_answer_bytes) + " bytes");
        if (code == CURLE_ABORTED_BY_CALLBACK && watch.fired) {
            code = CURLE_OPERATION_TIMEDOUT;
            std::snprintf(error_text, sizeof error_text, "no data for %ld seconds", wait_seconds);
        }
        if (code != CURLE_OK) throw transport_error(code, error_text);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0) throw TransportError("HTTPS request failed: no HTTP answer");
        response.status = static_cast<int>(status);
        return response;
    }

private:
    std::string ca_file_;
    std::mutex shared_mutex_;  // guards shared_ and is held for a whole exchange on it
    std::unique_ptr<CURL, EasyDeleter> shared_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_client(std::string ca_file) {
    global_init();
    return std::make_unique<CurlClient>(std::move(ca_file));
}

std::unique_ptr<HttpClient> make_https_client(std::string ca_file) { return make_curl_client(std::move(ca_file)); }

std::string build_ca_file() { return QUILTARIUM_BUILD_CA_FILE; }

}  // namespace quiltarium::net
