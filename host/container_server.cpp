// The service process that the desktop host starts: the start-up sequence (data
// folder, adapted page, release configuration, port, loopback server), the parent
// watcher that stops the service when standard input ends, and the READY line.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/server.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/report.hpp"
#include "host/host.hpp"

namespace quiltarium {

namespace {

constexpr long DEFAULT_PORT = 4272;

// A decimal whole number from 1024 to 65535.
std::uint16_t service_port(std::string_view text) {
    const std::optional<std::uint16_t> port = parse_port(text);
    if (!port || *port < 1024) {
        throw UserError("Invalid local service port");
    }
    return *port;
}

// `text` with each line feed written as the platform's line end.
std::string with_line_ends(std::string text) {
    if (LINE_END == "\n") return text;
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n') out.append(LINE_END);
        else out.push_back(c);
    }
    return out;
}

// True when `path` is a regular file itself (not a link) that holds exactly
// `content`.
bool holds_exactly(const std::filesystem::path& path, std::string_view content) {
    std::error_code failed;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, failed);
    if (failed || !std::filesystem::is_regular_file(status)) return false;
    const std::uintmax_t size = std::filesystem::file_size(path, failed);
    if (failed || size != content.size()) return false;
    // Compared piece by piece as it is read, without a copy of the whole file.
    std::size_t matched = 0;
    bool same = true;
    try {
        read_file_pieces(path, content.size(), [&](std::string_view piece) {
            same = same && content.substr(matched, piece.size()) == piece;
            matched += piece.size();
        });
    } catch (const std::exception&) {
        return false;
    }
    return same && matched == content.size();
}

// How long each start-up step took, for the start-up benchmark: written to
// standard error after READY when QUILTARIUM_STARTUP_TIMES is set, never otherwise.
class StartupTimes {
public:
    using Clock = std::chrono::steady_clock;

    StartupTimes() : wanted_(std::getenv("QUILTARIUM_STARTUP_TIMES") != nullptr) {}
    // Ends the step under way, named `name`.
    void step(std::string_view name) { add(name, Clock::now() - last_); }
    void report_if_wanted() const {
        if (wanted_) report("start-up steps (ms):" + text_ + "; total " + ms(Clock::now() - began_));
    }

private:
    static std::string ms(Clock::duration took) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double, std::milli>(took).count());
        return text;
    }
    void add(std::string_view name, Clock::duration took) {
        if (!wanted_) return;
        text_ += (text_.empty() ? " " : "; ") + std::string(name) + " " + ms(took);
        last_ = Clock::now();
    }

    bool wanted_;
    Clock::time_point began_ = Clock::now();
    Clock::time_point last_ = began_;
    std::string text_;
};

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
    StartupTimes times;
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
        times.step("data folder");

        // 2. The installed page file as UTF-8 text with line-feed line ends.
        const std::string page = page_text(read_file(root / "desktop" / "Quiltarium.html"));
        times.step("page read");

        // 3. The page adapted for the desktop host.
        std::string adapted = adapt_page(page);
        times.step("page adapted");

        // 4. The adapted page, replacing the one of an earlier start; one that is
        //    already the same is left as it is, so that a start writes and flushes
        //    nothing it does not change.
        const std::filesystem::path adapted_path = data / "Quiltarium.html";
        const std::string page_file = with_line_ends(std::move(adapted));
        if (!holds_exactly(adapted_path, page_file)) atomic_replace(adapted_path, page_file);
        times.step("page written");

        // 5. The release configuration, validated.
        const json::object config =
            release_config::validate(parse_json(read_file(root / "desktop" / "config.json")));

        // 6. The port.
        const std::uint16_t port = argc >= 3 ? service_port(argv[2])
                                             : static_cast<std::uint16_t>(DEFAULT_PORT);
        times.step("configuration");

        // 7. The Bridge over the account folder and the bound loopback server.
        const BridgeFactory opened = [&times](const std::filesystem::path& folder,
                                              const std::optional<json::object>& settings) {
            std::unique_ptr<Bridge> bridge = make_bridge(folder, settings);
            times.step("bridge and stores");
            return bridge;
        };
        loopback = server(port, data / "account", config, adapted_path, opened);
        times.step("loopback server");
    } catch (const std::exception& e) {
        report(e.what());
        return 1;
    }

    // 8. The parent watcher.
    std::thread(watch_parent, loopback).detach();
    times.step("parent watcher");

    // 9. READY.
    const std::string ready = "READY" + std::string(LINE_END);
    std::fwrite(ready.data(), 1, ready.size(), stdout);
    std::fflush(stdout);
    times.step("READY written");
    times.report_if_wanted();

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
