// Drawings of design files: blocks, thread colours and commands as the reader
// reads them, the figures, the reader's refusals (the rotation's messages), the
// reduction of designs beyond the record limit, and the POST /drawing body.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "tests/embroidery/test_support.hpp"
#include "transform/drawing.hpp"
#include "transform/transform.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"

namespace {

namespace emb = quiltarium::embroidery;
namespace json = boost::json;
namespace rot = quiltarium::rotation_service048;
using quiltarium::UserError;

// Short names for the record commands used in the test designs.
constexpr auto S = emb::STITCH;
constexpr auto J = emb::JUMP;
constexpr auto C = emb::COLOR_CHANGE;
constexpr auto E = emb::END;

// Encodes a design with the library's writer, so each test reads back exactly what the writer
// produced for that format.
emb::Bytes file(std::string_view format, const emb::Pattern& pattern) {
    emb::Bytes out;
    emb::write(format, pattern, out);
    return out;
}

// Each colour becomes one thread with only its colour set. With no colours, the design names no
// threads.
emb::Pattern pattern(std::vector<emb::Stitch> stitches, std::vector<std::uint32_t> colours = {}) {
    emb::Pattern p;
    p.stitches = std::move(stitches);
    for (std::uint32_t colour : colours) {
        emb::Thread thread;
        thread.color = colour;
        p.threads.push_back(thread);
    }
    return p;
}

// Returns the UserError text, or "(drawn)" when drawing succeeds. Any other exception propagates
// and fails the test.
std::string refusal(std::span<const std::uint8_t> data, std::string_view format) {
    try {
        rot::drawing(data, format);
    } catch (const UserError& e) {
        return e.what();
    }
    return "(drawn)";
}

// Seven records: stitch, jump, stitch, change, stitch, stitch, end. Only the four S records count
// as stitches. The bounds are x -5..12 and y 3..30. The colour change opens the second block
// ("csse") and repeats the point -5,21.
TEST(Drawing, BlocksFollowTheColourChangesWithTheThreadsTheFileNames) {
    const emb::Pattern design =
        pattern({{10, 3, S}, {-5, 20, J}, {-5, 21, S}, {-5, 21, C}, {7, 30, S}, {12, 30, S}, {12, 30, E}},
                {0x1A2B3C, 0xF0E0D0});
    struct Case {
        const char* format;
        std::optional<std::uint32_t> first, second;
    } cases[] = {
        {"dst", 0x1A2B3C, 0xF0E0D0},  // TC: header lines
        {"exp", std::nullopt, std::nullopt},  // EXP names no threads
        {"DST", 0x1A2B3C, 0xF0E0D0},  // any letter case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const rot::Drawing d = rot::drawing(file(c.format, design), c.format);
        EXPECT_FALSE(d.reduced);
        EXPECT_EQ(d.records, 7u);
        EXPECT_EQ(d.stitches, 4);
        EXPECT_EQ(d.colors, 2);
        EXPECT_EQ(std::vector<std::int64_t>({d.min_x, d.min_y, d.max_x, d.max_y}),
                  std::vector<std::int64_t>({-5, 3, 12, 30}));
        ASSERT_EQ(d.blocks.size(), 2u);
        EXPECT_EQ(d.blocks[0].color, c.first);
        EXPECT_EQ(d.blocks[0].commands, "sjs");
        EXPECT_EQ(d.blocks[0].points, std::vector<std::int64_t>({10, 3, -5, 20, -5, 21}));
        EXPECT_EQ(d.blocks[1].color, c.second);
        EXPECT_EQ(d.blocks[1].commands, "csse");
        EXPECT_EQ(d.blocks[1].points, std::vector<std::int64_t>({-5, 21, 7, 30, 12, 30, 12, 30}));
    }
}

// The leading change leaves no block before it, but it still moves on to the next thread, so the
// only block carries the second colour.
TEST(Drawing, AFileStartingWithAColourChangeGivesItsFirstBlockTheSecondThread) {
    const rot::Drawing d =
        rot::drawing(file("dst", pattern({{0, 0, C}, {4, 4, S}, {4, 4, E}}, {0x111111, 0x222222})), "dst");
    ASSERT_EQ(d.blocks.size(), 1u);
    EXPECT_EQ(d.blocks[0].color, 0x222222u);
    EXPECT_EQ(d.blocks[0].commands, "cse");
}

// Each case is first refused by emb::read, and drawing must give that reader's exact text. The
// short JEF is 40 zero bytes and the PES is cut to 700 bytes. Empty data gives "Invalid file
// size".
TEST(Drawing, RefusalsCarryTheReadersReasonAsTheRotationsReaderGivesIt) {
    const emb::Bytes short_jef(40, 0);
    const emb::Bytes cut_pes = [] {
        emb::Bytes whole = emb::testing::load_sample("pes/libembroidery_Star.pes");
        whole.resize(700);
        return whole;
    }();
    struct Case {
        const char* format;
        emb::Bytes data;
    } cases[] = {{"jef", short_jef}, {"pes", cut_pes}, {"dst", emb::Bytes(69, 0x89)}, {"svg", emb::Bytes(10, 1)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::string reader;
        try {
            emb::read(c.format, c.data);
        } catch (const emb::FormatError& e) {
            reader = e.what();
        }
        // Makes sure each case really is a refusal, so the comparisons below test matching texts
        // rather than two successes.
        ASSERT_FALSE(reader.empty()) << "the reader takes the file";
        EXPECT_EQ(refusal(c.data, c.format), reader);
        if (c.format != std::string_view("svg")) {
            // The rotation's reader refuses the same file with the same text.
            try {
                rot::rotate(c.data, c.format, 1);
                ADD_FAILURE() << "rotated";
            } catch (const emb::FormatError& e) {
                EXPECT_EQ(std::string(e.what()), reader);
            }
        }
    }
    EXPECT_EQ(refusal({}, "dst"), "Invalid file size");
}

// Joining all blocks' commands and points must give back the reader's records one for one.
// Coordinates are rounded with llround, and an 's' appears exactly where the masked command is
// STITCH. The format is the path's first three letters, e.g. "dst".
TEST(Drawing, EverySampleIsDrawnWholeWithTheReadersRecordsAndColourJudgement) {
    for (const char* relative : {"dst/libembroidery_Star.dst", "exp/embroidepy_scene-me.exp",
                                 "jef/embroidepy_spiralbox-janome.jef", "pec/inkstitch-pyemb_Hopea.pec",
                                 "pes/tsembroidery_flowers.pes"}) {
        SCOPED_TRACE(relative);
        const emb::Bytes data = emb::testing::load_sample(relative);
        const std::string format = std::string(relative).substr(0, 3);
        const emb::Pattern read = emb::read(format, data);
        const rot::Drawing d = rot::drawing(data, format);
        EXPECT_FALSE(d.reduced);
        EXPECT_EQ(d.version, read.format_version);
        EXPECT_EQ(d.colors_approximate, rot::colours_approximated(format, read));
        std::vector<std::int64_t> points;
        std::string commands;
        for (const rot::DrawnBlock& block : d.blocks) {
            points.insert(points.end(), block.points.begin(), block.points.end());
            commands += block.commands;
        }
        ASSERT_EQ(commands.size(), read.stitches.size());
        for (std::size_t i = 0; i < read.stitches.size(); ++i) {
            ASSERT_EQ(points[2 * i], std::llround(read.stitches[i].x)) << i;
            ASSERT_EQ(points[2 * i + 1], std::llround(read.stitches[i].y)) << i;
            ASSERT_EQ(commands[i] == 's', (read.stitches[i].command & emb::COMMAND_MASK) == S) << i;
        }
    }
}

// The cells of a 128-cell grid over (0, 0)-(span, span) that the stitches of a
// drawing pass through, by block colour.
std::set<std::tuple<int, int, std::uint32_t>> inked(const rot::Drawing& d, double span) {
    // Walks the drawing from (0, 0) and carries the pen position across blocks. Each stitch
    // samples 65 points along the segment from the previous position. Scaling by 127/span maps
    // 0..span to cells 0..127, so with span 800, x = 400 lands in cell 63. Jumps and changes move
    // the pen without ink, and a block with no colour inks as 0.
    std::set<std::tuple<int, int, std::uint32_t>> cells;
    double x = 0, y = 0;
    for (const rot::DrawnBlock& block : d.blocks) {
        for (std::size_t i = 0; i < block.commands.size(); ++i) {
            const double nx = static_cast<double>(block.points[2 * i]), ny = static_cast<double>(block.points[2 * i + 1]);
            if (block.commands[i] == 's') {
                for (int k = 0; k <= 64; ++k) {
                    const double t = k / 64.0;
                    cells.insert({static_cast<int>((x + (nx - x) * t) * 127 / span),
                                  static_cast<int>((y + (ny - y) * t) * 127 / span), block.color.value_or(0)});
                }
            }
            x = nx;
            y = ny;
        }
    }
    return cells;
}

// The first colour has 10 passes of 400 stitches: x runs 0..798 and y alternates 0/40. Then come a
// jump, a change, 400 stitches at x 0..399 with y 100/130, and an end, for 4403 records. The 800
// span covers all of them. Keeping more than 400 records shows more than one colour's pass
// survives the cap of 1500.
TEST(Drawing, ADesignBeyondTheLimitIsReducedToWhatShowsAndStaysWithinIt) {
    // A satin column sewn over ten times in one colour, then a second colour: far
    // more records than the limit, most of them over what is drawn already.
    std::vector<emb::Stitch> records;
    for (int pass = 0; pass < 10; ++pass)
        for (int i = 0; i < 400; ++i) {
            // Odd passes run back over the same column.
            const int at = pass % 2 ? 399 - i : i;
            records.push_back({static_cast<double>(at * 2), (at % 2) ? 40.0 : 0.0, S});
        }
    records.push_back({0, 100, J});
    records.push_back({0, 100, C});
    for (int i = 0; i < 400; ++i) records.push_back({static_cast<double>(i), 100.0 + (i % 2) * 30, S});
    records.push_back({399, 130, E});
    const emb::Bytes data = file("exp", pattern(records));

    const rot::Drawing whole = rot::drawing(data, "exp");
    const rot::Drawing reduced = rot::drawing(data, "exp", 1500);
    EXPECT_FALSE(whole.reduced);
    EXPECT_TRUE(reduced.reduced);
    std::size_t kept = 0;
    for (const rot::DrawnBlock& block : reduced.blocks) kept += block.commands.size();
    EXPECT_LE(kept, 1500u);
    EXPECT_GT(kept, 400u);
    // The figures are the whole design's.
    EXPECT_EQ(reduced.records, whole.records);
    EXPECT_EQ(std::make_tuple(reduced.stitches, reduced.colors, reduced.min_x, reduced.max_x, reduced.min_y, reduced.max_y),
              std::make_tuple(whole.stitches, whole.colors, whole.min_x, whole.max_x, whole.min_y, whole.max_y));
    // The picture is the same.
    EXPECT_EQ(inked(reduced, 800), inked(whole, 800));

    // Where nothing is drawn over, the limit still holds: every stitch its own colour.
    std::vector<emb::Stitch> changing;
    // 3000 stitches, each followed by a colour change, on a 100 by 30 grid: 6001 records, none
    // drawn over another. The cap of 1000 still holds, while the stitch count stays the whole
    // design's 3000.
    for (int i = 0; i < 3000; ++i) {
        changing.push_back({static_cast<double>(i % 100), static_cast<double>(i / 100), S});
        changing.push_back({static_cast<double>(i % 100), static_cast<double>(i / 100), C});
    }
    changing.push_back({99, 29, E});
    const rot::Drawing capped = rot::drawing(file("exp", pattern(changing)), "exp", 1000);
    std::size_t written = 0;
    for (const rot::DrawnBlock& block : capped.blocks) written += block.commands.size();
    EXPECT_TRUE(capped.reduced);
    EXPECT_LE(written, 1000u);
    EXPECT_EQ(capped.stitches, 3000);
}

// Four EXP records, two of them S. The x bounds 3..4 give width 1, and the y bounds -2..6 give
// height 8. EXP names no threads, so the colour is null. The answer is compared as text, so key
// order and spacing matter.
TEST(DrawingRoute, AnswersTheDrawingAndRefusesAsRotateDoes) {
    const emb::Bytes exp = file("exp", pattern({{3, -2, S}, {3, 5, J}, {4, 6, S}, {4, 6, E}}));
    json::object body;
    body["data"] = quiltarium::base64_encode(std::span<const std::uint8_t>(exp));
    body["format"] = "exp";
    EXPECT_EQ(rot::drawing_route(json::value(body)).text,
              R"({"format": "exp", "version": 0, "colorsApproximate": false, "records": 4, "reduced": false, )"
              R"("figures": {"stitches": 2, "colors": 1, "minX": 3, "minY": -2, "maxX": 4, "maxY": 6, "width": 1, "height": 8}, )"
              R"("blocks": [{"color": null, "commands": "sjse", "points": [3, -2, 3, 5, 4, 6, 4, 6]}]})");

    // Missing data, non-string data, missing format and empty data each give the message shown.
    // std::exception is caught, so any error type counts.
    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {R"({"format": "exp"})", "'data'"},
        {R"({"data": 7, "format": "exp"})", "Invalid Base64: the data is not a text"},
        {R"({"data": "AAAA"})", "'format'"},
        {R"({"data": "", "format": "exp"})", "Invalid file size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string drawn;
        try {
            rot::drawing_route(json::parse(c.body));
        } catch (const std::exception& e) {
            drawn = e.what();
        }
        EXPECT_EQ(drawn, c.message);
    }
}

}  // namespace
