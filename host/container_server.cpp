// The service process that the desktop host starts: the start-up sequence (data
// folder, adapted page, release configuration, port, loopback server), the parent
// watcher that stops the service when standard input ends, and the READY line.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge/server.hpp"
#include "common/common.hpp"
#include "common/report.hpp"
#include "host/host.hpp"

namespace quiltarium {

namespace {

constexpr long DEFAULT_PORT = 4272;

// A decimal whole number from 1024 to 65535.
std::uint16_t parse_port(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    bool whole = !digits.empty();
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            whole = false;
            break;
        }
        value = value < 100000 ? value * 10 + (c - '0') : value;
    }
    if (!whole || negative || value < 1024 || value > 65535) {
        throw UserError("Invalid local service port");
    }
    return static_cast<std::uint16_t>(value);
}

// Reads standard input to its end, discarding it, then stops the server.
void watch_parent(std::shared_ptr<LoopbackServer> server) {
    wait_for_end_of_input();
    server->stop();
}

}  // namespace

int container_server(int argc, char** argv) {
    set_report_name("quiltarium-service");
    // A client that goes away mid-answer must not end the process.
    ignore_broken_pipes();
    raise_open_file_limit();

    std::shared_ptr<LoopbackServer> loopback;
    try {
        // 1. The data folder, absolute and resolved, created when missing.
        if (argc < 2) {
            throw UserError("Usage: quiltarium-service DATA_FOLDER [PORT]");
        }
        std::filesystem::path data;
        try {
            data = std::filesystem::weakly_canonical(std::filesystem::absolute(utf8_path(argv[1])));
            std::filesystem::create_directories(data);
        } catch (const std::filesystem::filesystem_error& e) {
            // A name the system cannot use (reserved characters, a missing drive):
            // report the folder as given and the system's reason.
            throw UserError("The data folder " + std::string(argv[1]) + " cannot be used: " +
                            e.code().message());
        }
        if (!std::filesystem::is_directory(data)) {
            throw UserError("The data folder " + path_text(data) + " is not a folder");
        }
        const std::filesystem::path root = installation_root();

        // 2. The installed page file as UTF-8 text with line-feed line ends.
        const std::string page = page_text(read_file(root / "desktop" / "Quiltarium.html"));

        // 3. The page adapted for the desktop host.
        const std::string adapted = adapt_page(page);

        // 4. The adapted page, replacing the one of an earlier start.
        const std::filesystem::path adapted_path = data / "Quiltarium.html";
        atomic_replace(adapted_path, adapted);

        // 5. The release configuration, validated.
        const json::object config =
            release_config::validate(parse_json(read_file(root / "desktop" / "config.json")));

        // 6. The port.
        const std::uint16_t port = argc >= 3 ? parse_port(argv[2])
                                             : static_cast<std::uint16_t>(DEFAULT_PORT);

        // 7. The Bridge over the account folder and the bound loopback server.
        loopback = server(port, data / "account", config, adapted_path);
    } catch (const std::exception& e) {
        report(e.what());
        return 1;
    }

    // 8. The parent watcher.
    std::thread(watch_parent, loopback).detach();

    // 9. READY.
    std::fputs("READY\n", stdout);
    std::fflush(stdout);

    // 10. Serve until the parent watcher stops the server; 11. close it.
    int status = 0;
    try {
        loopback->serve();
    } catch (const std::exception& e) {
        report(std::string("serving failed: ") + e.what());
        status = 1;
    }
    loopback->close();
    return status;
}

}  // namespace quiltarium
