// The exact PEC stitch-block encoder: one record per machine command, the trim
// merged into the following jump, refusals for what the block cannot carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transform/transform.hpp"
#include "common/errors.hpp"

namespace {

namespace emb = quiltarium::embroidery;
using quiltarium::rotation_service048::pec_exact;

// The records a pattern should become, spelled with the PEC writer's own emitters.
struct Record {
    // Kind picks the emitter in encode; for a color record dx carries the colour-change byte (0x02
    // or 0x01) and dy is unused, and an end record ignores both fields.
    enum Kind { stitch, jump, trim_jump, color, end } kind;
    int dx = 0, dy = 0;
};

// Builds the expected stream with the PEC writer's own emit_stitch, emit_jump and emit_trim_jump,
// so the tests check which records are chosen and their displacements rather than re-deriving byte
// layouts; colour records are FE B0 plus the byte, and end is FF 00.
emb::Bytes encode(const std::vector<Record>& records) {
    emb::Bytes out;
    for (const Record& r : records) {
        switch (r.kind) {
        case Record::stitch: emb::pec::emit_stitch(out, r.dx, r.dy); break;
        case Record::jump: emb::pec::emit_jump(out, r.dx, r.dy); break;
        case Record::trim_jump: emb::pec::emit_trim_jump(out, r.dx, r.dy); break;
        case Record::color: out.insert(out.end(), {0xFE, 0xB0, static_cast<std::uint8_t>(r.dx)}); break;
        case Record::end: out.insert(out.end(), {0xFF, 0x00}); break;
        }
    }
    return out;
}

// Threads stay empty, so the stitch list is the only thing that differs between cases.
emb::Pattern pattern(std::vector<emb::Stitch> stitches) {
    emb::Pattern p;
    p.stitches = std::move(stitches);
    return p;
}

// One-letter aliases keep each case in the tables below to about a line.
constexpr auto S = emb::STITCH;
constexpr auto J = emb::JUMP;
constexpr auto T = emb::TRIM;
constexpr auto C = emb::COLOR_CHANGE;
constexpr auto E = emb::END;

// Each case gives absolute coordinates and the relative records expected; a displacement is taken
// from the exact previous coordinate, then rounded ties-to-even. In the halves case (0.5, 1.5)
// gives (0, 2), then (2.0, 3.0) minus (0.5, 1.5) is (1.5, 1.5), giving (2, 2), then (-0.5, 0.5)
// minus (2, 3) is (-2.5, -2.5), giving (-2, -2).
TEST(PecExact, WritesCommandsOneForOne) {
    struct Case {
        const char* name;
        std::vector<emb::Stitch> in;
        std::vector<Record> out;
    } cases[] = {
        {"empty list writes nothing", {}, {}},
        {"first displacement from the origin", {{5, -3, S}}, {{Record::stitch, 5, -3}}},
        {"trim merges into the following jump",
         {{10, 0, S}, {10, 0, T}, {40, 20, J}, {41, 20, S}},
         {{Record::stitch, 10, 0}, {Record::trim_jump, 30, 20}, {Record::stitch, 1, 0}}},
        {"trim before a stitch: empty trim-jump, stitch keeps its whole displacement",
         {{10, 0, S}, {10, 0, T}, {15, 5, S}},
         {{Record::stitch, 10, 0}, {Record::trim_jump, 0, 0}, {Record::stitch, 5, 5}}},
        {"several trims then a jump give one trim-jump",
         {{10, 0, S}, {10, 0, T}, {10, 0, T}, {10, 0, T}, {-20, 7, J}},
         {{Record::stitch, 10, 0}, {Record::trim_jump, -30, 7}}},
        {"trim then end", {{3, 4, S}, {3, 4, T}, {3, 4, E}},
         {{Record::stitch, 3, 4}, {Record::trim_jump, 0, 0}, {Record::end}}},
        {"trim then colour change", {{3, 4, S}, {3, 4, T}, {3, 4, C}},
         {{Record::stitch, 3, 4}, {Record::trim_jump, 0, 0}, {Record::color, 0x02}}},
        {"trim within half a unit is accepted and does not move the position",
         {{10, 0, S}, {10.4, 0, T}, {20, 0, S}},
         {{Record::stitch, 10, 0}, {Record::trim_jump, 0, 0}, {Record::stitch, 10, 0}}},
        {"colour changes alternate 02, 01, 02", {{0, 0, C}, {0, 0, C}, {0, 0, C}},
         {{Record::color, 0x02}, {Record::color, 0x01}, {Record::color, 0x02}}},
        {"plain jump", {{100, -100, J}, {100, -100, S}}, {{Record::jump, 100, -100}, {Record::stitch, 0, 0}}},
        {"position is the exact last coordinate, not the sum of rounded steps",
         {{0.4, 0, S}, {0.8, 0, S}, {1.2, 0, S}, {1.6, 0, S}},
         {{Record::stitch, 0, 0}, {Record::stitch, 0, 0}, {Record::stitch, 0, 0}, {Record::stitch, 0, 0}}},
        {"exact halves round to even", {{0.5, 1.5, S}, {2.0, 3.0, S}, {-0.5, 0.5, S}},
         {{Record::stitch, 0, 2}, {Record::stitch, 2, 2}, {Record::stitch, -2, -2}}},
        {"upper bits of the command word are not the command",
         {{7, 0, 0x300 | J}, {7, 1, 0x100 | S}}, {{Record::jump, 7, 0}, {Record::stitch, 0, 1}}},
        {"records after the end are not looked at",
         {{1, 1, S}, {1, 1, E}, {50, 50, C}, {9, 9, emb::STOP}}, {{Record::stitch, 1, 1}, {Record::end}}},
        {"no end record when the list has none", {{1, 1, S}, {1, 1, T}}, {{Record::stitch, 1, 1}}},
    };
    // Each case starts from an empty stream, so the whole output must equal the encoded records.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emb::Bytes out;
        pec_exact(pattern(c.in), out);
        EXPECT_EQ(out, encode(c.out));
    }
}

// A trim or colour change may not move the needle: a trim 0.6 off the last point rounds to a
// nonzero step and is refused, while the 0.4 trim in the previous table is accepted. STOP, sequin
// mode and unknown command values are refused outright.
TEST(PecExact, RefusesWhatTheBlockCannotCarry) {
    struct Case {
        const char* name;
        std::vector<emb::Stitch> in;
        const char* message;
        std::vector<Record> written_before;  // records appended before the refusal stay
    } cases[] = {
        {"moving colour change", {{10, 0, S}, {11, 0, C}}, "Moving color change is unsupported",
         {{Record::stitch, 10, 0}}},
        {"colour change half a unit off rounds to one", {{10, 0, S}, {10, 1.5, C}},
         "Moving color change is unsupported", {{Record::stitch, 10, 0}}},
        {"moving trim", {{10, 0, S}, {10, 0.6, T}}, "Moving trim is unsupported", {{Record::stitch, 10, 0}}},
        {"stop", {{0, 0, emb::STOP}}, "Unsupported machine command", {}},
        {"sequin mode", {{0, 0, emb::SEQUIN_MODE}}, "Unsupported machine command", {}},
        {"unknown command", {{2, 2, S}, {2, 2, 0x42}}, "Unsupported machine command", {{Record::stitch, 2, 2}}},
        {"unknown command after a trim", {{2, 2, S}, {2, 2, T}, {2, 2, 0x42}}, "Unsupported machine command",
         {{Record::stitch, 2, 2}, {Record::trim_jump, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emb::Bytes out;
        try {
            pec_exact(pattern(c.in), out);
            // Returning normally is itself the failure; refusals are UserError, and their text is
            // compared exactly, not by prefix.
            ADD_FAILURE() << "accepted";
        } catch (const quiltarium::UserError& refusal) {
            EXPECT_STREQ(refusal.what(), c.message);
        }
        // Checked after the catch: the records appended before the refused one are expected to
        // still be in the stream.
        EXPECT_EQ(out, encode(c.written_before));
    }
}

TEST(PecExact, RecordBytesFollowThePecStitchEncoding) {
    // Byte values from the PEC format's record table.
    emb::Bytes out;
    // A jump, a stitch one unit further on each axis, two colour changes and the end, checked
    // against literal bytes instead of the emitters.
    pec_exact(pattern({{100, -100, J}, {101, -101, S}, {101, -101, C}, {101, -101, C}, {101, -101, E}}), out);
    const emb::Bytes expected = {0x90, 0x64, 0x9F, 0x9C, 0x01, 0x7F, 0xFE, 0xB0, 0x02, 0xFE, 0xB0, 0x01, 0xFF, 0x00};
    EXPECT_EQ(out, expected);
}

// The stream is appended to, not cleared: the two bytes already there stay ahead of the end
// record.
TEST(PecExact, AppendsToWhatTheStreamHolds) {
    emb::Bytes out = {0xAA, 0xBB};
    pec_exact(pattern({{0, 0, E}}), out);
    EXPECT_EQ(out, (emb::Bytes{0xAA, 0xBB, 0xFF, 0x00}));
}

}  // namespace
