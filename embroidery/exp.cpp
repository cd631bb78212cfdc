// Melco EXP: no header; 2-byte stitches (dx, dy as signed bytes, y up) and
// 4-byte commands escaped by 0x80 in the x byte. The file ends where the data
// ends. Codes as in formats.md section 3: 80 01 colour change, 80 04 jump, 80 80
// 07 00 trim. 80 02 is read as a jump and written back as 80 02 (some readers
// take it for a stitch).
#include "embroidery/detail.hpp"

namespace quiltarium::embroidery::detail {

namespace {

constexpr int MAX_MOVE = 127;  // -128 in the x byte would be the escape
constexpr int MIN_DY = -128;   // the y byte is never an escape

std::string hex2(unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

}  // namespace

Pattern read_exp(std::span<const std::uint8_t> data, RecordSink& records) {
    Pattern pattern;
    records.reserve(data.size() / 2 + 1);
    long long x = 0, y = 0;
    std::size_t pos = 0;
    const std::size_t n = data.size();
    // An odd trailing byte (some writers end with 0x1A) or a command cut off by
    // the end of the file is not a record.
    while (pos + 2 <= n) {
        std::uint8_t a = data[pos], b = data[pos + 1];
        if (a != 0x80) {
            x += static_cast<std::int8_t>(a);
            y -= static_cast<std::int8_t>(b);
            records.push(static_cast<double>(x), static_cast<double>(y), STITCH);
            pos += 2;
            continue;
        }
        if (pos + 4 > n) break;
        std::int8_t dx = static_cast<std::int8_t>(data[pos + 2]), dy = static_cast<std::int8_t>(data[pos + 3]);
        std::uint32_t command;
        switch (b) {
            case 0x01: command = COLOR_CHANGE; break;
            case 0x02: command = JUMP | ALTERNATE_CODE; break;  // an old lead-in for a jump
            case 0x04: command = JUMP; break;
            case 0x80:  // 80 80 07 00: the 07 00 is not a move
                if ((dx != 0x07 || dy != 0x00) && pattern.commands_ambiguous.empty())
                    pattern.commands_ambiguous = "the trim at byte " + std::to_string(pos) + " is not 80 80 07 00";
                command = TRIM;
                dx = dy = 0;
                break;
            default:
                fail("exp", "unknown command 80 " + hex2(b) + " at byte " + std::to_string(pos));
        }
        x += dx;
        y -= dy;
        records.push(static_cast<double>(x), static_cast<double>(y), command);
        pos += 4;
    }
    records.push(static_cast<double>(x), static_cast<double>(y), END);
    records.finish();
    return pattern;
}

void write_exp(const Pattern& pattern, Bytes& out) {
    out.reserve(out.size() + pattern.stitches.size() * 2);
    WritePosition pos("exp");
    bool ended = false;
    for (std::size_t i = 0; i < pattern.stitches.size(); ++i) {
        const Stitch& s = pattern.stitches[i];
        std::uint32_t command = command_of(s);
        if (ended)
            fail("exp", "record " + std::to_string(i) + " (" + command_name(command) +
                            ") follows the end record; an EXP file ends there");
        Displacement d = pos.to(s, i);
        long long dy_up = -d.dy;
        auto must_not_move = [&] {
            if (!d.zero())
                fail("exp", "record " + std::to_string(i) + " (" + command_name(command) +
                                ") moves the needle; the EXP " + command_name(command) + " cannot");
        };
        std::uint8_t code = 0;
        switch (command) {
            case STITCH: break;
            case JUMP: code = (s.command & ALTERNATE_CODE) ? 0x02 : 0x04; break;
            case COLOR_CHANGE:
            case STOP: code = 0x01; break;  // EXP has one code for both
            case TRIM:
                must_not_move();
                out.insert(out.end(), {0x80, 0x80, 0x07, 0x00});
                continue;
            case END:
                must_not_move();  // the end of the data is the end record
                ended = true;
                continue;
            default:
                fail("exp", "record " + std::to_string(i) + " has " + command_name(command) + ", which EXP has no code for");
        }
        if (d.dx < -MAX_MOVE || d.dx > MAX_MOVE || dy_up < MIN_DY || dy_up > MAX_MOVE)
            fail("exp", "record " + std::to_string(i) + " (" + command_name(command) + ") moves by (" +
                            std::to_string(d.dx) + ", " + std::to_string(d.dy) +
                            "); an EXP record holds -127..127 per axis (and -128 in y)");
        if (command != STITCH) {
            out.push_back(0x80);
            out.push_back(code);
        }
        out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(d.dx)));
        out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(dy_up)));
        pos.advance(d);
    }
}

}  // namespace quiltarium::embroidery::detail
