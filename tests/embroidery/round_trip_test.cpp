// Writing then reading gives back exactly the pattern written, for random
// patterns within each format's limits; beyond them the writers refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "embroidery/detail.hpp"
#include "tests/embroidery/test_support.hpp"

namespace quiltarium::embroidery {
namespace {

struct Limits {
    const char* format;
    int stitch_max;        // per axis, both signs
    int jump_max;
    bool trim;             // has a trim record (zero displacement)
    bool trim_jump;        // trims only as the flag of the following jump (PEC)
    bool moving_change;    // a colour change may carry a displacement
    bool stop;             // STOP reads back as STOP
    int palette;           // 0: any RGB survives; 1: JEF palette; 2: PEC palette; 3: DST header lines
};

const Limits FORMATS[] = {
    {"dst", 121, 121, false, false, true, false, 3},
    {"exp", 127, 127, true, false, true, false, 0},
    {"jef", 127, 127, false, false, true, true, 1},
    {"pec", 2047, 2047, false, true, false, false, 2},
    {"pes", 2047, 2047, false, true, false, false, 0},
};

Pattern random_pattern(const Limits& f, std::mt19937& rng, int records) {
    Pattern p;
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_int_distribution<int> any_stitch(-f.stitch_max, f.stitch_max);
    std::uniform_int_distribution<int> small(-20, 20);
    std::uniform_int_distribution<int> any_jump(-f.jump_max, f.jump_max);
    double x = 0, y = 0;
    int blocks = 1;
    auto add = [&](double dx, double dy, std::uint32_t command) {
        x += dx;
        y += dy;
        p.stitches.push_back({x, y, command});
    };
    for (int i = 0; i < records; ++i) {
        int k = kind(rng);
        if (k < 55) {
            add(small(rng), small(rng), STITCH);
        } else if (k < 70) {
            add(any_stitch(rng), any_stitch(rng), STITCH);  // the extremes of each record form
        } else if (k < 82) {
            add(any_jump(rng), any_jump(rng), JUMP);
        } else if (k < 90) {
            if (f.trim) add(0, 0, TRIM);
            if (f.trim_jump) {
                add(0, 0, TRIM);
                add(any_jump(rng), any_jump(rng), JUMP);
            }
        } else if (k < 97) {
            if (f.moving_change) add(small(rng), small(rng), COLOR_CHANGE);
            else add(0, 0, COLOR_CHANGE);
            ++blocks;
        } else if (f.stop) {
            add(0, 0, STOP);
        }
    }
    // The extremes themselves, once each.
    for (int v : {f.stitch_max, -f.stitch_max}) add(v, -v, STITCH);
    add(f.jump_max, f.jump_max, JUMP);
    add(-f.jump_max, -f.jump_max, JUMP);
    add(0, 0, END);

    std::uniform_int_distribution<std::uint32_t> rgb(0, 0xFFFFFF);
    // DST keeps threads in header lines, independent of the blocks; eight fit easily.
    if (f.palette == 3) blocks = std::min(blocks, 8);
    for (int b = 0; b < blocks; ++b) {
        Thread t;
        if (f.palette == 1) {
            auto palette = detail::jef_palette();
            t = Thread{palette[1 + rng() % 78].rgb, "", "", ""};
        } else if (f.palette == 2) {
            auto palette = detail::pec_palette();
            t = Thread{palette[1 + rng() % 64].rgb, "", "", ""};
        } else if (f.palette == 3) {
            t = Thread{rgb(rng), "name " + std::to_string(b), std::to_string(rng() % 1000), ""};
        } else {
            t = Thread{rgb(rng), "name " + std::to_string(b), std::to_string(rng() % 1000), "Brand"};
        }
        p.threads.push_back(t);
    }
    return p;
}

TEST(RoundTrip, RandomPatternsWithinEachFormatsLimits) {
    for (const Limits& f : FORMATS) {
        SCOPED_TRACE(f.format);
        std::mt19937 rng(20240601);
        for (int round = 0; round < 40; ++round) {
            Pattern p = random_pattern(f, rng, 1 + round * 25);
            if (std::string(f.format) == "jef" || std::string(f.format) == "pec" || std::string(f.format) == "pes") {
                // Palette formats keep one colour per block; PES at most 127.
                if (p.threads.size() > 127) continue;
            }
            Bytes out;
            ASSERT_NO_THROW(write(f.format, p, out)) << "round " << round;
            Pattern back = read(f.format, out);
            ASSERT_EQ(back.stitches, p.stitches) << "round " << round;
            std::string format = f.format;
            if (format == "jef" || format == "pec") {
                EXPECT_EQ(testing::colors(back), testing::colors(p));
            } else if (format == "pes" || format == "dst") {
                EXPECT_EQ(testing::without_pec_index(back.threads), p.threads);
            }
        }
    }
}

TEST(RoundTrip, FractionalCoordinatesDoNotDrift) {
    // Each record is written relative to the position already written, so the
    // rounding errors of fractional coordinates do not add up.
    Pattern p;
    for (int i = 1; i <= 1000; ++i) p.stitches.push_back({i * 0.4, i * -0.4, STITCH});
    p.stitches.push_back({400, -400, END});
    for (const Limits& f : FORMATS) {
        SCOPED_TRACE(f.format);
        Bytes out;
        write(f.format, p, out);
        Pattern back = read(f.format, out);
        ASSERT_EQ(back.stitches.size(), p.stitches.size());
        for (std::size_t i = 0; i < p.stitches.size(); ++i) {
            ASSERT_LE(std::fabs(back.stitches[i].x - p.stitches[i].x), 0.5);
            ASSERT_LE(std::fabs(back.stitches[i].y - p.stitches[i].y), 0.5);
        }
        EXPECT_EQ(back.stitches.back().x, 400);
    }
}

TEST(RoundTrip, CommandWordBitsAboveTheMaskAreIgnored) {
    // (0x100 is ALTERNATE_CODE, which has a meaning of its own.)
    Pattern p = testing::make_pattern({{1, 1, STITCH | 0x1200}, {5, 5, JUMP | 0x200}, {5, 5, END | 0xFE00}}, {0x000000});
    for (const Limits& f : FORMATS) {
        SCOPED_TRACE(f.format);
        Bytes out;
        write(f.format, p, out);
        EXPECT_EQ(read(f.format, out).stitches,
                  (std::vector<Stitch>{{1, 1, STITCH}, {5, 5, JUMP}, {5, 5, END}}));
    }
}

TEST(Refusals, WhatAFormatCannotHoldIsNeverWrapped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct {
        const char* format;
        std::vector<Stitch> stitches;
        const char* message;  // part of the error text
    } cases[] = {
        {"dst", {{122, 0, STITCH}}, "-121..121"},
        {"dst", {{0, -122, JUMP}}, "-121..121"},
        {"dst", {{0, 0, TRIM}}, "no code for a trim"},
        {"dst", {{0, 0, JUMP}, {0, 0, SEQUIN_EJECT}}, "sequin mode is off"},
        {"dst", {{0, 0, SEQUIN_MODE}, {0, 0, JUMP}}, "sequin mode is on"},
        {"exp", {{128, 0, STITCH}}, "-127..127"},
        {"exp", {{-128, 0, STITCH}}, "-127..127"},  // 0x80 in the x byte is the command escape
        {"exp", {{0, 129, JUMP}}, "-127..127"},  // dy -129 (-128 fits the y byte)
        {"exp", {{1, 0, TRIM}}, "moves the needle"},
        {"exp", {{0, 0, SEQUIN_MODE}}, "no code"},
        {"jef", {{0, 0, TRIM}}, "no code for a trim"},
        {"jef", {{0, -128, STITCH}}, "-127..127"},
        {"pec", {{2048, 0, STITCH}}, "-2048..2047"},
        {"pec", {{0, -2049, JUMP}}, "-2048..2047"},
        {"pec", {{1, 0, COLOR_CHANGE}}, "moves the needle"},
        {"pec", {{0, 1, TRIM}}, "moves the needle"},
        {"pes", {{5000, 0, JUMP}}, "-2048..2047"},
        {"pes", {{0, 0, SEQUIN_EJECT}}, "no code"},
        {"dst", {{0, 0, 9}}, "command 9"},
        {"pec", {{0, 0, 9}}, "command 9"},
        {"jef", {{0, 0, END}, {1, 1, STITCH}}, "follows the end record"},
        {"exp", {{0, 0, END}, {1, 1, STITCH}}, "follows the end record"},
        {"dst", {{5, 5, STITCH}, {6, 6, END}}, "end record"},
        {"pec", {{5, 5, STITCH}, {6, 6, END}}, "moves the needle"},
        {"dst", {{nan, 0, STITCH}}, "not a usable number"},
        {"jef", {{1e300, 0, STITCH}}, "not a usable number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.message);
        Pattern p;
        p.stitches = c.stitches;
        Bytes out{1, 2, 3};
        try {
            write(c.format, p, out);
            ADD_FAILURE() << "written";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(out, (Bytes{1, 2, 3}));  // a refused write leaves the output as it was
    }
}

TEST(Refusals, ColourListLimits) {
    Pattern p;
    p.stitches.push_back({0, 0, STITCH});
    for (int i = 0; i < 255; ++i) p.stitches.push_back({0, 0, COLOR_CHANGE});
    p.stitches.push_back({0, 0, END});
    Bytes out;
    EXPECT_THROW(write("pec", p, out), FormatError);  // 256 blocks
    EXPECT_THROW(write("pes", p, out), FormatError);
    p.stitches.erase(p.stitches.begin() + 1);
    EXPECT_NO_THROW(write("pec", p, out));             // 255 blocks
    EXPECT_THROW(write("pes", p, out), FormatError);  // the PES addendum holds 127
}

TEST(Refusals, UnknownFormatName) {
    Bytes out;
    EXPECT_THROW(read("svg", Bytes{}), FormatError);
    EXPECT_THROW(write("svg", Pattern{}, out), FormatError);
    // Names are matched without regard to case.
    EXPECT_NO_THROW(read("EXP", Bytes{}));
}

TEST(StopsAndSharedCodes, WhatReadsBackDifferentlyIsVisible) {
    // DST and EXP store a stop with the colour-change code and PEC as a change to
    // the same thread: a read-back shows a colour change, never a silent loss.
    Pattern p = testing::make_pattern({{1, 1, STITCH}, {1, 1, STOP}, {2, 2, STITCH}, {2, 2, END}}, {0x000000});
    for (const char* format : {"dst", "exp", "pec"}) {
        SCOPED_TRACE(format);
        Bytes out;
        write(format, p, out);
        EXPECT_EQ(read(format, out).stitches[1].command, COLOR_CHANGE);
    }
    Bytes out;
    write("jef", p, out);
    EXPECT_EQ(read("jef", out).stitches, p.stitches);
}

}  // namespace
}  // namespace quiltarium::embroidery
