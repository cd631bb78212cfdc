// Our embroidery reader/writer for DST, EXP, JEF, PEC and PES. Pure: bytes in,
// pattern out; pattern in, bytes out. No files, no sockets, no clock.
//
// Coordinates are in units of 0.1 mm, x to the right and y downward. Formats that
// store y upward (DST, EXP, JEF) are negated on reading and on writing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quiltarium::embroidery {

// Command words. The command of a record is its word AND COMMAND_MASK.
inline constexpr std::uint32_t STITCH = 0;
inline constexpr std::uint32_t JUMP = 1;
inline constexpr std::uint32_t TRIM = 2;
inline constexpr std::uint32_t STOP = 3;
inline constexpr std::uint32_t END = 4;
inline constexpr std::uint32_t COLOR_CHANGE = 5;
// DST only: toggles sequin mode; while it is on, a jump-coded record ejects a sequin.
inline constexpr std::uint32_t SEQUIN_MODE = 6;
inline constexpr std::uint32_t SEQUIN_EJECT = 7;
inline constexpr std::uint32_t COMMAND_MASK = 0xFF;
// Flag above the command mask: the record was stored with its format's
// alternate code for the command (EXP: 80 02 for a jump, which some readers take
// for a stitch). Writers write that code again, so that the file keeps meaning
// what it meant to every reader.
inline constexpr std::uint32_t ALTERNATE_CODE = 0x100;

struct Stitch {
    double x = 0;
    double y = 0;
    std::uint32_t command = STITCH;
    friend bool operator==(const Stitch&, const Stitch&) = default;
};

struct Thread {
    std::uint32_t color = 0;  // 0xRRGGBB in the low 24 bits
    std::string description;
    std::string catalog_number;
    std::string brand;
    std::string chart;                // PES thread chart
    std::uint32_t thread_type = 0x0A; // PES thread type
    // PEC palette index (0..255 as stored) the file gives this thread's colour
    // block, -1 when none. The PEC and PES writers write it back when it is a
    // palette index (0..64), so the machine names the thread as before; whoever
    // changes `color` should set it to -1.
    int pec_index = -1;
    friend bool operator==(const Thread&, const Thread&) = default;
};

// Thread i is the colour of the block that follows the i-th COLOR_CHANGE (thread 0
// before the first one); a STOP keeps the thread. Readers report the thread list
// the file stores, which may be longer or shorter than the number of blocks.
struct Pattern {
    std::vector<Stitch> stitches;
    std::vector<Thread> threads;
    // Further properties a copy carries along. Keys the readers set and the
    // writers write back where the format has a place for them:
    //   "name"       DST/PEC label, PES design name
    //   "author", "copyright"                       DST extended header (AU:, CP:)
    //   "category", "author", "keywords", "comments" PES version 4 and later
    //   "date"       JEF save time, YYYYMMDDHHMMSS
    //   "colors_from_palette" = "1"  PES only: at least one thread colour was taken
    //                from the PEC palette (an approximation) because the file has no
    //                RGB thread list the reader can use (versions 1 to 4, 11 and later,
    //                or a version 5 to 10 list that cannot be reached or is too short).
    //                PEC and JEF store nothing but palette indices, so their colours
    //                are always palette colours and the key is not set for them.
    std::map<std::string, std::string> metadata;

    // What the reader learnt about the file beyond the design itself.
    // PES: the number in "#PESnnnn" (1, 20, ..., 60, 100, 110); 0 for the other
    // formats and for a PES file that is a bare PEC file.
    int format_version = 0;
    // Why the stored colours have more than one reading that gives different
    // colours (a PES thread list shorter than the colour list whose threads bind
    // differently in order and by RGB, a JEF or PEC colour list shorter than the
    // colour blocks, ...); empty when the colours have one reading. A writer
    // would have to choose one: whoever must not change what a file means refuses.
    std::string colors_ambiguous;
    // The same for the stitch records: records stored in a form that readers take
    // differently, or that no writer can store again as they were (a DST record
    // with both bits of one weight set or without its two set bits, a DST end
    // record other than 00 00 F3, an EXP trim other than 80 80 07 00, a PEC record
    // whose two parts carry different flags or both the trim and the jump flag).
    std::string commands_ambiguous;
    // As stored, for the writers to carry over while the pattern still agrees
    // with them: DST header lines other than the fixed fields (AU:, CP:, TC: and
    // any other), each without its line end; the JEF colour table.
    std::vector<std::string> header_lines;
    std::vector<std::int32_t> color_table;
};

// A file the reader cannot parse, or a pattern a writer cannot hold.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Report what the file stores: no trims derived from runs of jumps or from jump
// lengths, nothing clipped, nothing added (but the one closing END record).
struct ReadOptions {};
// Write the stitch list unchanged (no command added, merged or split), PES as
// version 6, trims as trims.
struct WriteOptions {};

using Bytes = std::vector<std::uint8_t>;

// Encoder of the PEC stitch block: appends the records of `pattern` to `out`.
using PecStitchEncoder = std::function<void(const Pattern& pattern, Bytes& out)>;

// The five format names, lower case.
inline constexpr std::string_view FORMAT_NAMES[] = {"dst", "exp", "jef", "pec", "pes"};

// Reads a file of the format (lower-case name). Throws FormatError on bytes it
// cannot parse. Every stitch list read ends with exactly one END record. What
// each format's codes read as:
//   DST  stitch, jump, colour change (C3, also the stop code), sequin mode and
//        sequin eject; TC: header lines holding one RRGGBB colour are the threads
//        (blanks and the # optional); other header lines are kept as stored.
//   EXP  stitch, 80 04 jump, 80 02 jump marked ALTERNATE_CODE, 80 01 colour
//        change, 80 80 trim.
//   JEF  stitch, 80 02 jump, 80 01 colour change, or STOP where its colour-table
//        entry is 0; the threads are the table's non-zero entries. A negative
//        entry is refused: readers disagree on its sign.
//   PEC  stitch, jump, trim flag as TRIM then JUMP, FE B0 colour change; one
//        palette thread per colour-list entry.
//   PES  the PEC section's stitches; threads as described at Pattern::metadata.
// A colour change that moves the needle (DST, EXP, JEF store the move) is kept
// at its new position.
Pattern read(std::string_view format, std::span<const std::uint8_t> data,
             const ReadOptions& options = {});

// Takes the stitch records of a streamed read (read_streamed), in order, a batch
// at a time.
class StitchConsumer {
public:
    virtual void take(std::span<const Stitch> records) = 0;

protected:
    ~StitchConsumer() = default;
};

// Reads like read(), but hands the stitch records to `consumer` in order instead
// of keeping them: the pattern returned has an empty stitch list and is otherwise
// what read() returns. For a reader that only looks at each record once, such as
// a comparison, this saves the list (24 bytes a record). Throws what read()
// throws; records decoded before the failure may or may not have been handed on.
Pattern read_streamed(std::string_view format, std::span<const std::uint8_t> data, StitchConsumer& consumer,
                      const ReadOptions& options = {});

// Writes one complete file of the format to `out` (appended; left as it was when
// the write fails). What a pattern read from a file still agrees with is written
// as it was stored: alternate codes, DST header lines, PES thread fields, PEC
// palette indices, the JEF colour table. For "pes" and "pec" the stitch block is produced by `encoder`,
// the writer's own when empty. Throws FormatError for a record the format cannot
// hold exactly: a displacement beyond the record range (DST 121; EXP and JEF
// 127, and dy -128 too; PEC 2048 per axis), a command without a code (trim in DST and JEF, sequins
// outside DST), a trim, colour change or end that moves the needle where the
// format's code cannot carry a move, records after END, more colour blocks than
// the colour list holds (PEC 255, PES 127). STOP has no code of its own in DST,
// EXP and PEC: it is written as a colour change (and reads back as one).
void write(std::string_view format, const Pattern& pattern, Bytes& out,
           const WriteOptions& options = {}, const PecStitchEncoder& encoder = {});

namespace pec {
// The PEC writer's own stitch-block encoder: one record per command, a trim as
// the trim flag of the jump that follows it (or of a zero jump), a stop as a
// colour change, END as FF. A pattern without END gets the FF from the writer.
void encode_stitches(const Pattern& pattern, Bytes& out);
// Record emitters of the PEC stitch encoding; each appends exactly one record
// and throws FormatError when dx or dy lies outside -2048..2047. They are written
// here so that an encoder calling them once per record has them inlined.
namespace records {
// Throws the FormatError of a `what` ("stitch", "jump", "trim-jump") by (dx, dy).
[[noreturn]] void out_of_range(int dx, int dy, const char* what);
inline void check_range(int dx, int dy, const char* what) {
    if (dx < -2048 || dx > 2047 || dy < -2048 || dy > 2047) out_of_range(dx, dy, what);
}
// The value is masked to 12 bits before the marker and flags are added: an
// unmasked negative would turn the first byte into FF (end) or FE.
inline void put_long(Bytes& out, int v, std::uint8_t flags) {
    const unsigned bits = static_cast<unsigned>(v) & 0x0FFF;
    out.push_back(static_cast<std::uint8_t>(0x80 | flags | (bits >> 8)));
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
}
// Short form for -63..62, the bounds every common writer uses.
inline void put_stitch_axis(Bytes& out, int v) {
    if (v > -64 && v < 63) out.push_back(static_cast<std::uint8_t>(v & 0x7F));
    else put_long(out, v, 0);
}
}  // namespace records
inline void emit_stitch(Bytes& out, int dx, int dy) {
    records::check_range(dx, dy, "stitch");
    records::put_stitch_axis(out, dx);
    records::put_stitch_axis(out, dy);
}
inline void emit_jump(Bytes& out, int dx, int dy) {
    records::check_range(dx, dy, "jump");
    records::put_long(out, dx, 0x10);
    records::put_long(out, dy, 0x10);
}
inline void emit_trim_jump(Bytes& out, int dx, int dy) {
    records::check_range(dx, dy, "trim-jump");
    records::put_long(out, dx, 0x20);
    records::put_long(out, dy, 0x20);
}
}  // namespace pec

}  // namespace quiltarium::embroidery
