// Fuzz target for the whole rotation of one format (FUZZ_FORMAT): read, turn,
// write, read back, compare. The input's length picks one of the seven
// transforms, so that plain design files serve as seeds.
//
// Any input must end in a rotated file, a refusal (UserError) or a reader or
// writer error (FormatError). A rotated file must read back as the input turned,
// with the input's colours; and turning it back must succeed and give the input's
// normalised command list and colours again, and for DST, EXP and JEF the input's
// stitch bytes. Turning back may meet a writer limit only where EXP and JEF read
// what they cannot write (a command moving x by -128).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/json/value.hpp>

#include "transform/transform.hpp"
#include "common/errors.hpp"

namespace {

namespace emb = quiltarium::embroidery;
namespace rot = quiltarium::rotation_service048;

constexpr std::string_view FORMAT = FUZZ_FORMAT;

struct Transform {
    int turns;
    bool mirror;
};
constexpr Transform TRANSFORMS[] = {{1, false}, {2, false}, {3, false}, {0, true}, {1, true}, {2, true}, {3, true}};

// A mirror (with any turns) is its own inverse; k quarter turns are undone by 4 - k.
Transform inverse(Transform t) { return t.mirror ? t : Transform{(4 - t.turns) % 4, false}; }

emb::Stitch mapped(const emb::Stitch& s, Transform t) {
    double x = s.x, y = s.y;
    for (int i = 0; i < t.turns; ++i) {
        const double turned = -y;
        y = x;
        x = turned;
    }
    if (t.mirror) x = -x;
    return {x, y, s.command};
}

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "rotation property violated (%s): %s\n", std::string(FORMAT).c_str(), what);
    std::abort();
}

emb::Bytes rotate(std::span<const std::uint8_t> data, Transform t) {
    return rot::rotate(data, FORMAT, t.turns, t.mirror);
}

// The stitch records as a writer stores them again: DST, EXP and JEF records up
// to the end, with the end record our writers write where the file had none.
emb::Bytes stitch_bytes(std::span<const std::uint8_t> file) {
    emb::Bytes out;
    if (FORMAT == "dst") {
        for (std::size_t pos = 512; pos + 3 <= file.size(); pos += 3) {
            if ((file[pos + 2] & 0xF3) == 0xF3) break;
            out.insert(out.end(), file.begin() + pos, file.begin() + pos + 3);
        }
        out.insert(out.end(), {0x00, 0x00, 0xF3});
        return out;
    }
    std::size_t pos = 0;
    if (FORMAT == "jef") pos = file[0] | file[1] << 8 | file[2] << 16 | static_cast<std::size_t>(file[3]) << 24;
    while (pos + 2 <= file.size()) {
        if (file[pos] != 0x80) {
            out.insert(out.end(), file.begin() + pos, file.begin() + pos + 2);
            pos += 2;
            continue;
        }
        if (FORMAT == "jef" && file[pos + 1] == 0x10) break;
        if (pos + 4 > file.size()) break;
        out.insert(out.end(), file.begin() + pos, file.begin() + pos + 4);
        pos += 4;
    }
    if (FORMAT == "jef") out.insert(out.end(), {0x80, 0x10});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const Transform t = TRANSFORMS[size % 7];
    emb::Bytes result;
    try {
        result = rotate(input, t);
    } catch (const quiltarium::UserError&) {
        return 0;
    } catch (const emb::FormatError&) {
        return 0;
    }

    const bool skip = FORMAT == "pec" || FORMAT == "pes";
    const emb::Pattern original = emb::read(FORMAT, input);
    emb::Pattern expected = original;
    for (emb::Stitch& s : expected.stitches) s = mapped(s, t);
    const emb::Pattern back = emb::read(FORMAT, result);
    if (rot::commands(back, skip) != rot::commands(expected, skip)) violated("read-back commands");
    if (rot::colours(back) != rot::colours(original)) violated("read-back colours");

    // An EXP design without records is an empty file, which is no input to turn.
    if (result.empty()) return 0;
    emb::Bytes undone;
    try {
        undone = rotate(result, inverse(t));
    } catch (const quiltarium::UserError& refusal) {
        violated(refusal.what());
    } catch (const emb::FormatError& error) {
        if (FORMAT != "exp" && FORMAT != "jef") violated(error.what());
        return 0;
    }
    const emb::Pattern again = emb::read(FORMAT, undone);
    if (rot::commands(again, skip) != rot::commands(original, skip)) violated("commands after the inverse");
    if (rot::colours(again) != rot::colours(original)) violated("colours after the inverse");
    if (!skip && stitch_bytes(undone) != stitch_bytes(input)) violated("stitch bytes after the inverse");
    return 0;
}
