// The WinHTTP client of Windows builds: one session per request, so requests from
// several threads never share state. Certificates and host names are always
// verified against the Windows certificate store; proxies are not used, because the
// service takes its configuration only from its command line and its configuration
// file. Redirects are returned, not followed, unless the request asks for them.
#include "net/net.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <windows.h>
#include <winhttp.h>

namespace quiltarium::net {
namespace {

// The one place where WinHTTP's codes become our errors, in the words of the curl
// client. The message names the kind of failure; it never holds a header or a body.
TransportError transport_error(DWORD code) {
    std::string kind;
    switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        kind = "host name not resolved";
        break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
        kind = "connection refused or unreachable";
        break;
    case ERROR_WINHTTP_TIMEOUT:
        kind = "timed out";
        break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        kind = "TLS failure";
        break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
        kind = "connection failed";
        break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
        kind = "malformed answer";
        break;
    case ERROR_WINHTTP_REDIRECT_FAILED:
        kind = "too many redirects";
        break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
        kind = "unusable address";
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
        kind = "out of memory";
        break;
    default:
        kind = "request failed";
        break;
    }
    return TransportError("HTTPS request failed: " + kind + " (WinHTTP error " + std::to_string(code) + ")");
}

// Reads the thread's last error, so it must run straight after the failing WinHTTP call, before
// any other call that could overwrite that value.
[[noreturn]] void fail() { throw transport_error(::GetLastError()); }

// Converts UTF-8 in two passes: the first call with a null buffer only measures, the second fills
// the string. MB_ERR_INVALID_CHARS makes invalid UTF-8 give a size of 0, which becomes an
// "unusable address" error. Empty input returns early, because a zero length would also give 0 and
// be taken for that error.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw TransportError("HTTPS request failed: unusable address (not UTF-8)");
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          wide.data(), size);
    return wide;
}

// Measures first, then converts. A failed measure yields an empty string rather than an exception,
// so malformed header text ends up as no headers.
std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                              nullptr, nullptr);
    return out;
}

// Owns one WinHTTP handle and closes it on scope exit; copying is deleted so no handle is closed
// twice. A null handle throws through fail(), which reads the error left by the open call that
// returned it.
class Internet {
public:
    explicit Internet(HINTERNET handle) : handle_(handle) {
        if (!handle_) fail();
    }
    ~Internet() { ::WinHttpCloseHandle(handle_); }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    HINTERNET get() const { return handle_; }

private:
    HINTERNET handle_;
};

// The header fields of the raw header block (status line first, CR LF separated).
std::vector<Header> parse_headers(std::string_view block) {
    std::vector<Header> headers;
    bool first = true;
    while (!block.empty()) {
        std::size_t end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        // A last line without CR LF is taken whole and ends the loop.
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        if (first) {  // the status line
            first = false;
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return headers;
}

class WinHttpClient final : public HttpClient {
public:
    // The steps run in WinHTTP's required order: session, connection, request, send, receive, then
    // headers and body. The handles are destroyed in reverse: request, connection, session.
    ClientResponse post(const ClientRequest& request) override {
        const std::wstring url = widen(request.url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // Lengths of -1 make WinHttpCrackUrl return pointers into url instead of copies. The host
        // and target are therefore copied out of url while it is still alive.
        parts.dwSchemeLength = static_cast<DWORD>(-1);
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) fail();
        // Any scheme other than HTTP or HTTPS is reported as an unrecognized scheme.
        if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP)
            throw transport_error(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
        target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        // A URL with no path or query is requested as "/".
        if (target.empty()) target = L"/";

        // Time-outs bound resolving, connecting and each wait for data, not the
        // whole exchange.
        const int wait_ms = static_cast<int>(
            std::clamp<std::int64_t>(request.wait_timeout.count(), 1, 24 * 3600) * 1000);

        Internet session(::WinHttpOpen(L"Quiltarium", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
        // The four values are the resolve, connect, send and receive time-outs.
        if (!::WinHttpSetTimeouts(session.get(), wait_ms, wait_ms, wait_ms, wait_ms)) fail();
        Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
        // Plain HTTP URLs get no secure flag and so run without TLS.
        const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
        Internet http(::WinHttpOpenRequest(connection.get(), L"POST", target.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        // When following, redirects from HTTPS to HTTP are refused. When not following, the 3xx
        // answer itself is returned.
        DWORD policy = request.follow_redirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                                : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        if (!::WinHttpSetOption(http.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) fail();
        if (request.follow_redirects) {
            // Caps automatic redirects at 10. The result of this setting, and of the logon setting
            // below, is not checked.
            DWORD limit = 10;
            ::WinHttpSetOption(http.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &limit, sizeof limit);
        }
        // No automatic logon: the service sends its own credentials only.
        DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
        ::WinHttpSetOption(http.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

        std::wstring header_lines;
        for (const Header& header : request.headers) {
            // A CR or LF inside a name or value would start a new header line, so such a header is
            // refused.
            if (header.name.find_first_of("\r\n") != std::string::npos ||
                header.value.find_first_of("\r\n") != std::string::npos)
                throw TransportError("HTTPS request failed: unusable header");
            header_lines += widen(header.name + ": " + header.value) + L"\r\n";
        }
        // WinHTTP takes the body length as a DWORD, so larger bodies are refused before the cast.
        if (request.body.size() > 0xFFFFFFFFu) throw TransportError("HTTPS request failed: body too large");
        const DWORD body_size = static_cast<DWORD>(request.body.size());
        // A header length of -1 tells WinHTTP the string is null-terminated. The whole body goes
        // in this one call, with total length equal to body_size, so no further writes are needed.
        if (!::WinHttpSendRequest(http.get(), header_lines.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_lines.c_str(),
                                  header_lines.empty() ? 0 : static_cast<DWORD>(-1L),
                                  const_cast<char*>(request.body.data()), body_size, body_size, 0))
            fail();
        if (!::WinHttpReceiveResponse(http.get(), nullptr)) fail();

        ClientResponse response;
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!::WinHttpQueryHeaders(http.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            fail();
        // A zero status means no HTTP status was obtained.
        if (status == 0) throw TransportError("HTTPS request failed: no HTTP answer");
        response.status = static_cast<int>(status);

        // This first query passes no buffer and only learns the size in bytes, so its expected
        // failure is ignored. If size stays 0, the response has no headers.
        size = 0;
        ::WinHttpQueryHeaders(http.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
        if (size > 0) {
            // The extra wchar_t leaves room for the terminator WinHTTP writes.
            std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
            if (::WinHttpQueryHeaders(http.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                      raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
                // On success, size holds the bytes written without the terminator, so the resize
                // trims the spare character. If this query fails, headers are left empty without
                // an error.
                raw.resize(size / sizeof(wchar_t));
                response.headers = parse_headers(narrow(raw));
            }
        }

        char chunk[16 * 1024];
        for (;;) {
            DWORD got = 0;
            // Each read waits at most the receive time-out; a read of 0 bytes marks the end of the
            // body.
            if (!::WinHttpReadData(http.get(), chunk, sizeof chunk, &got)) fail();
            if (got == 0) break;
            // A limit of 0 means no limit. The min keeps the subtraction from underflowing.
            // Example: limit 100, body 90, got 16 leaves 10 bytes of room; since 16 > 10, it
            // throws before appending.
            if (request.max_answer_bytes != 0 && got > request.max_answer_bytes - std::min<std::size_t>(
                                                           request.max_answer_bytes, response.body.size()))
                throw AnswerTooLarge("HTTPS answer larger than " + std::to_string(request.max_answer_bytes) +
                                     " bytes");
            response.body.append(chunk, got);
        }
        return response;
    }
};

}  // namespace

// Only an empty ca_file is accepted; any other value throws std::invalid_argument instead of
// returning a client.
std::unique_ptr<HttpClient> make_https_client(std::string ca_file) {
    // WinHTTP trusts the Windows certificate store; a test build's CA is installed
    // there rather than named by file.
    if (!ca_file.empty())
        throw std::invalid_argument("The Windows HTTPS client trusts the system certificate store only");
    return std::make_unique<WinHttpClient>();
}

// Returns an empty name, which is the only value make_https_client accepts.
std::string build_ca_file() { return {}; }

}  // namespace quiltarium::net
