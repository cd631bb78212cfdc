// The WinHTTP client against the account-service stand-in running on Linux, over
// real TLS: HTTP answers of every status are answers, the certificate is checked,
// and missing answers are TransportErrors in the curl client's words.
// scripts/test-windows starts the stand-in (trusted through the system store) and
// one more server whose certificate nobody trusts, and names them in
// QUILTARIUM_STANDIN_URL and QUILTARIUM_UNTRUSTED_URL.
#include "net/net.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>

namespace quiltarium::net {
namespace {

using ::testing::HasSubstr;

std::string from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << name << " is not set (run the Windows tests through scripts/test-windows)";
        return "https://localhost:1";
    }
    return value;
}

ClientRequest token_request(const std::string& base, bool with_key) {
    ClientRequest request;
    request.url = base + "/auth/v1/token?grant_type=password";
    request.headers = {{"Content-Type", "application/json"}};
    if (with_key) request.headers.push_back({"apikey", "sb_publishable_standin"});
    request.body = R"({"email":"nobody@example.com","password":"wrong"})";
    request.wait_timeout = std::chrono::seconds(10);
    return request;
}

std::string header(const ClientResponse& response, std::string_view name) {
    for (const Header& h : response.headers)
        if (h.name.size() == name.size() &&
            std::equal(h.name.begin(), h.name.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return h.value;
    return {};
}

TEST(WinHttpClient, ErrorStatusesAreAnswersWithTheirBodies) {
    const std::string base = from_environment("QUILTARIUM_STANDIN_URL");
    auto client = make_https_client();
    const ClientResponse refused = client->post(token_request(base, true));
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, HasSubstr("invalid_credentials"));
    EXPECT_THAT(header(refused, "content-type"), HasSubstr("application/json"));

    const ClientResponse no_key = client->post(token_request(base, false));
    EXPECT_EQ(no_key.status, 401);
}

TEST(WinHttpClient, RefusesServersItCannotVerify) {
    auto client = make_https_client();
    ClientRequest request = token_request(from_environment("QUILTARIUM_UNTRUSTED_URL"), true);
    try {
        client->post(request);
        FAIL() << "an untrusted certificate was accepted";
    } catch (const TransportError& e) {
        EXPECT_THAT(e.what(), HasSubstr("TLS failure"));
    }
}

TEST(WinHttpClient, RefusalsAreTransportErrors) {
    boost::asio::io_context io;
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    std::uint16_t closed_port;
    {
        boost::asio::ip::tcp::acceptor probe(io, {loopback, 0});
        closed_port = probe.local_endpoint().port();
    }
    // No time-out case: Wine's WinHTTP does not apply WinHttpSetTimeouts (neither
    // to a TLS handshake never answered nor to an answer held back), so under Wine
    // such a request would wait for as long as the server makes it.

    const struct {
        const char* name;
        std::string url;
        const char* kind;
    } cases[] = {
        {"connection refused", "https://localhost:" + std::to_string(closed_port) + "/", "connection refused"},
        {"unusable address", "ftp://localhost/", "unusable address"},
        {"unknown host", "https://quiltarium-no-such-host.invalid/", "host name not resolved"},
    };
    auto client = make_https_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRequest request;
        request.url = c.url;
        request.headers = {{"apikey", "sb_publishable_standin"}};
        request.wait_timeout = std::chrono::seconds(1);
        try {
            client->post(request);
            ADD_FAILURE() << "an answer";
        } catch (const TransportError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.kind));
        }
    }
}

TEST(WinHttpClient, TrustsOnlyTheSystemStore) {
    EXPECT_EQ(build_ca_file(), "");
    EXPECT_THROW(make_https_client("C:\\ca.crt"), std::invalid_argument);
}

}  // namespace
}  // namespace quiltarium::net
