// StandinProcess: the stand-in executable under a test's control. The control
// surface speaks plain HTTP/1.0 on loopback, so a small socket client suffices;
// the browser step of Google sign-in uses libcurl with the test CA.
#include "tests/support/standin_process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <curl/curl.h>

#include "common/common.hpp"

namespace quiltarium::test_support {

namespace {

namespace json = boost::json;

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The port of "https://host:port[/...]", or 0.
std::uint16_t port_of(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return 0;
    auto colon = url.find(':', scheme + 3);
    if (colon == std::string_view::npos) return 0;
    unsigned value = 0;
    for (std::size_t i = colon + 1; i < url.size() && url[i] >= '0' && url[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned>(url[i] - '0');
        if (value > 65535) return 0;
    }
    return static_cast<std::uint16_t>(value);
}

struct PlainAnswer {
    int status = 0;
    std::string body;
};

// One HTTP/1.0 exchange with the control port; the server closes after answering.
PlainAnswer plain_http(std::uint16_t port, std::string_view method, std::string_view path,
                       std::string_view body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("stand-in control: socket: " + std::string(std::strerror(errno)));
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        throw std::runtime_error("stand-in control: connect: " + std::string(std::strerror(error)));
    }
    std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.0\r\n" +
                          "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                          "Content-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          std::string(body);
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("stand-in control: send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw std::runtime_error("stand-in control: no answer to " + std::string(path));
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto space = reply.find(' ');
    auto header_end = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/") || space == std::string::npos || header_end == std::string::npos) {
        throw std::runtime_error("stand-in control: malformed answer to " + std::string(path));
    }
    return {std::atoi(reply.c_str() + space + 1), reply.substr(header_end + 4)};
}

json::value checked(const PlainAnswer& answer, std::string_view path) {
    if (answer.status != 200) {
        throw std::runtime_error("stand-in control " + std::string(path) + ": status " +
                                 std::to_string(answer.status) + ": " + answer.body);
    }
    return parse_json(answer.body);
}

StandinRecord read_record(const json::value& value) {
    const json::object& object = value.as_object();
    StandinRecord record;
    record.method = json::value_to<std::string>(object.at("method"));
    record.target = json::value_to<std::string>(object.at("target"));
    record.path = json::value_to<std::string>(object.at("path"));
    record.body = json::value_to<std::string>(object.at("body"));
    for (const auto& h : object.at("headers").as_array()) {
        record.headers.emplace_back(json::value_to<std::string>(h.at("name")),
                                    json::value_to<std::string>(h.at("value")));
    }
    return record;
}

std::size_t keep_header(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

std::optional<std::string> StandinRecord::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (lower_ascii(key) == lower_ascii(name)) return value;
    }
    return std::nullopt;
}

std::uint16_t StandinProcess::configured_port() { return port_of(QUILTARIUM_SUPABASE_URL); }

std::string StandinProcess::ca_file() { return std::string(QUILTARIUM_STANDIN_CERTS) + "/ca.crt"; }

StandinProcess::StandinProcess(StandinOptions options)
    : publishable_key_(options.publishable_key.empty() ? std::string(DEFAULT_PUBLISHABLE_KEY)
                                                       : options.publishable_key),
      prefix_(options.prefix.empty() ? std::string(QUILTARIUM_DEVICE_TOKEN_PREFIX) : options.prefix) {
    // Everything the child needs is prepared before fork: after it, only exec
    std::vector<std::string> args = {
        QUILTARIUM_STANDIN_EXE,
        "--port", std::to_string(options.port),
        "--control-port", std::to_string(options.control_port),
        "--cert", options.certificate.empty() ? std::string(QUILTARIUM_STANDIN_CERTS) + "/standin.crt"
                                              : options.certificate,
        "--key", options.private_key.empty() ? std::string(QUILTARIUM_STANDIN_CERTS) + "/standin.key"
                                             : options.private_key,
        "--prefix", prefix_,
        "--publishable-key", publishable_key_,
    };
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("stand-in: pipe failed");
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw std::runtime_error("stand-in: fork failed");
    }
    if (pid_ == 0) {
        // The stand-in must not outlive a test that crashes
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        // Nothing of the test process (listening sockets above all) leaks into it
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];

    // Wait for "READY https://127.0.0.1:<port> http://127.0.0.1:<control port>"
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{stdout_fd_, POLLIN, 0};
        int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        char buffer[256];
        ssize_t n = ready > 0 ? ::read(stdout_fd_, buffer, sizeof buffer) : -1;
        if (n <= 0) {
            stop();
            throw std::runtime_error("stand-in did not start (" + std::string(QUILTARIUM_STANDIN_EXE) +
                                     "); see its standard error above");
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    line.resize(line.find('\n'));
    auto control_at = line.find(" http://");
    if (!line.starts_with("READY https://") || control_at == std::string::npos) {
        stop();
        throw std::runtime_error("stand-in: unexpected first line: " + line);
    }
    port_ = port_of(std::string_view(line).substr(6, control_at - 6));
    control_port_ = port_of(std::string_view(line).substr(control_at + 1));
}

StandinProcess::~StandinProcess() { stop(); }

void StandinProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waiting for our own child to end; it exits promptly on SIGTERM
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    if (stdout_fd_ >= 0) {
        ::close(stdout_fd_);
        stdout_fd_ = -1;
    }
}

std::string StandinProcess::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string StandinProcess::function_url(std::string_view operation) const {
    return url() + "/functions/v1/quiltarium/" + std::string(operation);
}

json::value StandinProcess::control_get(std::string_view path) const {
    return checked(plain_http(control_port_, "GET", path, ""), path);
}

json::value StandinProcess::control_post(std::string_view path, const json::value& body) const {
    return checked(plain_http(control_port_, "POST", path, json_text(body)), path);
}

void StandinProcess::reset() { control_post("/control/reset", json::object{}); }

json::value StandinProcess::seed_account(const json::value& account) {
    return control_post("/control/accounts", account);
}

json::value StandinProcess::seed_account(std::string_view email, std::string_view password,
                                         std::string_view state, std::int64_t credits) {
    return seed_account(json::object{{"email", email},
                                     {"password", password},
                                     {"state", state},
                                     {"credits", credits}});
}

json::value StandinProcess::set_settings(const json::value& settings) {
    return control_post("/control/settings", settings);
}

void StandinProcess::script(const StandinScript& script) {
    json::object body{{"path", script.path}};
    if (script.status) body["status"] = *script.status;
    if (script.body) body["body"] = *script.body;
    if (script.raw_body) body["raw_body"] = *script.raw_body;
    if (!script.headers.empty()) {
        json::object headers;
        for (const auto& [name, value] : script.headers) headers[name] = value;
        body["headers"] = std::move(headers);
    }
    if (script.delay_ms) body["delay_ms"] = script.delay_ms;
    if (script.drop) body["drop"] = true;
    if (script.times != 1) body["times"] = script.times;
    control_post("/control/script", body);
}

std::vector<StandinRecord> StandinProcess::requests() const {
    std::vector<StandinRecord> out;
    json::value answer = control_get("/control/requests");
    for (const auto& item : answer.at("requests").as_array()) {
        out.push_back(read_record(item));
    }
    return out;
}

std::vector<StandinRecord> StandinProcess::requests_to(std::string_view path) const {
    std::vector<StandinRecord> out;
    for (auto& record : requests()) {
        if (record.path == path) out.push_back(std::move(record));
    }
    return out;
}

void StandinProcess::clear_requests() { control_post("/control/requests/clear", json::object{}); }

json::array StandinProcess::recoveries() const {
    return control_get("/control/recoveries").at("recoveries").as_array();
}

json::array StandinProcess::logouts() const { return control_get("/control/logouts").at("logouts").as_array(); }

json::array StandinProcess::devices() const { return control_get("/control/devices").at("devices").as_array(); }

StandinProcess::Redirect StandinProcess::open_authorize(const std::string& authorize_url) const {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("stand-in: curl_easy_init failed");
    Redirect out;
    std::string headers;
    curl_easy_setopt(curl, CURLOPT_URL, authorize_url.c_str());
    std::string ca = ca_file();
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        curl_easy_cleanup(curl);
        throw std::runtime_error(std::string("stand-in authorize: ") + curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<int>(status);
    curl_easy_cleanup(curl);
    // The Location header as sent, not resolved against the request address
    std::size_t start = 0;
    while (start < headers.size()) {
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) end = headers.size();
        std::string_view line(headers.data() + start, end - start);
        if (lower_ascii(line.substr(0, 9)) == "location:") {
            auto value = line.substr(9);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            out.location = std::string(value);
        }
        start = end + 2;
    }
    return out;
}

}  // namespace quiltarium::test_support
