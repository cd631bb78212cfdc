// The desktop host's command line and the addresses it hands to a browser.
#include <gtest/gtest.h>

#include "host/desktop.hpp"

namespace {

using quiltarium::desktop::browser_address;
using quiltarium::desktop::parse_options;

// Each case lists the arguments and the expected options. Zero, one or two positional arguments
// are accepted, and "--no-browser" may come before or after them. A missing port falls back to
// "4272", and the port stays text.
TEST(DesktopOptions, AcceptsTheFormsOfTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool no_browser;
        std::string data;
        std::string port;
    };
    const Case cases[] = {
        {{}, false, "", "4272"},
        {{"data"}, false, "data", "4272"},
        {{"data", "4300"}, false, "data", "4300"},
        {{"--no-browser", "/tmp/a b", "1024"}, true, "/tmp/a b", "1024"},
        {{"C:\\Users\\x\\Quiltarium", "--no-browser"}, true, "C:\\Users\\x\\Quiltarium", "4272"},
        // The range is the service's to check, with its own message.
        {{"data", "80"}, false, "data", "80"},
    };
    // If parsing fails, the error text is printed, so a refused case shows its reason.
    for (const Case& c : cases) {
        std::string error;
        const auto options = parse_options(c.args, error);
        ASSERT_TRUE(options.has_value()) << error;
        EXPECT_EQ(options->no_browser, c.no_browser);
        EXPECT_EQ(options->data_folder, c.data);
        EXPECT_EQ(options->port, c.port);
    }
}

// Each list of arguments must be refused: three positional arguments, an unknown option, a port
// with a letter, an empty port, a six-digit port, or an empty folder.
TEST(DesktopOptions, RefusesWhatDoesNotFitWithTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--no-browser"},             // tests must name the data folder
        {"a", "4272", "extra"},
        {"--verbose", "a"},
        {"a", "42x"},
        {"a", ""},
        {"a", "123456"},
        {""},
    };
    for (const auto& args : cases) {
        std::string error;
        EXPECT_FALSE(parse_options(args, error).has_value()) << args.size();
        // Every refusal, whatever its cause, carries the usage line in its message.
        EXPECT_NE(error.find("usage: quiltarium-desktop"), std::string::npos) << error;
    }
}

// Only http and https addresses with a host are accepted, with the scheme in any case. A space, a
// quote or a line end anywhere refuses the address, as does any other scheme or plain text.
TEST(DesktopBrowserAddress, OnlyWebAddressesGoToTheBrowser) {
    const std::pair<const char*, bool> cases[] = {
        {"https://account.pomeridge.example/auth/v1/authorize?provider=google&x=1", true},
        {"http://127.0.0.1:4272/", true},
        {"HTTPS://Example.com", true},
        {"https://", false},
        {"https:///path", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"https://example.com/a b", false},
        {"https://example.com/\"--new-window", false},
        {"https://example.com/\n", false},
        {"--help", false},
        {"", false},
    };
    // The address is printed with a failed expectation, so the failing case can be found.
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(browser_address(url), expected) << url;
    }
}

// The script carries the origin in a comparison with location.origin and the nonce in a constant.
// The script has no '@' character at all.
TEST(DesktopBridgeScript, NamesTheOriginAndNonceItIsFor) {
    const std::string script = quiltarium::desktop::bridge_script("http://127.0.0.1:4300", "ab12");
    EXPECT_NE(script.find("location.origin !== \"http://127.0.0.1:4300\""), std::string::npos);
    EXPECT_NE(script.find("const nonce = \"ab12\""), std::string::npos);
    EXPECT_EQ(script.find('@'), std::string::npos);
}

// Each line loses its leading "quiltarium-service: ". CR LF ends become LF, blank lines are
// dropped, and lines without the prefix are kept. A last line with no line end still counts, and
// an empty tail gives an empty reason.
TEST(DesktopServiceReason, ShowsTheReportLinesWithoutTheProgramName) {
    const struct {
        const char* tail;
        const char* reason;
    } cases[] = {
        {"", ""},
        {"quiltarium-service: Port 4272 is in use\n", "Port 4272 is in use"},
        {"quiltarium-service: first\r\n\r\nquiltarium-service: second\r\n", "first\nsecond"},
        {"a line of its own\nquiltarium-service: cut off at the end", "a line of its own\ncut off at the end"},
    };
    for (const auto& c : cases) EXPECT_EQ(quiltarium::desktop::service_reason(c.tail), c.reason) << c.tail;
}

}  // namespace
