// Janome JEF: a binary header with extents, hoop margins and a colour table of
// Janome palette indices (one per colour block), then 2-byte stitches and 4-byte
// commands escaped by 0x80, y up. Layout as in formats.md section 4: 80 01 colour
// change, 80 02 jump, 80 10 end. A colour change whose table entry is 0 is a stop
// (the colour stays); the thread list holds the other entries.
#include <algorithm>

#include "embroidery/detail.hpp"

namespace quiltarium::embroidery::detail {

namespace {

constexpr std::size_t TABLE_START = 0x74;
constexpr int MAX_MOVE = 127;
constexpr int MIN_DY = -128;  // the y byte is never an escape
constexpr const char* DEFAULT_DATE = "20000101000000";

std::string hex2(unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

bool is_date(std::string_view s) {
    if (s.size() != 14) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// An entry of the colour table, not negative (the reader refuses those).
Thread jef_thread(std::int32_t value) {
    int index = static_cast<int>(value % 79);
    const PaletteEntry& e = jef_palette()[index];
    Thread thread;
    thread.color = e.rgb;
    thread.description = e.name;
    thread.catalog_number = e.catalog;
    thread.brand = index == 0 ? "" : "Janome";
    return thread;
}

// Hoop code as the most common writer picks it (formats.md 4.2).
std::uint32_t hoop_code(long long w, long long h) {
    if (w < 500 && h < 500) return 1;
    if (w < 1260 && h < 1100) return 3;
    if (w < 1400 && h < 2000) return 2;
    if (w < 2000 && h < 2000) return 4;
    return 0;
}

}  // namespace

Pattern read_jef(std::span<const std::uint8_t> data, RecordSink& records) {
    if (data.size() < TABLE_START)
        fail("jef", "header truncated: the file has " + std::to_string(data.size()) + " bytes, the header alone 116");
    ByteReader r(data, "jef");
    std::uint32_t stitch_offset = r.u32("header");
    r.skip(4, "header");  // flags
    std::string date = r.text(14, "header");
    r.seek(0x18, "colour count");
    std::uint32_t colors = r.u32("header");
    if (colors > (data.size() - TABLE_START) / 4)
        fail("jef", "the colour table of " + std::to_string(colors) + " entries runs past the end of the file");
    if (stitch_offset > data.size())
        fail("jef", "stitch data offset " + std::to_string(stitch_offset) + " lies past the end of the file (" +
                        std::to_string(data.size()) + " bytes)");

    Pattern pattern;
    if (is_date(date)) pattern.metadata["date"] = date;
    std::vector<std::int32_t> table(colors);
    r.seek(TABLE_START, "colour table");
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = r.s32("colour table");
        // Read signed by some and unsigned by others, so it names no one colour.
        if (table[i] < 0)
            fail("jef", "colour table entry " + std::to_string(i) + " is negative (" + std::to_string(table[i]) +
                            "); palette indices are 1 to 78");
    }
    for (std::int32_t entry : table)
        if (entry != 0) pattern.threads.push_back(jef_thread(entry));
    pattern.color_table = table;

    records.reserve((data.size() - stitch_offset) / 2 + 1);
    long long x = 0, y = 0;
    std::size_t block = 0;
    std::size_t pos = stitch_offset;
    const std::size_t n = data.size();
    while (pos + 2 <= n) {
        std::uint8_t a = data[pos], b = data[pos + 1];
        if (a != 0x80) {
            x += static_cast<std::int8_t>(a);
            y -= static_cast<std::int8_t>(b);
            records.push(static_cast<double>(x), static_cast<double>(y), STITCH);
            pos += 2;
            continue;
        }
        if (b == 0x10) break;  // end
        if (pos + 4 > n) break;  // a command cut off by the end of the file
        std::uint32_t command;
        switch (b) {
            case 0x01:
                ++block;
                command = block < table.size() && table[block] == 0 ? STOP : COLOR_CHANGE;
                break;
            case 0x02: command = JUMP; break;
            default: fail("jef", "unknown command 80 " + hex2(b) + " at byte " + std::to_string(pos));
        }
        x += static_cast<std::int8_t>(data[pos + 2]);
        y -= static_cast<std::int8_t>(data[pos + 3]);
        records.push(static_cast<double>(x), static_cast<double>(y), command);
        pos += 4;
    }
    records.push(static_cast<double>(x), static_cast<double>(y), END);
    records.finish();

    // Entry 0 names no colour: for the first block it is no stop either, and a
    // block beyond the table has no entry at all. Readers fill both in their own
    // ways (the next entry, a default colour, the list again from the start).
    bool any_record = records.count() > 1;
    if (any_record && !table.empty() && table[0] == 0)
        pattern.colors_ambiguous = "the first colour block has colour-table entry 0, which names no colour";
    else if (any_record && block >= table.size())
        pattern.colors_ambiguous = "the design has " + std::to_string(block + 1) + " colour blocks but the colour table " +
                                   std::to_string(table.size()) + " entries";
    return pattern;
}

namespace {

// The colour table as read, when the pattern still has the blocks, stops and
// thread colours it was read with; empty otherwise. Unused entries (0 or not)
// stay where they were.
std::vector<std::int32_t> stored_table(const Pattern& pattern, const std::vector<ColorBlock>& blocks) {
    const std::vector<std::int32_t>& table = pattern.color_table;
    if (table.empty() || table.size() < blocks.size()) return {};
    auto palette = jef_palette();
    auto color_of = [&](std::int32_t entry) { return palette[static_cast<std::size_t>(entry) % 79].rgb; };
    for (std::int32_t entry : table)
        if (entry < 0) return {};
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (blocks[b].stop != (table[b] == 0)) return {};
        if (!blocks[b].stop && (blocks[b].thread >= static_cast<int>(pattern.threads.size()) ||
                                (pattern.threads[blocks[b].thread].color & 0xFFFFFF) != color_of(table[b])))
            return {};
    }
    // The threads beyond the last block are the non-zero entries beyond it.
    std::size_t next = blocks.empty() ? 0 : static_cast<std::size_t>(blocks.back().thread) + 1;
    for (std::size_t e = blocks.size(); e < table.size(); ++e) {
        if (table[e] == 0) continue;
        if (next >= pattern.threads.size() || (pattern.threads[next].color & 0xFFFFFF) != color_of(table[e])) return {};
        ++next;
    }
    if (next != pattern.threads.size()) return {};
    return table;
}

}  // namespace

void write_jef(const Pattern& pattern, Bytes& out) {
    Bytes records;
    records.reserve(pattern.stitches.size() * 2 + 2);
    WritePosition pos("jef");
    long long min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // y downward
    bool ended = false, any_point = false;
    std::uint32_t units = 0;  // stitch data size in 2-byte units

    for (std::size_t i = 0; i < pattern.stitches.size(); ++i) {
        const Stitch& s = pattern.stitches[i];
        std::uint32_t command = command_of(s);
        if (ended)
            fail("jef", "record " + std::to_string(i) + " (" + command_name(command) +
                            ") follows the end record; a JEF file ends there");
        Displacement d = pos.to(s, i);
        long long dy_up = -d.dy;
        std::uint8_t code = 0;
        switch (command) {
            case STITCH: break;
            case JUMP: code = 0x02; break;
            case COLOR_CHANGE:
            case STOP: code = 0x01; break;  // a stop is told apart by its colour-table entry 0
            case END:
                if (!d.zero())
                    fail("jef", "the end record (record " + std::to_string(i) + ") moves the needle; JEF's end record cannot");
                ended = true;
                continue;
            case TRIM:
                fail("jef", "record " + std::to_string(i) + " is a trim; JEF has no code for a trim");
            default:
                fail("jef", "record " + std::to_string(i) + " has " + command_name(command) + ", which JEF has no code for");
        }
        if (d.dx < -MAX_MOVE || d.dx > MAX_MOVE || dy_up < MIN_DY || dy_up > MAX_MOVE)
            fail("jef", "record " + std::to_string(i) + " (" + command_name(command) + ") moves by (" +
                            std::to_string(d.dx) + ", " + std::to_string(d.dy) +
                            "); a JEF record holds -127..127 per axis (and -128 in y)");
        if (command != STITCH) {
            records.push_back(0x80);
            records.push_back(code);
            ++units;
        }
        records.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(d.dx)));
        records.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(dy_up)));
        ++units;
        pos.advance(d);
        if (!any_point) {
            min_x = max_x = pos.x();
            min_y = max_y = pos.y();
            any_point = true;
        }
        min_x = std::min(min_x, pos.x());
        max_x = std::max(max_x, pos.x());
        min_y = std::min(min_y, pos.y());
        max_y = std::max(max_y, pos.y());
    }
    records.insert(records.end(), {0x80, 0x10});
    ++units;

    // Colour table: one entry per block. Consecutive blocks of different threads
    // get different indices, because Janome machines ignore a change to the same
    // palette colour (formats.md 4.3).
    std::vector<std::int32_t> table = stored_table(pattern, color_blocks(pattern, false));
    std::vector<ColorBlock> blocks = table.empty() ? color_blocks(pattern, true) : std::vector<ColorBlock>{};
    table.reserve(blocks.size());
    int previous_index = -1;
    std::uint32_t previous_color = 0;
    auto palette = jef_palette();
    for (const ColorBlock& b : blocks) {
        if (b.stop) {
            table.push_back(0);
            continue;
        }
        std::uint32_t color = thread_color(pattern, b.thread);
        int index = nearest_index(palette, color, 1, 78);
        if (index == previous_index && color != previous_color) {
            bool excluded[79] = {};
            excluded[index] = true;
            index = nearest_index(palette, color, 1, 78, excluded);
        }
        table.push_back(index);
        previous_index = index;
        previous_color = color;
    }
    if (table.size() > 100000) fail("jef", "too many colour blocks");
    std::uint32_t count = static_cast<std::uint32_t>(table.size());

    // Extents from the hoop centre (the origin): left, top (north), right, bottom.
    long long left = std::max(0LL, -min_x), right = std::max(0LL, max_x);
    long long top = std::max(0LL, -min_y), bottom = std::max(0LL, max_y);
    long long width = max_x - min_x, height = max_y - min_y;
    if (width > 100000000 || height > 100000000) fail("jef", "the design is too large for the JEF header fields");
    long long half_w = (width + 1) / 2, half_h = (height + 1) / 2;

    auto date = pattern.metadata.find("date");
    std::string stamp = date != pattern.metadata.end() && is_date(date->second) ? date->second : DEFAULT_DATE;

    out.reserve(out.size() + TABLE_START + 8 * count + records.size());
    put_u32(out, static_cast<std::uint32_t>(TABLE_START + 8 * count));
    put_u32(out, 0x14);
    put_text(out, stamp);
    put_u16(out, 0);
    put_u32(out, count);
    put_u32(out, units);
    put_u32(out, hoop_code(width, height));
    for (long long v : {left, top, right, bottom}) put_s32(out, static_cast<std::int32_t>(v));
    auto margins = [&](long long hw, long long hh) {
        long long mw = hw - half_w, mh = hh - half_h;
        bool fits = mw >= 0 && mh >= 0;
        for (long long v : {mw, mh, mw, mh}) put_s32(out, fits ? static_cast<std::int32_t>(v) : -1);
    };
    margins(550, 550);
    margins(250, 250);
    margins(700, 1000);
    margins(700, 1000);
    for (std::int32_t entry : table) put_s32(out, entry);
    for (std::size_t i = 0; i < table.size(); ++i) put_u32(out, 0x0D);
    out.insert(out.end(), records.begin(), records.end());
}

}  // namespace quiltarium::embroidery::detail
