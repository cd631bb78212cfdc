// The standalone entry: the loopback API without the desktop host, for a given
// port and account folder. The Bridge reads the installed configuration itself,
// without the release check, and the page is served as installed.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "api/server.hpp"
#include "common/report.hpp"
#include "host/host.hpp"
#include "common/files.hpp"

namespace quiltarium {

int standalone_bridge(int argc, char** argv) {
    set_report_name("quiltarium-bridge");
    CLI::App app{"Quiltarium loopback API without the desktop host", "quiltarium-bridge"};
    int port = 4238;
    std::string profile = path_text(installation_root() / "desktop" / "profile");
    app.add_option("--port", port, "Port on 127.0.0.1 to serve")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--profile", profile, "Account folder")->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    ignore_broken_pipes();
    raise_open_file_limit();
    try {
        auto loopback = server(static_cast<std::uint16_t>(port), utf8_path(profile), std::nullopt, std::nullopt);
        loopback->serve();
        loopback->close();
    } catch (const std::exception& e) {
        report(e.what());
        return 1;
    }
    return 0;
}

}  // namespace quiltarium
