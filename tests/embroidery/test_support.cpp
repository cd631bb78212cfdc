/*
 * Builds byte fixtures and inspection helpers for the embroidery tests. Hex text is parsed to
 * bytes and printed back, samples are loaded from a directory given by a macro, and patterns are
 * reduced to command counts or colour lists for comparison. The dst, jef, pec and pes builders
 * each put a minimal header around a record block given as hex. pes_file lays out its PES part
 * first, then patches the PEC offset and appends pec_section, which pec_file also uses behind its
 * own magic.
 */
#include "tests/embroidery/test_support.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quiltarium::embroidery::testing {

// Any character that is not a hex digit, spaces included, is skipped, so "0A 0a" and "0A0a" both
// give 0x0A 0x0A; high holds the pending first digit of a pair, or -1 when there is none.
Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A lone trailing digit, as in "0A 1", throws instead of being dropped.
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

// Produces upper-case pairs separated by single spaces, e.g. {0x0A, 0xFF} gives "0A FF", a form
// hex() reads back.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Bytes load_sample(const std::string& relative_path) {
    // Binary mode keeps the bytes exactly as stored, with no line-ending translation.
    std::ifstream in(std::string(QUILTARIUM_SAMPLES_DIR) + "/" + relative_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open sample " + relative_path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::map<std::uint32_t, int> command_counts(const Pattern& pattern) {
    std::map<std::uint32_t, int> counts;
    // Masking drops flag bits above the command, so STITCH | 0x1200 counts as STITCH; commands
    // that never occur have no key, and the tests' counts[X] lookups then read 0.
    for (const Stitch& s : pattern.stitches) ++counts[s.command & COMMAND_MASK];
    return counts;
}

// Takes the list by value and sets every pec_index to -1, so threads read from a PES file compare
// equal to threads built without palette indices.
std::vector<Thread> without_pec_index(std::vector<Thread> threads) {
    for (Thread& t : threads) t.pec_index = -1;
    return threads;
}

std::vector<std::uint32_t> colors(const Pattern& pattern) {
    std::vector<std::uint32_t> out;
    // Only the low 24 bits are kept, so bits above the RGB value never affect a comparison.
    for (const Thread& t : pattern.threads) out.push_back(t.color & 0xFFFFFF);
    return out;
}

Pattern make_pattern(std::initializer_list<Stitch> stitches, std::vector<std::uint32_t> thread_colors) {
    Pattern p;
    p.stitches = stitches;
    for (std::uint32_t c : thread_colors) p.threads.push_back(Thread{c, "", "", ""});
    return p;
}

Bytes dst_file(std::string_view records_hex, std::string_view header_lines) {
    std::string header = "LA:test            \r";
    header += header_lines;
    header += '\x1A';
    // Pads the header with spaces to 512 bytes; the 0x1A ends the header lines, and the records
    // follow directly.
    header.resize(512, ' ');
    Bytes out(header.begin(), header.end());
    Bytes records = hex(records_hex);
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

namespace {
void u16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void u32(Bytes& b, std::uint32_t v) {
    u16(b, v & 0xFFFF);
    u16(b, v >> 16);
}
void pstring(Bytes& b, std::string_view s) {
    b.push_back(static_cast<std::uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
}  // namespace

Bytes jef_file(std::vector<std::int32_t> table, std::string_view records_hex, std::size_t gap) {
    Bytes b;
    // Records start after the 0x74-byte fixed header, 8 bytes per table entry (the value plus a
    // 0x0D word) and the gap; two entries with gap 4 give 0x74 + 16 + 4 = 0x88.
    std::uint32_t offset = static_cast<std::uint32_t>(0x74 + 8 * table.size() + gap);
    Bytes records = hex(records_hex);
    u32(b, offset);
    u32(b, 0x14);
    std::string date = "20240102030405";
    b.insert(b.end(), date.begin(), date.end());
    u16(b, 0);
    u32(b, static_cast<std::uint32_t>(table.size()));
    u32(b, static_cast<std::uint32_t>(records.size() / 2));
    b.resize(0x74, 0);
    for (std::int32_t v : table) u32(b, static_cast<std::uint32_t>(v));
    for (std::size_t i = 0; i < table.size(); ++i) u32(b, 0x0D);
    // The gap between the table and the records is filled with 0xAA bytes.
    b.resize(offset, 0xAA);
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

Bytes pec_section(std::vector<std::uint8_t> indices, std::string_view records_hex, std::string_view label) {
    Bytes b;
    std::string la = "LA:" + std::string(label);
    la.resize(19, ' ');
    b.insert(b.end(), la.begin(), la.end());
    b.push_back(0x0D);
    b.resize(48, 0x20);
    b[34] = 6;
    b[35] = 38;
    // Stores the number of indices minus one, or 0xFF for an empty list; {1} stores 0.
    b.push_back(indices.empty() ? 0xFF : static_cast<std::uint8_t>(indices.size() - 1));
    b.insert(b.end(), indices.begin(), indices.end());
    b.resize(512, 0x20);
    Bytes records = hex(records_hex);
    // The length covers the 16 bytes written from here up to the records, plus the records; 4
    // record bytes give 20.
    std::uint32_t length = static_cast<std::uint32_t>(16 + records.size());
    u16(b, 0);
    b.push_back(static_cast<std::uint8_t>(length));
    b.push_back(static_cast<std::uint8_t>(length >> 8));
    b.push_back(static_cast<std::uint8_t>(length >> 16));
    b.insert(b.end(), {0x31, 0xFF, 0xF0});
    u16(b, 100);
    u16(b, 100);
    u16(b, 0x1E0);
    u16(b, 0x1B0);
    b.insert(b.end(), records.begin(), records.end());
    // Appends 228 zero bytes for each index plus one more block, so one index adds 456 bytes.
    b.insert(b.end(), (indices.size() + 1) * 228, 0x00);
    return b;
}

Bytes pec_file(std::vector<std::uint8_t> indices, std::string_view records_hex) {
    std::string magic = "#PEC0001";
    Bytes b(magic.begin(), magic.end());
    Bytes section = pec_section(std::move(indices), records_hex);
    b.insert(b.end(), section.begin(), section.end());
    return b;
}

Bytes pes_thread_object(const PesThreadEntry& t) {
    Bytes b;
    pstring(b, t.catalog);
    // The colour is stored high byte first: 0xED171F becomes ED 17 1F.
    b.push_back(static_cast<std::uint8_t>(t.rgb >> 16));
    b.push_back(static_cast<std::uint8_t>(t.rgb >> 8));
    b.push_back(static_cast<std::uint8_t>(t.rgb));
    b.push_back(0);
    u32(b, 0x0A);
    pstring(b, t.description);
    pstring(b, t.brand);
    pstring(b, t.chart);
    return b;
}

Bytes pes_file(std::string_view version, std::vector<PesThreadEntry> threads, std::vector<std::uint8_t> indices,
               std::string_view records_hex, std::uint16_t fill_patterns) {
    std::string magic = "#PES" + std::string(version);
    Bytes b(magic.begin(), magic.end());
    // Reserves four bytes for the PEC offset, which is patched below once the PES part's length is
    // known.
    u32(b, 0);
    int v = std::stoi(std::string(version));
    // Versions below 40 get a short fixed header; from 40 on, the design strings and fillers
    // depend on the version (stoi("0060") is 60). A thread list is written only from 50 on.
    if (v < 40) {
        u16(b, 1);
        u16(b, 1);
        u16(b, 0);  // no objects
    } else {
        u16(b, 1);
        b.push_back('0');
        b.push_back('1');
        for (std::string_view s : {"Design", "Flowers", "Ann", "rose", "test file"}) pstring(b, s);
        if (v >= 90) {
            b.insert(b.end(), 14, 1);
            pstring(b, "HOOP 130x180");
            b.insert(b.end(), v >= 100 ? 38 : 30, 1);
            pstring(b, "");
            b.insert(b.end(), 34, 1);
        } else if (v >= 80) {
            b.insert(b.end(), 38, 1);
            pstring(b, "image.png");
            b.insert(b.end(), 26, 1);
        } else if (v >= 50) {
            b.insert(b.end(), v >= 60 ? 36 : 24, 0);
            pstring(b, "");
            b.insert(b.end(), 24, 0);
        }
        if (v >= 50) {
            u16(b, fill_patterns);
            u16(b, 0);
            u16(b, 0);
            u16(b, static_cast<unsigned>(threads.size()));
            for (const auto& t : threads) {
                Bytes object = pes_thread_object(t);
                b.insert(b.end(), object.begin(), object.end());
            }
        }
        u16(b, 0);  // no objects
        u32(b, 0);
        u32(b, 0);
    }
    std::uint32_t offset = static_cast<std::uint32_t>(b.size());
    // Writes the offset little-endian into bytes 8 to 11, which follow the magic when the version
    // has four characters.
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
    Bytes section = pec_section(std::move(indices), records_hex);
    b.insert(b.end(), section.begin(), section.end());
    return b;
}

}  // namespace quiltarium::embroidery::testing
