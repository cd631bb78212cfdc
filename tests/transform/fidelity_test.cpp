// A rotated file must mean what the original meant to any reader and to the
// machine, not only to our own reader. One small fixture per way a file could
// change meaning while our read-back still matched: each rotation either
// succeeds with a read-back that matches and with the bytes that carry the
// meaning (codes, header lines, block length, thread fields, palette indices,
// table entries) equal to the input's, or is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/embroidery/test_support.hpp"
#include "transform/transform.hpp"

namespace {

namespace emb = quiltarium::embroidery;
namespace json = boost::json;
namespace rot = quiltarium::rotation_service048;
using emb::Bytes;
using emb::testing::hex;
using emb::testing::to_hex;
using emb::testing::PesThreadEntry;

const std::string COLOUR_REFUSAL =
    "This file cannot be transformed without changing its thread colors. Original retained.";

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

// The code of every EXP or JEF record from `start`: 0x80 xx commands as xx, stitches as -1.
std::vector<int> escape_codes(const Bytes& b, std::size_t start) {
    std::vector<int> codes;
    for (std::size_t pos = start; pos + 2 <= b.size();) {
        if (b[pos] == 0x80) {
            codes.push_back(b[pos + 1]);
            pos += b[pos + 1] == 0x10 ? 2 : 4;
        } else {
            codes.push_back(-1);
            pos += 2;
        }
    }
    return codes;
}

Bytes records_of(const Bytes& b, std::size_t start) { return Bytes(b.begin() + static_cast<long>(start), b.end()); }

// Where the PEC section starts: after #PEC0001, or at the offset a PES file gives.
std::size_t pec_start(const Bytes& b) { return b.at(1) == 'P' && b.at(2) == 'E' && b.at(3) == 'C' ? 8 : u32_at(b, 8); }
std::uint32_t pec_block_length(const Bytes& b) {
    std::size_t p = pec_start(b);
    return b.at(p + 514) | b.at(p + 515) << 8 | b.at(p + 516) << 16;
}
Bytes pec_colour_list(const Bytes& b) {
    std::size_t p = pec_start(b);
    std::size_t n = b.at(p + 48) == 0xFF ? 0 : b.at(p + 48) + 1u;
    return Bytes(b.begin() + static_cast<long>(p + 49), b.begin() + static_cast<long>(p + 49 + n));
}
// The PES addendum's copy of the colour list (128 bytes before the images and RGB).
Bytes pes_addendum_list(const Bytes& b, std::size_t entries) {
    std::size_t at = b.size() - 2 - entries * 3 - entries * 144 - 128;
    return Bytes(b.begin() + static_cast<long>(at + 1), b.begin() + static_cast<long>(at + 1 + entries));
}

std::string dst_header(const Bytes& b) { return std::string(b.begin(), b.begin() + 512); }

bool contains_in_order(const Bytes& haystack, const std::vector<Bytes>& needles) {
    auto from = haystack.begin();
    for (const Bytes& needle : needles) {
        auto found = std::search(from, haystack.end(), needle.begin(), needle.end());
        if (found == haystack.end()) return false;
        from = found + static_cast<long>(needle.size());
    }
    return true;
}

emb::Stitch mapped(const emb::Stitch& s, int turns, bool mirror) {
    double x = s.x, y = s.y;
    for (int i = 0; i < turns; ++i) {
        double t = -y;
        y = x;
        x = t;
    }
    if (mirror) x = -x;
    return {x, y, s.command};
}

struct Fixture {
    const char* name;
    const char* format;
    Bytes input;
    int turns;
    bool mirror;
    std::string refusal;  // empty: the rotation must succeed
    std::function<void(const Bytes& input, const Bytes& output)> same_meaning;
};

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
    b.at(at) = value;
    return b;
}

// Four colour blocks of one stitch each, in PEC records.
constexpr const char* FOUR_BLOCKS = "90 0A 90 05 05 03 FE B0 02 01 01 FE B0 01 01 01 FE B0 02 02 01 FF 00";

std::vector<Fixture> fixtures() {
    const PesThreadEntry red{"800", 0xED171F, "5", "EMBROIDERY"};
    const PesThreadEntry white{"001", 0xF0F0F0, "29", "EMBROIDERY"};
    const PesThreadEntry rose{"086", 0xF64A8A, "25", "EMBROIDERY"};
    const PesThreadEntry red_a{"800", 0xED171F, "5", "EMBROIDERY", "chart A"};
    const PesThreadEntry red_b{"800", 0xED171F, "5", "EMBROIDERY", "chart B"};

    std::vector<Fixture> all;

    // 80 02 is a jump to us and a stitch to some readers: it stays 80 02.
    all.push_back({"exp 80 02 kept as stored", "exp", hex("80 02 05 03 01 02 80 04 0A 00 80 01 00 00 03 04"), 2,
                   false, "", [](const Bytes& in, const Bytes& out) {
                       EXPECT_EQ(escape_codes(out, 0), escape_codes(in, 0));
                       EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 4)), "80 02 FB FD");
                   }});

    // TC: lines of every shape stay as stored, whether or not we read a colour
    // from them.
    const std::string tc_lines =
        "TC: #FF0000 , Red, 100\rTC:00FF00,Green,200\rTC:#ABC,Short,1\rTC:#11223344,Alpha,2\r";
    all.push_back({"dst TC lines of other shapes", "dst",
                   emb::testing::dst_file("01 00 03 00 00 C3 02 00 03 00 00 C3 00 01 03 00 00 F3", tc_lines), 1,
                   false, "", [tc_lines](const Bytes& in, const Bytes& out) {
                       EXPECT_NE(dst_header(out).find(tc_lines), std::string::npos) << dst_header(out);
                       EXPECT_EQ(rot::colours(emb::read("dst", out)),
                                 (std::vector<std::uint32_t>{0xFF0000, 0x00FF00}));
                   }});

    // Thread colour lines after the header's end-of-text byte: readers that stop at
    // the byte see one colour, readers that read all 512 bytes see two.
    all.push_back({"dst TC lines after 0x1A", "dst",
                   emb::testing::dst_file("01 00 03 00 00 C3 02 00 03 00 00 C3 00 01 03 00 00 F3",
                                          std::string("TC:#FF0000,Red,1\r\x1A") + "TC:#00FF00,Green,2\r"),
                   1, false, COLOUR_REFUSAL, {}});

    // The last thread colour line runs into 0x1A without its CR: readers that take
    // only ended lines see one colour, we see two. Written back with a CR, it would
    // give those readers a colour they never saw.
    all.push_back({"dst last TC line cut by 0x1A", "dst",
                   emb::testing::dst_file("01 00 03 00 00 C3 02 00 03 00 00 C3 00 01 03 00 00 F3",
                                          "TC:#FF0000,Red,1\rTC:#00FF00,Green,2"),
                   1, false, COLOUR_REFUSAL, {}});
    // Ended by its CR just before 0x1A, the same line has one reading: carried over.
    all.push_back({"dst last TC line ended before 0x1A", "dst",
                   emb::testing::dst_file("01 00 03 00 00 C3 02 00 03 00 00 C3 00 01 03 00 00 F3",
                                          "TC:#FF0000,Red,1\rTC:#00FF00,Green,2\r"),
                   1, false, "", [](const Bytes& in, const Bytes& out) {
                       EXPECT_NE(dst_header(out).find("TC:#FF0000,Red,1\rTC:#00FF00,Green,2\r\x1A"),
                                 std::string::npos)
                           << dst_header(out);
                   }});

    // FF where 01E0 belongs, in a block long enough to hold records: not blank.
    all.push_back({"pec FF at P+524 with a stitch block", "pec",
                   with_byte(emb::testing::pec_file({20}, "90 0A 90 05 05 03 01 01 FF 00"), 8 + 524, 0xFF), 2,
                   false, "", [](const Bytes& in, const Bytes& out) {
                       EXPECT_EQ(emb::read("pec", in).stitches.size(), 4u);
                       EXPECT_EQ(pec_block_length(out), pec_block_length(in));
                       EXPECT_NE(out.at(8 + 524), 0xFF);
                   }});

    // Bound by colour, index 25 (Deep Rose) takes the rose thread and 5 (Red) the
    // red one; bound in order, 25 takes the first thread, red: two readings, two
    // colours per block.
    all.push_back({"pes fewer threads than blocks, bindings differ", "pes",
                   emb::testing::pes_file("0060", {red, rose}, {25, 5, 25}, "05 03 FE B0 02 01 01 FE B0 01 02 02 FF 00"),
                   1, false, COLOUR_REFUSAL, {}});
    all.push_back({"pes fewer threads than blocks, bindings agree", "pes",
                   emb::testing::pes_file("0060", {rose, red}, {25, 5, 25}, "05 03 FE B0 02 01 01 FE B0 01 02 02 FF 00"),
                   1, false, "", [=](const Bytes& in, const Bytes& out) {
                       EXPECT_EQ(pec_colour_list(out), pec_colour_list(in));
                       EXPECT_TRUE(contains_in_order(out, {emb::testing::pes_thread_object(rose),
                                                           emb::testing::pes_thread_object(red),
                                                           emb::testing::pes_thread_object(rose)}));
                   }});

    // Threads that differ only in the chart stay two threads.
    all.push_back({"pes thread chart carried over", "pes",
                   emb::testing::pes_file("0060", {red_a, red_b}, {5, 5}, "05 03 FE B0 02 01 01 FF 00"), 3, true, "",
                   [=](const Bytes& in, const Bytes& out) {
                       EXPECT_TRUE(contains_in_order(
                           out, {emb::testing::pes_thread_object(red_a), emb::testing::pes_thread_object(red_b)}));
                   }});

    // Signed to us, unsigned to others: not a colour at all.
    all.push_back({"jef negative palette index", "jef", emb::testing::jef_file({-3}, "01 01 80 10"), 1, false,
                   "negative", {}});

    // An unused 0 entry stays in the table.
    all.push_back({"jef unused 0 entry kept", "jef",
                   emb::testing::jef_file({12, 7, 0}, "01 01 80 01 00 00 02 02 80 10"), 1, false, "",
                   [](const Bytes& in, const Bytes& out) {
                       ASSERT_EQ(u32_at(out, 0x18), 3u);
                       for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(u32_at(out, 0x74 + 4 * i), u32_at(in, 0x74 + 4 * i));
                   }});

    // Palette indices stay as read: 0 too, and indices that are not the nearest
    // palette colour of the thread.
    all.push_back({"pec palette indices kept", "pec", emb::testing::pec_file({0, 59, 55, 25}, FOUR_BLOCKS), 1,
                   false, "", [](const Bytes& in, const Bytes& out) {
                       EXPECT_EQ(pec_colour_list(out), pec_colour_list(in));
                   }});
    const PesThreadEntry t1{"1", 0x123456, "one", "B"}, t2{"2", 0x654321, "two", "B"}, t3{"3", 0xABCDEF, "three", "B"};
    all.push_back({"pes palette indices kept", "pes",
                   emb::testing::pes_file("0060", {t1, t2, t3}, {59, 55, 25},
                                          "90 0A 90 05 05 03 FE B0 02 01 01 FE B0 01 01 01 FF 00"),
                   2, false, "", [](const Bytes& in, const Bytes& out) {
                       EXPECT_EQ(pec_colour_list(out), pec_colour_list(in));
                       EXPECT_EQ(pes_addendum_list(out, 3), pec_colour_list(in));
                   }});

    // Versions 8 to 10 have readable thread lists; 11 has none we know.
    for (const char* version : {"0080", "0090", "0100"}) {
        all.push_back({version, "pes", emb::testing::pes_file(version, {red_a, white}, {5, 29}, "05 03 FE B0 02 01 01 FF 00"),
                       1, false, "", [=](const Bytes& in, const Bytes& out) {
                           EXPECT_TRUE(contains_in_order(
                               out, {emb::testing::pes_thread_object(red_a), emb::testing::pes_thread_object(white)}));
                           EXPECT_EQ(pec_colour_list(out), pec_colour_list(in));
                       }});
    }
    all.push_back({"pes version 11", "pes", emb::testing::pes_file("0110", {}, {5, 29}, "05 03 FE B0 02 01 01 FF 00"), 1,
                   false, COLOUR_REFUSAL, {}});

    // -128 fits the y byte: only 0x80 in the x byte is the escape.
    all.push_back({"exp y -128", "exp", hex("05 80 80 04 06 80 01 01"), 0, true, "",
                   [](const Bytes& in, const Bytes& out) { EXPECT_EQ(to_hex(out), "FB 80 80 04 FA 80 FF 01"); }});
    all.push_back({"jef y -128", "jef", emb::testing::jef_file({12}, "05 80 80 02 06 80 01 01 80 10"), 0, true, "",
                   [](const Bytes& in, const Bytes& out) {
                       EXPECT_EQ(to_hex(records_of(out, u32_at(out, 0))), "FB 80 80 02 FA 80 FF 01 80 10");
                   }});
    return all;
}

TEST(Fidelity, RotationsKeepWhatTheBytesMean) {
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const bool skip = std::string(f.format) == "pec" || std::string(f.format) == "pes";
        Bytes out;
        std::string refusal;
        try {
            out = rot::rotate(f.input, f.format, f.turns, f.mirror);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        if (!f.refusal.empty()) {
            EXPECT_NE(refusal.find(f.refusal), std::string::npos) << refusal;
            continue;
        }
        ASSERT_EQ(refusal, "");
        // Our own read-back: the input's commands turned, the input's colours.
        emb::Pattern expected = emb::read(f.format, f.input);
        for (emb::Stitch& s : expected.stitches) s = mapped(s, f.turns, f.mirror);
        const emb::Pattern back = emb::read(f.format, out);
        EXPECT_EQ(rot::commands(back, skip), rot::commands(expected, skip));
        EXPECT_EQ(rot::colours(back), rot::colours(emb::read(f.format, f.input)));
        // The bytes that carry the meaning for any reader.
        f.same_meaning(f.input, out);
    }
}

TEST(Fidelity, ABlankPecBlockIsStillBlank) {
    // 00 00 | 0D 00 00 | 31 FF F0 | E8 03 | E8 03 | FF: the PE-Design blank form.
    Bytes pec = emb::testing::pec_file({}, "");
    pec.resize(8 + 512);
    for (std::uint8_t b : hex("00 00 0D 00 00 31 FF F0 E8 03 E8 03 FF")) pec.push_back(b);
    pec.insert(pec.end(), 228, 0x00);
    const emb::Pattern p = emb::read("pec", pec);
    ASSERT_EQ(p.stitches.size(), 1u);
    EXPECT_EQ(p.stitches[0].command, emb::END);
}

}  // namespace
