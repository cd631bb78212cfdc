// Reads, writes and reads back a 250,000-stitch design in one format and prints
// the times and the memory used. Usage: embroidery_bench <format> [repetitions]
//
// Memory: every allocation of the program goes through the counting operator new
// below, so the peak of live heap bytes during one read + write + read-back cycle
// is measured exactly; the process's peak resident size is printed beside it.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "embroidery/embroidery.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted_alloc(std::size_t size) {
    // The size is kept in front of the block so that delete can subtract it.
    auto* block = static_cast<std::size_t*>(std::malloc(size + 16));
    if (!block) throw std::bad_alloc();
    block[0] = size;
    std::size_t now = live_bytes += size;
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return reinterpret_cast<char*>(block) + 16;
}

void counted_free(void* p) {
    if (!p) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
    live_bytes -= block[0];
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace quiltarium::embroidery;

constexpr int STITCHES = 250'000;

// A design of satin columns: zigzag stitches within every format's record range,
// a jump between columns, a trim before the jump where the format has one, and a
// colour change every 25,000 stitches.
Pattern make_design(const std::string& format) {
    bool trims = format == "exp" || format == "pec" || format == "pes";
    Pattern p;
    p.stitches.reserve(STITCHES + 2000);
    double x = 0, y = 0;
    int column = 0;
    int stitches = 0;
    std::uint32_t colors[] = {0x000000, 0xED171F, 0x0A55A3, 0x008777, 0xFEBA35,
                              0x913697, 0x70BC1F, 0xB27624, 0x878787, 0x2584BB};
    int thread = 0;
    p.threads.push_back({colors[0], "Black", "900", "Brand"});
    while (stitches < STITCHES) {
        // One column: 250 stitches zigzagging 4 mm wide, 0.4 mm apart.
        for (int i = 0; i < 250 && stitches < STITCHES; ++i, ++stitches) {
            x += (i % 2 == 0) ? 40 : -40;
            y += 4;
            p.stitches.push_back({x, y, STITCH});
            if (stitches > 0 && stitches % 25'000 == 0) {
                p.stitches.push_back({x, y, COLOR_CHANGE});
                ++thread;
                p.threads.push_back({colors[thread % 10], "Thread", std::to_string(thread), "Brand"});
            }
        }
        ++column;
        if (trims) p.stitches.push_back({x, y, TRIM});
        // Move to the top of the next column, 5 mm to the right (or back to the
        // left edge after 20 columns).
        double nx = (column % 20) * 50, ny = (column / 20) * 20;
        while (x != nx || y != ny) {
            x += std::clamp(nx - x, -100.0, 100.0);
            y += std::clamp(ny - y, -100.0, 100.0);
            p.stitches.push_back({x, y, JUMP});
        }
    }
    p.stitches.push_back({x, y, END});
    p.metadata["name"] = "bench";
    return p;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of this thread: on a busy machine the wall clock also counts the time
// other processes held the cores.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <dst|exp|jef|pec|pes> [repetitions]\n", argv[0]);
        return 2;
    }
    std::string format = argv[1];
    int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

    // The file to start from, made by the writer once.
    Bytes file;
    {
        Pattern design = make_design(format);
        write(format, design, file);
    }
    std::size_t stitch_count = read(format, file).stitches.size();

    std::vector<double> read_ms, write_ms, back_ms, total_ms, total_cpu_ms;
    std::size_t cycle_peak = 0;
    for (int r = 0; r < repetitions; ++r) {
        std::size_t before = live_bytes.load();
        peak_bytes.store(before);
        double c0 = cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        Pattern pattern = read(format, file);
        double t_read = ms_since(t0);
        auto t1 = std::chrono::steady_clock::now();
        Bytes out;
        write(format, pattern, out);
        double t_write = ms_since(t1);
        auto t2 = std::chrono::steady_clock::now();
        Pattern back = read(format, out);
        double t_back = ms_since(t2);
        total_ms.push_back(ms_since(t0));
        total_cpu_ms.push_back(cpu_ms() - c0);
        read_ms.push_back(t_read);
        write_ms.push_back(t_write);
        back_ms.push_back(t_back);
        cycle_peak = std::max(cycle_peak, peak_bytes.load() - before);
        if (back.stitches != pattern.stitches) {
            std::fprintf(stderr, "%s: read-back differs\n", format.c_str());
            return 1;
        }
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%-4s records %7zu  file %8zu B  read %6.2f ms  write %6.2f ms  read-back %6.2f ms  "
                "total %6.2f ms (min %6.2f, CPU %6.2f)  heap peak %6.1f MB (%4.1f x file)  max RSS %6.1f MB\n",
                format.c_str(), stitch_count, file.size(), median(read_ms), median(write_ms), median(back_ms),
                median(total_ms), *std::min_element(total_ms.begin(), total_ms.end()), median(total_cpu_ms), cycle_peak / 1e6,
                static_cast<double>(cycle_peak) / static_cast<double>(file.size()), usage.ru_maxrss / 1024.0);
    return 0;
}
