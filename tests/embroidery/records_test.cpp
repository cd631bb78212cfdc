// Record encodings of every format, byte by byte: hand-made fixtures for the
// largest and smallest displacement of each record form, every command code and
// the header fields the writers fill in.
#include <gtest/gtest.h>

#include <cstring>

#include "embroidery/detail.hpp"
#include "tests/embroidery/test_support.hpp"

namespace quiltarium::embroidery {
namespace {

using testing::hex;
using testing::to_hex;

// Checks the DST, EXP, JEF, PEC and PES record and header encodings against hand-made byte
// fixtures. Reader tests build a file around record hex with the testing helpers, run read(format,
// bytes) and compare the stitch list, threads or metadata; writer tests run write and inspect
// bytes at fixed offsets, often reading what they wrote back again. first_records renders n bytes
// from offset at as hex text, clipping n at the end of the file so a short output makes the
// comparison fail rather than read out of bounds; at must not exceed the file size.
std::string first_records(const Bytes& file, std::size_t at, std::size_t n) {
    return to_hex(std::span(file).subspan(at, std::min(n, file.size() - at)));
}

// ---- DST ----------------------------------------------------------------------

struct RecordCase {
    const char* bytes;  // one record as the file stores it
    Stitch stitch;      // what it reads as (y downward)
};

// Each record is followed by the end record 00 00 F3, so the reader must yield exactly the stitch
// and an END, and the writer, given that two-stitch pattern, must reproduce the same six bytes
// after its 512-byte header.
TEST(DstRecords, ReadAndWriteEachRecordForm) {
    // Balanced-ternary vectors; y in the file points up, so the model's y is negated.
    const RecordCase cases[] = {
        {"00 00 03", {0, 0, STITCH}},
        {"01 00 03", {1, 0, STITCH}},
        {"80 00 03", {0, -1, STITCH}},
        {"A8 12 23", {-12, -64, STITCH}},
        {"55 55 23", {40, -41, STITCH}},  // the threshold edges 40 and 41
        {"A5 A5 27", {121, -121, STITCH}},
        {"5A 5A 1B", {-121, 121, STITCH}},
        {"A5 A5 A7", {121, -121, JUMP}},
        {"5A 5A 9B", {-121, 121, JUMP}},
        {"00 00 C3", {0, 0, COLOR_CHANGE}},
        {"01 00 C3", {1, 0, COLOR_CHANGE}},  // a colour change may move the needle
        {"00 00 43", {0, 0, SEQUIN_MODE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The records are given as hex text; dst_file builds a file around them.
        Pattern p = read("dst", testing::dst_file(std::string(c.bytes) + " 00 00 F3"));
        ASSERT_EQ(p.stitches.size(), 2u);
        EXPECT_EQ(p.stitches[0], c.stitch);
        // The END stitch carries the position reached by the record before it.
        EXPECT_EQ(p.stitches[1], (Stitch{c.stitch.x, c.stitch.y, END}));

        Bytes out;
        write("dst", Pattern{{c.stitch, {c.stitch.x, c.stitch.y, END}}, {}, {}}, out);
        // A 512-byte header plus two 3-byte records; any other size means the writer added or
        // dropped a record.
        ASSERT_EQ(out.size(), 512u + 6);
        EXPECT_EQ(first_records(out, 512, 6), to_hex(hex(std::string(c.bytes) + " 00 00 F3")));
    }
}

// Each case closes with a single END at the last position: bytes after an end record are not read,
// displacement bits on the end record are ignored, a partial record is dropped, and a file with no
// end record or no records at all still gets one. The sequin case shows 43 toggling sequin mode:
// while it is on, a jump reads as SEQUIN_EJECT, and after the second 43 the next jump is a JUMP
// again.
TEST(DstRecords, EndCodesAndStrayBytes) {
    struct {
        const char* name;
        const char* records;
        std::vector<Stitch> expected;
    } cases[] = {
        {"end with displacement bits", "01 00 03 A5 A5 F3 01 00 03", {{1, 0, STITCH}, {1, 0, END}}},
        {"end with x81 bits (F7)", "01 00 03 00 00 F7", {{1, 0, STITCH}, {1, 0, END}}},
        {"0x1A after the end", "01 00 03 00 00 F3 1A", {{1, 0, STITCH}, {1, 0, END}}},
        {"truncated last record", "01 00 03 01 00", {{1, 0, STITCH}, {1, 0, END}}},
        {"no end record", "01 00 03 01 00 03", {{1, 0, STITCH}, {2, 0, STITCH}, {2, 0, END}}},
        {"no records", "", {{0, 0, END}}},
        {"sequin mode turns jumps into ejects",
         "00 00 43 01 00 83 00 00 43 01 00 83 00 00 F3",
         {{0, 0, SEQUIN_MODE}, {1, 0, SEQUIN_EJECT}, {1, 0, SEQUIN_MODE}, {2, 0, JUMP}, {2, 0, END}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read("dst", testing::dst_file(c.records)).stitches, c.expected);
    }
}

// Header text in several spellings must give the same label and leave the stitches alone.
TEST(DstHeader, ReadsVariantsOfTheHeaderText) {
    const char* records = "01 00 03 00 00 F3";
    struct {
        const char* name;
        std::string header;
        std::string label;
    } cases[] = {
        {"spaces", "LA:Rose            \rST:      2\rCO:  0\r+X:    1\r", "Rose"},
        {"zero padded", "LA:Rose            \rST:0000002\rCO:000\r+X:00001\r", "Rose"},
        {"line feeds", "LA:Rose\nST:2\n", "Rose"},
        {"windows-1251 label", "LA:\xD0\xEE\xE7\xE0           \r", "\xD0\xEE\xE7\xE0"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header text ends in 0x1A and is padded with spaces to the 512 bytes after which the
        // records start.
        std::string header = c.header + '\x1A';
        header.resize(512, ' ');
        Bytes file(header.begin(), header.end());
        Bytes r = hex(records);
        file.insert(file.end(), r.begin(), r.end());
        Pattern p = read("dst", file);
        // Trailing spaces are dropped whether lines end in \r or \n, and the windows-1251 bytes
        // come through unchanged.
        EXPECT_EQ(p.metadata["name"], c.label);
        // The ST, CO and +X values differ between cases, yet the stitches are the same, as they
        // come from the records.
        EXPECT_EQ(p.stitches, (std::vector<Stitch>{{1, 0, STITCH}, {1, 0, END}}));
    }
}

// TC lines hold #RRGGBB, then description and catalog number separated by commas; the hex digits
// may be lower case.
TEST(DstHeader, ThreadLinesAuthorAndCopyrightSurviveARoundTrip) {
    Bytes file = testing::dst_file("01 00 03 00 00 C3 01 00 03 00 00 F3",
                                   "AU:Ann Smith\rCP:(c) 2024\rTC:#FF0000,Bright Red,1147\rTC:#0a55a3,Blue, dark,2\r"
                                   "TC:#00FF00\r");
    Pattern p = read("dst", file);
    ASSERT_EQ(p.threads.size(), 3u);
    EXPECT_EQ(p.threads[0], (Thread{0xFF0000, "Bright Red", "1147", ""}));
    EXPECT_EQ(p.threads[1], (Thread{0x0A55A3, "Blue, dark", "2", ""}));  // the catalog follows the last comma
    // A TC line with only the colour gives empty description and catalog number.
    EXPECT_EQ(p.threads[2], (Thread{0x00FF00, "", "", ""}));
    EXPECT_EQ(p.metadata["author"], "Ann Smith");
    EXPECT_EQ(p.metadata["copyright"], "(c) 2024");

    Bytes out;
    // The writer must put the TC, AU and CP lines back so that a second read returns equal
    // threads, metadata and stitches.
    write("dst", p, out);
    Pattern back = read("dst", out);
    EXPECT_EQ(back.threads, p.threads);
    EXPECT_EQ(back.metadata, p.metadata);
    EXPECT_EQ(back.stitches, p.stitches);
}

TEST(DstHeader, WriterFillsTheFixedFields) {
    Pattern p = testing::make_pattern({{10, -20, STITCH}, {10, -20, COLOR_CHANGE}, {-5, 30, JUMP}, {-5, 30, END}});
    p.metadata["name"] = "A very long design name";
    Bytes out;
    write("dst", p, out);
    // Four records of 3 bytes: stitch, colour change, jump and end.
    ASSERT_EQ(out.size(), 512u + 4 * 3);
    std::string header(out.begin(), out.begin() + 512);
    // ST counts all four records including the end and CO the one colour change; the extents are
    // magnitudes (x from -5 to 10, model y from -20 to 30); AX/AY give the final position (-5, and
    // 30 negated to -30); the text closes with 0x1A.
    EXPECT_EQ(header.substr(0, 125),
              "LA:A very long desi\r"  // the label field holds 16 characters
              "ST:      4\rCO:  1\r"
              "+X:   10\r-X:    5\r+Y:   20\r-Y:   30\r"  // +Y is north: the model's y is negated
              "AX:-    5\rAY:-   30\r"
              "MX:+    0\rMY:+    0\rPD:******\r\x1A");
    // The rest of the 512-byte header is spaces.
    EXPECT_EQ(header.find_first_not_of(' ', 125), std::string::npos);
}

// ---- EXP ----------------------------------------------------------------------

TEST(ExpRecords, ReadAndWriteEachRecordForm) {
    // A stitch is two signed bytes, x then y with y negated, so 81 is -127 and reads as y 127;
    // commands are 80, a code byte (04 jump, 01 colour change, 80 trim) and two displacement
    // bytes.
    const RecordCase cases[] = {
        {"00 00", {0, 0, STITCH}},
        {"7F 81", {127, 127, STITCH}},
        {"81 7F", {-127, -127, STITCH}},
        {"80 04 7F 81", {127, 127, JUMP}},
        {"80 04 81 7F", {-127, -127, JUMP}},
        {"80 01 00 00", {0, 0, COLOR_CHANGE}},
        {"80 01 02 FE", {2, 2, COLOR_CHANGE}},  // kept as stored: the change moves the needle
        {"80 80 07 00", {0, 0, TRIM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Pattern p = read("exp", hex(c.bytes));
        ASSERT_EQ(p.stitches.size(), 2u);
        EXPECT_EQ(p.stitches[0], c.stitch);
        // Only the END's command is checked here.
        EXPECT_EQ(p.stitches[1].command, END);

        Bytes out;
        write("exp", Pattern{{c.stitch, {c.stitch.x, c.stitch.y, END}}, {}, {}}, out);
        // The END adds no bytes: the writer's output must be the record alone.
        EXPECT_EQ(to_hex(out), to_hex(hex(c.bytes)));
    }
}

// Forms the reader accepts but the writer does not produce: 80 02 reads as a jump marked
// ALTERNATE_CODE, a dangling byte or a command missing its displacement is dropped, and y byte
// 0x80, which is -128, reads as 128 after negation.
TEST(ExpRecords, ReadOnlyForms) {
    struct {
        const char* name;
        const char* bytes;
        std::vector<Stitch> expected;
    } cases[] = {
        {"80 02 is an old jump lead-in", "80 02 03 FC", {{3, 4, JUMP | ALTERNATE_CODE}, {3, 4, END}}},
        {"odd trailing byte", "01 01 1A", {{1, -1, STITCH}, {1, -1, END}}},
        {"command cut off by the end", "01 01 80 04 05", {{1, -1, STITCH}, {1, -1, END}}},
        {"empty file", "", {{0, 0, END}}},
        {"y byte 0x80 in a stitch", "01 80", {{1, 128, STITCH}, {1, 128, END}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read("exp", hex(c.bytes)).stitches, c.expected);
    }
}

// ---- JEF ----------------------------------------------------------------------

TEST(JefRecords, ReadAndWriteEachRecordForm) {
    // JEF stitch bytes use the same signed, y-negated form as EXP; a jump is led in by 80 02 and
    // 80 10 ends the records.
    const RecordCase cases[] = {
        {"00 00", {0, 0, STITCH}},
        {"7F 81", {127, 127, STITCH}},
        {"81 7F", {-127, -127, STITCH}},
        {"80 02 7F 81", {127, 127, JUMP}},
        {"80 02 81 7F", {-127, -127, JUMP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // jef_file takes the colour table (here one entry) and the record hex.
        Pattern p = read("jef", testing::jef_file({1}, std::string(c.bytes) + " 80 10"));
        ASSERT_EQ(p.stitches.size(), 2u);
        EXPECT_EQ(p.stitches[0], c.stitch);
        EXPECT_EQ(p.stitches[1], (Stitch{c.stitch.x, c.stitch.y, END}));

        Bytes out;
        // One black thread gives the writer a one-entry colour table.
        write("jef", Pattern{{c.stitch, {c.stitch.x, c.stitch.y, END}}, {{0x000000, "", "", ""}}, {}}, out);
        // 0x74 bytes of header, 8 bytes for the one thread, the record and the 2-byte end.
        ASSERT_EQ(out.size(), 0x74u + 8 + hex(c.bytes).size() + 2);
        // Records therefore start at 0x74 + 8 = 0x7C.
        EXPECT_EQ(first_records(out, 0x7C, 16), to_hex(hex(std::string(c.bytes) + " 80 10")));
    }
}

TEST(JefRecords, ColourChangesStopsAndTheTable) {
    // Table entry 0 marks a stop: the thread stays and no thread is listed for it.
    Bytes file = testing::jef_file({12, 0, 10}, "01 00 80 01 00 00 01 00 80 01 00 00 01 00 80 10 01 00");
    Pattern p = read("jef", file);
    EXPECT_EQ(p.stitches, (std::vector<Stitch>{{1, 0, STITCH},
                                               {1, 0, STOP},
                                               {2, 0, STITCH},
                                               {2, 0, COLOR_CHANGE},
                                               {3, 0, STITCH},
                                               {3, 0, END}}));  // bytes after 80 10 are not read
    // Three table entries give two threads because the 0 entry adds none.
    EXPECT_EQ(testing::colors(p), (std::vector<std::uint32_t>{0x0B2F84, 0xFF0000}));  // Blue, Red
    EXPECT_EQ(p.threads[0].description, "Blue");
    EXPECT_EQ(p.threads[0].catalog_number, "207");

    Bytes out;
    write("jef", p, out);
    // STOP must survive the write as a table entry of 0 rather than as a new colour.
    EXPECT_EQ(read("jef", out).stitches, p.stitches);
    // The table written back: 12, 0, 10.
    std::int32_t table[3];
    // The table starts at 0x74 with one 4-byte entry per colour change point.
    std::memcpy(table, out.data() + 0x74, sizeof table);
    EXPECT_EQ(table[0], 12);
    EXPECT_EQ(table[1], 0);
    EXPECT_EQ(table[2], 10);
}

// The last argument of jef_file inserts extra bytes before the records; the reader must follow the
// stitch offset in the header instead of assuming the records follow the table.
TEST(JefRecords, ExtraDataBeforeTheStitchOffsetIsSkipped) {
    Pattern plain = read("jef", testing::jef_file({2}, "05 FB 80 10"));
    Pattern jef_plus = read("jef", testing::jef_file({2}, "05 FB 80 10", 40));
    EXPECT_EQ(jef_plus.stitches, plain.stitches);
    // 05 FB reads as (5, 5): FB is -5 and y is negated.
    EXPECT_EQ(plain.stitches, (std::vector<Stitch>{{5, 5, STITCH}, {5, 5, END}}));
    EXPECT_EQ(plain.metadata["date"], "20240102030405");
}

TEST(JefHeader, WriterFillsOffsetCountsExtentsAndHoop) {
    Pattern p = testing::make_pattern(
        {{100, -50, STITCH}, {100, -50, COLOR_CHANGE}, {-20, 70, JUMP}, {-20, 70, STITCH}, {-20, 70, END}},
        {0xFF0000, 0x0000FF});
    p.metadata["date"] = "20231224183000";
    Bytes out;
    write("jef", p, out);
    // Reads the 4-byte field at byte offset at.
    auto u32 = [&](std::size_t at) {
        std::int32_t v;
        std::memcpy(&v, out.data() + at, 4);
        return v;
    };
    // The offset is 0x74 plus 8 bytes per thread, here 0x84.
    EXPECT_EQ(u32(0x00), 0x74 + 8 * 2);  // stitch offset
    EXPECT_EQ(u32(0x04), 0x14);
    EXPECT_EQ(std::string(out.begin() + 8, out.begin() + 22), "20231224183000");
    EXPECT_EQ(u32(0x18), 2);                // colour blocks
    EXPECT_EQ(u32(0x1C), 1 + 2 + 2 + 1 + 1);  // stitch, colour change, jump, stitch, end in 2-byte units
    EXPECT_EQ(u32(0x20), 1);                // 120 x 120 units: the 50 x 50 mm hoop
    // Extents from the origin: left 20, top (north) 50, right 100, bottom 70.
    EXPECT_EQ(u32(0x24), 20);
    EXPECT_EQ(u32(0x28), 50);
    EXPECT_EQ(u32(0x2C), 100);
    EXPECT_EQ(u32(0x30), 70);
    // Margins in the 110 x 110 mm hoop: 550 - 60, 550 - 60; in the 50 x 50 mm hoop 250 - 60.
    EXPECT_EQ(u32(0x34), 490);
    EXPECT_EQ(u32(0x38), 490);
    EXPECT_EQ(u32(0x44), 190);
    EXPECT_EQ(u32(0x74), 10);  // Red
    EXPECT_EQ(u32(0x78), 12);  // nearest to pure blue: Blue
    EXPECT_EQ(u32(0x7C), 0x0D);
    EXPECT_EQ(u32(0x80), 0x0D);
}

// ---- PEC ----------------------------------------------------------------------

TEST(PecRecords, EmittersWriteOneRecordEach) {
    // Short stitches take one byte per axis, a 7-bit signed value covering -63..62; anything else
    // takes two bytes per axis holding a 12-bit signed value with 0x80 set, plus 0x10 for a jump
    // or 0x20 for a trim-jump. Example: 2047 is 0x7FF, written 87 FF, and -2048 is 0x800, written
    // 88 00.
    struct {
        const char* name;
        void (*emit)(Bytes&, int, int);
        int dx, dy;
        const char* bytes;
    } cases[] = {
        {"stitch short", pec::emit_stitch, 1, -1, "01 7F"},
        {"stitch short edges", pec::emit_stitch, 62, -63, "3E 41"},
        {"stitch 63 goes long", pec::emit_stitch, 63, 0, "80 3F 00"},
        {"stitch -64 goes long", pec::emit_stitch, -64, 0, "8F C0 00"},
        {"stitch -63 stays short", pec::emit_stitch, -63, 0, "41 00"},
        {"stitch long extremes", pec::emit_stitch, 2047, -2048, "87 FF 88 00"},
        {"jump", pec::emit_jump, 100, -100, "90 64 9F 9C"},
        {"jump zero", pec::emit_jump, 0, 0, "90 00 90 00"},
        {"jump extremes", pec::emit_jump, -2048, 2047, "98 00 97 FF"},
        // Masked before the flags: -2 must not become FF FE (the end code).
        {"jump -2", pec::emit_jump, -2, -2, "9F FE 9F FE"},
        {"trim-jump", pec::emit_trim_jump, -1, 0, "AF FF A0 00"},
        {"trim-jump -2048", pec::emit_trim_jump, -2048, -2, "A8 00 AF FE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0x55 byte in front checks that emitters append rather than overwrite; subspan(1)
        // skips it.
        Bytes out{0x55};
        c.emit(out, c.dx, c.dy);
        EXPECT_EQ(to_hex(std::span(out).subspan(1)), to_hex(hex(c.bytes)));
        // The first byte must never be FF or FE, which the reader takes as the end and the colour
        // change.
        EXPECT_NE(out[1], 0xFF);
        EXPECT_NE(out[1], 0xFE);
    }
}

TEST(PecRecords, EmittersRefuseWhatOneRecordCannotHold) {
    Bytes out;
    // Values outside -2048..2047 throw FormatError.
    EXPECT_THROW(pec::emit_stitch(out, 2048, 0), FormatError);
    EXPECT_THROW(pec::emit_jump(out, 0, -2049), FormatError);
    EXPECT_THROW(pec::emit_trim_jump(out, 5000, 5000), FormatError);
    // A refused record leaves no partial bytes behind.
    EXPECT_TRUE(out.empty());
}

TEST(PecRecords, ReaderDecodesEachForm) {
    struct {
        const char* name;
        const char* records;
        std::vector<Stitch> expected;
    } cases[] = {
        {"short pair, 0x40 is -64", "3F 40 FF", {{63, -64, STITCH}, {63, -64, END}}},
        {"first record a short stitch", "01 02 03 04 FF", {{1, 2, STITCH}, {4, 6, STITCH}, {4, 6, END}}},
        {"long form without flags is a stitch", "80 05 01 FF", {{5, 1, STITCH}, {5, 1, END}}},
        {"mixed short and long", "05 8F FF FF", {{5, -1, STITCH}, {5, -1, END}}},
        {"jump flag on y only", "05 90 03 FF", {{5, 3, JUMP}, {5, 3, END}}},
        {"both flags: jump wins", "B0 05 B0 03 FF", {{5, 3, JUMP}, {5, 3, END}}},
        {"trim flag: trim, then the move", "A0 05 A0 03 FF", {{0, 0, TRIM}, {5, 3, JUMP}, {5, 3, END}}},
        {"12-bit sign", "87 FF 88 00 FF", {{2047, -2048, STITCH}, {2047, -2048, END}}},
        {"colour changes", "01 01 FE B0 02 01 01 FE B0 01 FF",
         {{1, 1, STITCH}, {1, 1, COLOR_CHANGE}, {2, 2, STITCH}, {2, 2, COLOR_CHANGE}, {2, 2, END}}},
        {"end followed by a non-zero byte", "01 01 FF 05 05", {{1, 1, STITCH}, {1, 1, END}}},
        {"end written as FF 00", "01 01 FF 00", {{1, 1, STITCH}, {1, 1, END}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // pec_file takes the colour list (one index here) and the record hex.
        Pattern p = read("pec", testing::pec_file({20}, c.records));
        EXPECT_EQ(p.stitches, c.expected);
    }
}

TEST(PecRecords, OwnEncoderAlternatesTheColourChangeByte) {
    Pattern p = testing::make_pattern({{0, 0, COLOR_CHANGE},
                                       {1, 0, STITCH},
                                       {1, 0, COLOR_CHANGE},
                                       {1, 0, COLOR_CHANGE},
                                       {1, 0, TRIM},
                                       {30, 20, JUMP},
                                       {30, 20, TRIM},
                                       {30, 20, STITCH},
                                       {30, 20, END}});
    Bytes out;
    pec::encode_stitches(p, out);
    // Traced: the leading change gives FE B0 02; the stitch 01 00; the next changes FE B0 01 and
    // FE B0 02, the byte alternating; TRIM then JUMP to (30, 20) merge into one trim-jump of (29,
    // 20), A0 1D A0 14; the TRIM before a stitch in place becomes a zero trim-jump A0 00 A0 00,
    // then the stitch 00 00 and the end FF.
    EXPECT_EQ(to_hex(out), "FE B0 02 01 00 FE B0 01 FE B0 02 A0 1D A0 14 A0 00 A0 00 00 00 FF");
}

TEST(PecHeader, ColourListOfNoColoursAndTheBlankBlock) {
    // 0xFF as the colour count means no colours, not 256.
    Pattern none = read("pec", testing::pec_file({}, "01 01 FF"));
    EXPECT_TRUE(none.threads.empty());
    // A blank PE-Design block ends right after the height.
    Bytes blank = testing::pec_file({}, "");
    // Cuts the file to its 8-byte signature and 512-byte header, then appends a bare stitch block.
    blank.resize(8 + 512);
    for (std::uint8_t b : hex("00 00 0D 00 00 31 FF F0 E8 03 E8 03 FF")) blank.push_back(b);
    // Such a block reads as a design with only the END at the origin.
    EXPECT_EQ(read("pec", blank).stitches, (std::vector<Stitch>{{0, 0, END}}));
}

TEST(PecHeader, WriterLayout) {
    Pattern p = testing::make_pattern({{0, 0, JUMP}, {10, 5, STITCH}, {10, 5, COLOR_CHANGE}, {-20, -5, STITCH}, {-20, -5, END}},
                                      {0x000000, 0xED171F});
    p.metadata["name"] = "Rose";
    Bytes out;
    write("pec", p, out);
    // P is the length of "#PEC0001"; the PEC offsets below are counted from it.
    const std::size_t P = 8;
    EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "#PEC0001");
    EXPECT_EQ(std::string(out.begin() + P, out.begin() + P + 20), "LA:Rose            \r");
    EXPECT_EQ(out[P + 34], 6);
    EXPECT_EQ(out[P + 35], 38);
    // The count byte holds the number of colours minus one.
    EXPECT_EQ(out[P + 48], 1);   // two colours
    EXPECT_EQ(out[P + 49], 20);  // Black
    EXPECT_EQ(out[P + 50], 5);   // Red
    EXPECT_EQ(out[P + 51], 0x20);
    // Stitch block: length, 31 FF F0, width 30, height 10, 01E0, 01B0.
    std::string records = "90 00 90 00 0A 05 FE B0 02 62 76 FF";
    // The block length counts its 16-byte header plus the records.
    std::size_t length = 16 + hex(records).size();
    EXPECT_EQ(first_records(out, P + 512, 16),
              to_hex(hex("00 00 " + to_hex(Bytes{static_cast<std::uint8_t>(length), 0, 0}) +
                         " 31 FF F0 1E 00 0A 00 E0 01 B0 01")));
    EXPECT_EQ(first_records(out, P + 528, hex(records).size()), records);
    // Three thumbnails of 228 bytes follow; the frame's top row is at bytes 6..11.
    ASSERT_EQ(out.size(), P + 512 + length + 3 * 228);
    EXPECT_EQ(first_records(out, P + 512 + length + 6, 6), "F0 FF FF FF FF 0F");
}

TEST(PecHeader, LongBlocksKeepA24BitLength) {
    Pattern p;
    // 40000 stitches alternating x 0 and 100, each move after the first too far for the short
    // form.
    for (int i = 0; i < 40000; ++i) p.stitches.push_back({static_cast<double>(i % 2 ? 100 : 0), 0, STITCH});
    p.stitches.push_back({100, 0, END});
    Bytes out;
    write("pec", p, out);
    // The length field is 24 bits little-endian at bytes 2..4 of the block.
    std::size_t length = out[8 + 514] | out[8 + 515] << 8 | out[8 + 516] << 16;
    EXPECT_GT(length, 65535u);
    // The first stitch at (0, 0) takes 2 bytes, the other 39999 moves of 100 take 3 each, and the
    // end 1.
    EXPECT_EQ(length, 16 + 2 + 39999 * 3 + 1);  // (0, 0) is short, (+-100, 0) long
    EXPECT_EQ(read("pec", out).stitches, p.stitches);
}

TEST(PecWriter, UsesTheGivenEncoderForTheStitchBlock) {
    Pattern p = testing::make_pattern({{3, 4, STITCH}, {3, 4, END}}, {0x000000});
    int calls = 0;
    // The encoder must be handed the very pattern passed to write.
    PecStitchEncoder encoder = [&](const Pattern& pattern, Bytes& out) {
        ++calls;
        EXPECT_EQ(&pattern, &p);
        pec::emit_jump(out, 0, 0);  // records of the encoder's own choosing
        pec::emit_stitch(out, 3, 4);
        // The encoder writes its own end code.
        out.insert(out.end(), {0xFF, 0x00});
    };
    for (const char* format : {"pec", "pes"}) {
        SCOPED_TRACE(format);
        Bytes out;
        write(format, p, out, {}, encoder);
        Pattern back = read(format, out);
        EXPECT_EQ(back.stitches, (std::vector<Stitch>{{0, 0, JUMP}, {3, 4, STITCH}, {3, 4, END}}));
        // The writer's own encoder is used again for the next write.
        Bytes own;
        write(format, p, own);
        // calls ends at 2, one per format, so the writes without an encoder did not use it.
        EXPECT_EQ(read(format, own).stitches, p.stitches);
    }
    EXPECT_EQ(calls, 2);
}

TEST(PecWriter, AddsTheEndCodeWhenTheEncoderWritesNone) {
    // The pattern has no END stitch; the file written must still read back with one at the last
    // position.
    Pattern p = testing::make_pattern({{3, 4, STITCH}}, {0x000000});
    Bytes out;
    write("pec", p, out);
    EXPECT_EQ(read("pec", out).stitches, (std::vector<Stitch>{{3, 4, STITCH}, {3, 4, END}}));
}

TEST(PecColours, DistinctThreadsGetDistinctIndices) {
    // Two threads nearest to the same palette entry (pure red is nearest Red, 5):
    // the second takes its next-nearest free entry; an exact palette colour keeps
    // its own entry even when it comes later.
    Pattern p = testing::make_pattern({{0, 0, STITCH}, {0, 0, COLOR_CHANGE}, {0, 0, COLOR_CHANGE}, {0, 0, COLOR_CHANGE},
                                       {0, 0, COLOR_CHANGE}, {0, 0, END}},
                                      {0xFF0000, 0xFE0000, 0xED171F, 0xFF0000, 0x000000});
    Bytes out;
    write("pec", p, out);
    // One palette index per thread at bytes 49..53 of the PEC header.
    std::vector<int> indices(out.begin() + 8 + 49, out.begin() + 8 + 54);
    EXPECT_EQ(indices[2], 5);           // exact: Red
    EXPECT_EQ(indices[4], 20);          // exact: Black
    EXPECT_EQ(indices[0], indices[3]);  // the same thread, the same entry
    EXPECT_NE(indices[0], indices[1]);
    EXPECT_NE(indices[0], 5);
    EXPECT_NE(indices[1], 5);
    // Every index stays within 1..61.
    for (int i : indices) {
        EXPECT_GE(i, 1);
        EXPECT_LE(i, 61);
    }
}

// nearest_index searches the entries from index first to last inclusive, skipping any marked in
// the optional excluded array.
TEST(PaletteMatching, NearestEntryWithTheLaterIndexOnATie) {
    const detail::PaletteEntry palette[] = {{0x000000, "", ""}, {0x000010, "a", ""}, {0x000030, "b", ""},
                                            {0x000020, "c", ""}};
    EXPECT_EQ(detail::nearest_index(palette, 0x000010, 1, 3), 1);  // exact
    EXPECT_EQ(detail::nearest_index(palette, 0x000018, 1, 3), 3);  // 0x10 and 0x20 equally near: the later
    EXPECT_EQ(detail::nearest_index(palette, 0x000028, 1, 3), 3);  // 0x30 (index 2) and 0x20 (index 3): the later
    bool excluded[4] = {false, false, false, true};
    // With index 3 excluded, 0x18 is 8 from index 1 and 0x18 from index 2, so index 1 wins.
    EXPECT_EQ(detail::nearest_index(palette, 0x000018, 1, 3, excluded), 1);
    // Every palette colour maps back to its own index.
    for (auto palette_of : {detail::jef_palette, detail::pec_palette}) {
        auto p = palette_of();
        int last = static_cast<int>(p.size()) - 1;
        for (int i = 1; i <= last; ++i) EXPECT_EQ(detail::nearest_index(p, p[i].rgb, 1, last), i);
    }
}

// ---- PES ----------------------------------------------------------------------

TEST(PesColours, ThreadListRules) {
    using T = testing::PesThreadEntry;
    const std::vector<T> black_rose = {{"900", 0x000000, "20", "EMB"}, {"086", 0xF64A8A, "25", "EMB"}};
    struct {
        const char* name;
        const char* version;
        std::vector<T> threads;
        std::vector<std::uint8_t> indices;
        std::vector<std::uint32_t> expected;
        bool from_palette;
    } cases[] = {
        {"version 1: PEC palette", "0001", {}, {20, 5}, {0x000000, 0xED171F}, true},
        {"version 4: PEC palette", "0040", {}, {25}, {0xF64A8A}, true},
        {"one thread per block", "0060", {{"1", 0x123456, "", ""}, {"2", 0x654321, "", ""}}, {20, 5},
         {0x123456, 0x654321}, false},
        {"more threads than blocks", "0050", {{"1", 0x123456, "", ""}, {"2", 0x654321, "", ""}}, {20},
         {0x123456, 0x654321}, false},
        // Each distinct thread once: index 25 is bound to the thread of its own
        // colour, not to the first in the list.
        {"tabled threads", "0060", black_rose, {25, 20, 25}, {0xF64A8A, 0x000000, 0xF64A8A}, false},
        {"tabled, list runs out", "0060", {{"1", 0x123456, "", ""}}, {25, 20, 25}, {0x123456, 0x000000, 0x123456}, true},
        {"version 7 reads like 6", "0070", {{"1", 0x123456, "", ""}}, {5}, {0x123456}, false},
        // Later versions keep their thread list elsewhere: the palette it is.
        {"version 10: its thread list", "0100", {{"1", 0x123456, "", ""}}, {5}, {0x123456}, false},
        {"version 11: PEC palette", "0110", {{"1", 0x123456, "", ""}}, {5}, {0xED171F}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string records;
        // One colour change per index after the first, so the file has as many blocks as indices.
        for (std::size_t i = 1; i < c.indices.size(); ++i) records += "01 01 FE B0 02 ";
        Pattern p = read("pes", testing::pes_file(c.version, c.threads, c.indices, records + "FF"));
        EXPECT_EQ(testing::colors(p), c.expected);
        // colors_from_palette is set only when at least one colour came from the PEC palette; in
        // "tabled, list runs out" index 20 has no thread of its own and takes palette black.
        EXPECT_EQ(p.metadata.count("colors_from_palette"), c.from_palette ? 1u : 0u);
    }
}

TEST(PesColours, UnreachableThreadListFallsBackToThePalette) {
    // Programmable-fill data of unknown layout precedes the thread list.
    Bytes file = testing::pes_file("0060", {{"1", 0x123456, "", ""}}, {5}, "01 01 FF", 1);
    Pattern p = read("pes", file);
    EXPECT_EQ(testing::colors(p), std::vector<std::uint32_t>{0xED171F});
    EXPECT_EQ(p.metadata["colors_from_palette"], "1");
    EXPECT_EQ(p.metadata["name"], "Design");  // the strings before it are still read
}

TEST(PesHeader, MetadataOfVersionsFourToSix) {
    for (const char* version : {"0040", "0050", "0060"}) {
        SCOPED_TRACE(version);
        Pattern p = read("pes", testing::pes_file(version, {{"1", 0x123456, "a", "b"}}, {5}, "FF"));
        EXPECT_EQ(p.metadata["name"], "Design");
        EXPECT_EQ(p.metadata["category"], "Flowers");
        EXPECT_EQ(p.metadata["author"], "Ann");
        EXPECT_EQ(p.metadata["keywords"], "rose");
        EXPECT_EQ(p.metadata["comments"], "test file");
    }
}

TEST(PesWriter, Version6Layout) {
    struct {
        const char* name;
        Pattern pattern;
    } cases[] = {
        {"empty design", testing::make_pattern({{0, 0, END}})},
        {"one colour", testing::make_pattern({{5, 5, STITCH}, {10, 0, STITCH}, {10, 0, END}}, {0x112233})},
        {"repeated threads",
         testing::make_pattern({{5, 5, STITCH}, {5, 5, COLOR_CHANGE}, {6, 6, STITCH}, {6, 6, COLOR_CHANGE}, {7, 7, STITCH},
                                {7, 7, END}},
                               {0x112233, 0x445566, 0x112233})},
    };
    for (auto& c : cases) {
        // Names of 8, 9 and 17 characters: shorter than, just over and beyond the PEC label's 16.
        for (std::string name : {"Rose-9ch", "Rose-nine", "A-name-of-17-char"}) {
            SCOPED_TRACE(std::string(c.name) + " / " + name);
            c.pattern.metadata["name"] = name;
            Bytes out;
            write("pes", c.pattern, out);
            EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "#PES0060");
            // The PEC section offset is the 4-byte little-endian value at byte 8.
            std::uint32_t pec = out[8] | out[9] << 8 | out[10] << 16 | out[11] << 24;
            ASSERT_LT(pec + 3, out.size());
            EXPECT_EQ(std::string(out.begin() + pec, out.begin() + pec + 3), "LA:");
            // The PEC label is the name padded with spaces or cut to 16 characters.
            EXPECT_EQ(std::string(out.begin() + pec + 3, out.begin() + pec + 19), (name + "        ").substr(0, 16));
            // The addendum ends the file: 128-byte list, images, RGB per block, u16 0.
            std::size_t entries = c.pattern.threads.size();
            // 128 bytes of list, 144 bytes and 3 RGB bytes per thread, then the final u16.
            std::size_t addendum = 128 + entries * 144 + entries * 3 + 2;
            std::size_t length = out[pec + 514] | out[pec + 515] << 8 | out[pec + 516] << 16;
            // One thumbnail per thread plus one for the whole design.
            EXPECT_EQ(out.size(), pec + 512 + length + (entries + 1) * 228 + addendum);
            // The RGB triples sit just before the trailing u16.
            std::size_t rgb = out.size() - 2 - entries * 3;
            for (std::size_t i = 0; i < entries; ++i) {
                std::uint32_t color = out[rgb + 3 * i] << 16 | out[rgb + 3 * i + 1] << 8 | out[rgb + 3 * i + 2];
                EXPECT_EQ(color, c.pattern.threads[i].color);  // R, G, B in that order
            }

            Pattern back = read("pes", out);
            EXPECT_EQ(back.stitches, c.pattern.stitches);
            // The reader adds a PEC index to each thread; without_pec_index removes it before
            // comparing.
            EXPECT_EQ(testing::without_pec_index(back.threads), c.pattern.threads);
            EXPECT_EQ(back.metadata["name"], name);  // the PES header keeps the whole name
        }
    }
}

TEST(PesWriter, ThreadsBeyondTheBlocksStayInTheThreadList) {
    // One colour block, three threads (as files listing every thread of a design
    // have): PES keeps them in its thread list and lists one block for the machine;
    // PEC has only its colour list, so the extra threads become entries there.
    Pattern p = testing::make_pattern({{1, 1, STITCH}, {1, 1, END}}, {0x112233, 0x445566, 0x778899});
    Bytes pes, pec;
    write("pes", p, pes);
    write("pec", p, pec);
    std::uint32_t offset = pes[8] | pes[9] << 8 | pes[10] << 16 | pes[11] << 24;
    // The count byte holds entries minus one.
    EXPECT_EQ(pes[offset + 48], 0);  // one entry
    EXPECT_EQ(pec[8 + 48], 2);       // three entries
    EXPECT_EQ(testing::without_pec_index(read("pes", pes).threads), p.threads);
    // Reading the PEC file gives all three colours back.
    EXPECT_EQ(testing::colors(read("pec", pec)).size(), 3u);
}

TEST(PesWriter, ObjectSectionAsPeDesignWritesIt) {
    Pattern p = testing::make_pattern({{0, 0, JUMP}, {10, 0, STITCH}, {10, 10, STITCH}, {10, 10, COLOR_CHANGE},
                                       {40, 10, JUMP}, {40, 20, STITCH}, {40, 20, END}},
                                      {0xFF0000, 0x00FF00});
    Bytes out;
    write("pes", p, out);
    std::string text(out.begin(), out.end());
    std::size_t emb = text.find("CEmbOne");
    ASSERT_NE(emb, std::string::npos);
    std::size_t o = emb - 6;  // FF FF 00 00 07 00
    // 01 00 comes right before the FF FF 00 00 07 00 that leads into the class name.
    EXPECT_EQ(first_records(out, o - 2, 8), "01 00 FF FF 00 00 07 00");
    auto s16 = [&](std::size_t at) { return static_cast<std::int16_t>(out[at] | out[at + 1] << 8); };
    // Bounds of the stitches centred on (1000, 1000): x 0..40, y 0..20.
    EXPECT_EQ(s16(o + 13), 980);
    EXPECT_EQ(s16(o + 15), 990);
    EXPECT_EQ(s16(o + 17), 1020);
    EXPECT_EQ(s16(o + 19), 1010);
    EXPECT_EQ(s16(o + 71), 3);  // a stitch run, the jump to the second colour, a stitch run
    // The segment class name follows the object's fixed fields.
    EXPECT_EQ(text.substr(o + 79, 7), "CSewSeg");
    std::uint32_t pec = out[8] | out[9] << 8 | out[10] << 16 | out[11] << 24;
    // End of the object list, then the 12-byte trailer, then the PEC section.
    EXPECT_EQ(first_records(out, pec - 16, 16), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

}  // namespace
}  // namespace quiltarium::embroidery
