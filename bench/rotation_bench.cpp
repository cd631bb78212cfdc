// Rotation benchmark: times `rotate` in process and POST /rotate through a running
// service (Base64 and JSON included) on 250,000-record designs of every format, and
// writes the design files for the script that measures the service's memory.
//
//   rotation_bench inprocess [RUNS] [retain]   "retain": with the services'
//                                         allocator setting (retain_freed_memory)
//   rotation_bench generate DIR           250k designs, one per format, and
//                                         largest.pes (exactly 8,388,608 bytes)
//   rotation_bench http PORT ORIGIN FILE FORMAT [RUNS] [SERVER_PID]
//                                         with SERVER_PID: also the server's CPU
//                                         time per request (from /proc)
//
// Figures: median and slowest of RUNS timed calls after one untimed warm-up.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>

#include "tests/support/http.hpp"
#include "transform/memory.hpp"
#include "transform/transform.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"

namespace {

namespace emb = quiltarium::embroidery;
namespace json = boost::json;
namespace rot = quiltarium::rotation_service048;
using Clock = std::chrono::steady_clock;

constexpr std::size_t RECORDS = 250'000;
constexpr std::size_t LARGEST_INPUT = 8'388'608;

// A deterministic design of exactly `records` stitch records (the last one END):
// short stitches in a bounded area, a jump every 500 records (after a trim where
// the format has a trim code) and a colour change every 25,000.
emb::Pattern design(std::string_view format, std::size_t records) {
    emb::Pattern p;
    std::uint32_t seed = 12345;
    auto next = [&seed](int span) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(2 * span + 1)) - span;
    };
    const bool has_trim = format != "dst" && format != "jef";
    double x = 0, y = 0;
    auto step = [&](int span) {
        const double nx = x + next(span), ny = y + next(span);
        x = std::clamp(nx, -1500.0, 1500.0);
        y = std::clamp(ny, -1500.0, 1500.0);
    };
    const std::uint32_t palette[] = {0x1A0A94, 0xF0F0F0, 0xFFCC00, 0x0F7514, 0xD00000, 0x3B2A75, 0x000000,
                                     0x74A5D2, 0xFF6600, 0x937E00, 0x2C7BBF};
    p.threads.push_back({palette[0], "", "", ""});
    p.stitches.reserve(records);
    while (p.stitches.size() + 1 < records) {
        const std::size_t i = p.stitches.size();
        if (i % 25'000 == 24'999) {
            p.stitches.push_back({x, y, emb::COLOR_CHANGE});
            p.threads.push_back({palette[p.threads.size() % std::size(palette)], "", "", ""});
        } else if (i % 500 == 499) {
            if (has_trim && p.stitches.size() + 2 < records) p.stitches.push_back({x, y, emb::TRIM});
            step(100);
            p.stitches.push_back({x, y, emb::JUMP});
        } else {
            step(40);
            p.stitches.push_back({x, y, emb::STITCH});
        }
    }
    p.stitches.push_back({x, y, emb::END});
    return p;
}

emb::Bytes design_file(std::string_view format) {
    emb::Bytes out;
    emb::PecStitchEncoder encoder;
    if (format == "pec" || format == "pes") encoder = rot::pec_exact;
    emb::write(format, design(format, RECORDS), out, {}, encoder);
    return out;
}

// A PES file of exactly the largest accepted size: the 250k design with filler
// between the PES section and the PEC section, whose offset (bytes 8..11) moves.
emb::Bytes largest_pes() {
    emb::Bytes pes = design_file("pes");
    const std::uint32_t pec = pes[8] | pes[9] << 8 | pes[10] << 16 | static_cast<std::uint32_t>(pes[11]) << 24;
    if (pes.size() > LARGEST_INPUT) throw std::runtime_error("design larger than the input limit");
    const std::size_t filler = LARGEST_INPUT - pes.size();
    pes.insert(pes.begin() + pec, filler, 0x00);
    const std::uint32_t moved = pec + static_cast<std::uint32_t>(filler);
    for (int i = 0; i < 4; ++i) pes[8 + i] = static_cast<std::uint8_t>(moved >> (8 * i));
    return pes;
}

void write_file(const std::filesystem::path& path, const emb::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

emb::Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return emb::Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Figures {
    double median_ms = 0;
    double slowest_ms = 0;
    double median_cpu_ms = 0;  // CPU time of the calling thread: what a busy machine does not inflate
};

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <typename F>
Figures timed(int runs, F&& call) {
    call();  // warm-up
    std::vector<double> ms, cpu;
    for (int i = 0; i < runs; ++i) {
        const double cpu_start = thread_cpu_ms();
        const auto start = Clock::now();
        call();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpu.push_back(thread_cpu_ms() - cpu_start);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    return {ms[ms.size() / 2], ms.back(), cpu[cpu.size() / 2]};
}

int in_process(int runs, bool retain) {
    if (retain) rot::retain_freed_memory();
    std::printf("rotate in process, %zu-record designs, %d runs after a warm-up, %s (target < 10 ms)\n", RECORDS,
                runs, retain ? "freed memory retained as in the services" : "default allocator settings");
    std::printf("  %-6s %10s %10s %12s %12s %12s\n", "format", "bytes", "records", "median ms", "slowest ms",
                "median cpu");
    for (std::string_view format : rot::FORMATS) {
        const emb::Bytes input = design_file(format);
        const std::size_t records = emb::read(format, input).stitches.size();
        int turns = 0;
        const Figures f = timed(runs, [&] { rot::rotate(input, format, 1 + turns++ % 3); });
        std::printf("  %-6s %10zu %10zu %12.2f %12.2f %12.2f\n", std::string(format).c_str(), input.size(), records,
                    f.median_ms, f.slowest_ms, f.median_cpu_ms);
    }
    return 0;
}

int generate(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    for (std::string_view format : rot::FORMATS)
        write_file(folder / ("design." + std::string(format)), design_file(format));
    const emb::Bytes largest = largest_pes();
    // The file must pass every limit: it is the largest input a rotation accepts.
    rot::rotate(largest, "pes", 1);
    write_file(folder / "largest.pes", largest);
    return 0;
}

// User and system CPU time of a whole process (ended threads included), in ms.
double process_cpu_ms(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) throw std::runtime_error("cannot read the server's CPU time");
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) user = std::stod(field);
        if (i == 15) {
            system = std::stod(field);
            break;
        }
    }
    return (user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int over_http(std::uint16_t port, const std::string& origin, const std::filesystem::path& file,
              const std::string& format, int runs, int server_pid) {
    // The client's own buffers (the 2.7 MB answer read in pieces) are kept in its
    // heap between calls, so the time measured is the service's, not this
    // process's page faults on fresh mappings.
    rot::retain_freed_memory();
    const emb::Bytes input = read_file(file);
    json::object body;
    body["data"] = quiltarium::base64_encode(std::span<const std::uint8_t>(input));
    body["format"] = format;
    body["turns"] = 1;
    const std::string text = json::serialize(body);
    const std::string request = quiltarium::test_support::raw_request(
        "POST", "/rotate",
        {"Host: 127.0.0.1:" + std::to_string(port), "Origin: " + origin, "Content-Type: application/json",
         "Content-Length: " + std::to_string(text.size())},
        text);
    auto call = [&] {
        const quiltarium::test_support::HttpAnswer answer = quiltarium::test_support::send_request(port, request);
        if (answer.status != 200) throw std::runtime_error("answer " + answer.status_line + ": " + answer.body);
    };
    call();  // the server's first large request sets up its heap
    const double cpu_before = server_pid > 0 ? process_cpu_ms(server_pid) : 0;
    const Figures f = timed(runs, call);
    if (server_pid > 0) {
        const double per_request = (process_cpu_ms(server_pid) - cpu_before) / (runs + 1);
        std::printf("  %-14s %10zu %12zu %12.2f %12.2f %12.1f\n", file.filename().string().c_str(), input.size(),
                    text.size(), f.median_ms, f.slowest_ms, per_request);
    } else {
        std::printf("  %-14s %10zu %12zu %12.2f %12.2f\n", file.filename().string().c_str(), input.size(),
                    text.size(), f.median_ms, f.slowest_ms);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "inprocess")
            return in_process(argc > 2 ? std::max(1, std::stoi(argv[2])) : 20,
                              argc > 3 && std::string(argv[3]) == "retain");
        if (mode == "generate" && argc == 3) return generate(argv[2]);
        if (mode == "http" && argc >= 6)
            return over_http(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4], argv[5],
                             argc > 6 ? std::max(1, std::stoi(argv[6])) : 20, argc > 7 ? std::stoi(argv[7]) : 0);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "rotation_bench: %s\n", failure.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: rotation_bench inprocess [RUNS] [retain]\n"
                 "       rotation_bench generate DIR\n"
                 "       rotation_bench http PORT ORIGIN FILE FORMAT [RUNS] [SERVER_PID]\n");
    return 2;
}
