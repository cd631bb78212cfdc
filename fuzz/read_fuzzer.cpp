// Fuzz target for one embroidery reader (the format is FUZZ_FORMAT). Any input
// must end in a pattern or a FormatError. A pattern that the writer accepts must
// read back with the same stitch records: what the reader reports, the writer
// can store exactly or refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "embroidery/embroidery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quiltarium::embroidery;
    Pattern pattern;
    try {
        pattern = read(FUZZ_FORMAT, std::span(data, size));
    } catch (const FormatError&) {
        return 0;
    }
    if (pattern.stitches.empty() || (pattern.stitches.back().command & COMMAND_MASK) != END) std::abort();
    Bytes out;
    try {
        write(FUZZ_FORMAT, pattern, out);
    } catch (const FormatError&) {
        return 0;
    }
    Pattern back = read(FUZZ_FORMAT, out);
    if (back.stitches != pattern.stitches) std::abort();
    return 0;
}
