// Malformed input ends in a pattern or a FormatError, never in a crash, a hang or
// an allocation sized by a number the file made up. Crashes found by the fuzz
// targets join this table.
#include <gtest/gtest.h>

#include "tests/embroidery/test_support.hpp"

namespace quiltarium::embroidery {
namespace {

using testing::hex;

// Overwrites bytes from `at` on, growing the buffer with zero bytes first when the new bytes run
// past its end.
Bytes with(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    if (b.size() < at + bytes.size()) b.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
    return b;
}
// Truncates to `size`; a buffer that is already shorter is returned unchanged.
Bytes cut(Bytes b, std::size_t size) {
    b.resize(std::min(size, b.size()));
    return b;
}

enum class Expect { error, pattern };

struct MalformedCase {
    const char* name;
    const char* format;
    Bytes data;
    Expect expect;
    // The expected text is searched for inside the error message; the empty default is found in
    // any message.
    const char* message = "";  // part of the error text
};

std::vector<MalformedCase> cases() {
    // One small valid file per format is built first, and each case is derived from it by
    // overwriting or cutting.
    const Bytes jef = testing::jef_file({1, 2}, "01 01 80 01 00 00 01 01 80 10");
    const Bytes pec = testing::pec_file({20, 5}, "01 01 FE B0 02 01 01 FF");
    const Bytes pes = testing::pes_file("0060", {{"1", 0x123456, "a", "b"}}, {5}, "01 01 FF");
    // Reads the low two bytes, little-endian, of the field that the cases below rewrite as the PEC
    // offset, so a cut can fall inside the PEC section.
    const std::size_t pes_pec = pes[8] | pes[9] << 8;
    return {
        {"dst empty", "dst", {}, Expect::error, "header truncated"},
        {"dst header cut short", "dst", cut(testing::dst_file(""), 511), Expect::error, "header truncated"},
        {"dst header without line ends or 0x1A", "dst", Bytes(512, 'A'), Expect::pattern},
        {"dst TC line with bad hex", "dst", testing::dst_file("00 00 F3", "TC:#GG0000,x,y\rTC:#12\r"), Expect::pattern},

        {"exp unknown command", "exp", hex("01 01 80 10 00 00"), Expect::error, "unknown command 80 10 at byte 2"},
        {"exp lone escape byte", "exp", hex("01 01 80"), Expect::pattern},

        {"jef empty", "jef", {}, Expect::error, "header truncated"},
        {"jef header cut short", "jef", cut(jef, 0x70), Expect::error, "header truncated"},
        {"jef stitch offset past the end", "jef", with(jef, 0, {0xFF, 0xFF, 0x00, 0x00}), Expect::error, "past the end"},
        {"jef stitch offset 2^32-1", "jef", with(jef, 0, {0xFF, 0xFF, 0xFF, 0xFF}), Expect::error, "past the end"},
        {"jef absurd colour count", "jef", with(jef, 0x18, {0xFF, 0xFF, 0xFF, 0x7F}), Expect::error,
         "runs past the end"},
        {"jef colour count past the end", "jef", with(jef, 0x18, {0x10, 0x00, 0x00, 0x00}), Expect::error,
         "runs past the end"},
        {"jef unknown command", "jef", with(jef, 0x84, {0x80, 0x03}), Expect::error, "unknown command 80 03"},
        {"jef stitch offset inside the header", "jef", with(jef, 0, {0x04, 0, 0, 0}), Expect::pattern},
        {"jef negative palette index", "jef", with(jef, 0x74, {0x00, 0x00, 0x00, 0x80}), Expect::error, "negative"},
        {"jef no end code", "jef", cut(jef, jef.size() - 2), Expect::pattern},

        {"pec empty", "pec", {}, Expect::error, "#PEC0001"},
        {"pec wrong magic", "pec", with(pec, 0, {'#', 'P', 'E', 'S'}), Expect::error, "#PEC0001"},
        {"pec without LA:", "pec", with(pec, 8, {'X'}), Expect::error, "does not start with LA:"},
        {"pec first part cut short", "pec", cut(pec, 300), Expect::error, "past the end"},
        {"pec colour list cut short", "pec", cut(pec, 8 + 50), Expect::error, "truncated"},
        {"pec stitch block header cut short", "pec", cut(pec, 8 + 520), Expect::error, "truncated"},
        {"pec records without end code", "pec", cut(pec, 8 + 528 + 7), Expect::error, "no end code"},
        {"pec long form cut at the end", "pec", with(cut(pec, 8 + 528), 8 + 528, {0x01, 0x90}), Expect::error,
         "no end code"},
        {"pec colour change cut at the end", "pec", with(cut(pec, 8 + 528), 8 + 528, {0xFE, 0xB0}), Expect::error,
         "no end code"},
        {"pec block length past the end", "pec", with(pec, 8 + 514, {0xFF, 0xFF, 0xFF}), Expect::pattern},
        {"pec block length zero", "pec", with(pec, 8 + 514, {0x00, 0x00, 0x00}), Expect::pattern},
        {"pec 255 colours in a short file", "pec", with(cut(pec, 8 + 49), 8 + 48, {0xFE}), Expect::error, "truncated"},

        {"pes empty", "pes", {}, Expect::error, "#PES"},
        {"pes magic only", "pes", hex("23 50 45 53 30 30 36 30"), Expect::error, "#PES"},
        {"pes PEC offset past the end", "pes", with(pes, 8, {0xFF, 0xFF, 0xFF, 0x7F}), Expect::error, "outside the file"},
        {"pes PEC offset inside the magic", "pes", with(pes, 8, {0x04, 0, 0, 0}), Expect::error, "outside the file"},
        {"pes PEC offset not at LA:", "pes", with(pes, 8, {0x0C, 0, 0, 0}), Expect::error, "does not start with LA:"},
        {"pes PEC section cut short", "pes", cut(pes, pes_pec + 100), Expect::error, "past the end"},
        {"pes version letters", "pes", with(pes, 4, {'X', 'Y', 'Z', 'W'}), Expect::pattern},
        // Lengths in the design section that lie only lose the thread list.
        {"pes thread count too large", "pes", with(pes, 16 + 34 + 36 + 1 + 24 + 6, {0xFF, 0xFF}), Expect::pattern},
        {"pes header string too long", "pes", with(pes, 16, {0xFF}), Expect::pattern},
    };
}

// Each case must either throw a FormatError whose text holds the expected part, or give a pattern
// that ends in END. Any other exception escapes and fails the test.
TEST(Malformed, FailsCleanly) {
    for (const MalformedCase& c : cases()) {
        SCOPED_TRACE(c.name);
        try {
            Pattern p = read(c.format, c.data);
            EXPECT_EQ(c.expect, Expect::pattern) << "read a pattern";
            ASSERT_FALSE(p.stitches.empty());
            EXPECT_EQ(p.stitches.back().command, END);
        } catch (const FormatError& e) {
            EXPECT_EQ(c.expect, Expect::error) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Malformed, LyingLengthsInTheDesignSectionKeepTheStitches) {
    Bytes good = testing::pes_file("0060", {{"1", 0x123456, "a", "b"}}, {5}, "01 01 FF");
    Bytes bad = good;
    // Setting both bytes makes the count 0xFFFF whatever the byte order.
    bad[16 + 34 + 36 + 1 + 24 + 6] = 0xFF;  // thread count
    bad[16 + 34 + 36 + 1 + 24 + 7] = 0xFF;
    Pattern p = read("pes", good), q = read("pes", bad);
    // The stitches are unchanged; only the thread list is lost, and the colours fall back to the
    // palette.
    EXPECT_EQ(q.stitches, p.stitches);
    EXPECT_EQ(testing::colors(p), std::vector<std::uint32_t>{0x123456});
    EXPECT_EQ(testing::colors(q), std::vector<std::uint32_t>{0xED171F});  // palette entry 5
    // The metadata records that the colours came from the palette.
    EXPECT_EQ(q.metadata["colors_from_palette"], "1");
}

TEST(Malformed, EveryTruncationOfEverySampleFailsCleanly) {
    // Cut each sample at many lengths: every reader must stop at the data's end.
    for (const char* path : {"dst/embroidepy_spiralbox-me.dst", "exp/embroidepy_scene-me.exp",
                             "jef/embroidepy_scene-premier.jef", "pec/embroidepy_scene-wilcom.pec",
                             "pes/embroidepy_scene-brother-v5.pes", "pes/embroidepy_random1-brother-v1.pes"}) {
        SCOPED_TRACE(path);
        std::string name = path;
        // The format name is the sample's file extension.
        std::string format = name.substr(name.rfind('.') + 1);
        Bytes whole = testing::load_sample(path);
        // The step grows with the size: 0 to 16 one byte at a time, then 18, 20 and so on, each
        // step about a sixteenth of the size.
        for (std::size_t size = 0; size < whole.size(); size += 1 + size / 16) {
            Bytes part(whole.begin(), whole.begin() + size);
            try {
                Pattern p = read(format, part);
                // A FormatError is an accepted outcome; any pattern that is returned must still
                // end in END.
                ASSERT_EQ(p.stitches.back().command, END);
            } catch (const FormatError&) {
            }
        }
    }
}

}  // namespace
}  // namespace quiltarium::embroidery
