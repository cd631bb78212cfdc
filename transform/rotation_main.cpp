// quiltarium-rotation: the standalone rotation service. Started with no arguments
// it serves on 127.0.0.1:4214 until the process is ended. It prints nothing, reads
// nothing from standard input, keeps no files and logs no requests.
//
// `--port N` moves it to another loopback port (the Host check follows); tests and
// benchmarks use it so that they never collide with a running instance.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "common/report.hpp"
#include "common/entry.hpp"
#include "transform/memory.hpp"
#include "transform/service.hpp"

namespace {

bool parse_port(std::string_view text, std::uint16_t& port) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

int quiltarium::program_main(int argc, char** argv) {
    namespace rotation = quiltarium::rotation_service048;
    quiltarium::set_report_name("quiltarium-rotation");

    // Settings: the fixed port unless a test names another.
    std::uint16_t port = rotation::STANDALONE_PORT;
    if (argc == 3 && std::strcmp(argv[1], "--port") == 0 && parse_port(argv[2], port)) {
    } else if (argc != 1) {
        quiltarium::report("usage: quiltarium-rotation [--port N]");
        quiltarium::flush_reports(std::chrono::seconds(2));
        return 2;
    }

    // Keep the memory of one rotation for the next.
    rotation::retain_freed_memory();

    try {
        // Bind, then serve until the process is ended.
        auto server = rotation::make_standalone_server(port);
        server->serve();
    } catch (const std::exception& failure) {
        quiltarium::report(failure.what());
        quiltarium::flush_reports(std::chrono::seconds(2));
        return 1;
    }
    return 0;
}
