// Tajima DST: a 512-byte text header, then 3-byte records whose displacements are
// balanced-ternary sums (weights 1, 3, 9, 27, 81 on each axis, y pointing up).
// Layout and bit table as in formats.md section 2. The extended header lines
// (AU:, CP:, TC:) carry the author, the copyright and the thread colours.
#include <array>
#include <cstdio>

#include "embroidery/detail.hpp"

namespace quiltarium::embroidery::detail {

namespace {

constexpr std::size_t HEADER_SIZE = 512;
constexpr int MAX_MOVE = 121;  // 1 + 3 + 9 + 27 + 81

// Contribution of one record byte to x and y with unit weights, in the layout of
// the first byte (bits 0/1: x +1/-1, bits 2/3: x +9/-9, bits 4/5: y -9/+9,
// bits 6/7: y -1/+1). The second byte is the same layout times 3; bits 2-5 of
// the third byte are that of the first times 9.
struct UnitTables {
    std::array<signed char, 256> x{};
    std::array<signed char, 256> y{};
    UnitTables() {
        for (int b = 0; b < 256; ++b) {
            int vx = 0, vy = 0;
            if (b & 0x01) vx += 1;
            if (b & 0x02) vx -= 1;
            if (b & 0x04) vx += 9;
            if (b & 0x08) vx -= 9;
            if (b & 0x10) vy -= 9;
            if (b & 0x20) vy += 9;
            if (b & 0x40) vy -= 1;
            if (b & 0x80) vy += 1;
            x[b] = static_cast<signed char>(vx);
            y[b] = static_cast<signed char>(vy);
        }
    }
};
const UnitTables& units() {
    static const UnitTables tables;
    return tables;
}

// Bits of the three bytes that encode one axis value in -121..121.
struct AxisBits {
    std::uint8_t b0 = 0, b1 = 0, b2 = 0;
};
// Weight 81, 27, 9, 3, 1 with the thresholds 40, 13, 4, 1, 0 (the sum of all
// smaller weights): greedy balanced-ternary digits.
AxisBits encode_axis(int v, bool is_x) {
    struct Digit {
        int weight, threshold;
        int byte;
        std::uint8_t plus_x, minus_x, plus_y, minus_y;
    };
    static constexpr Digit digits[] = {
        {81, 40, 2, 0x04, 0x08, 0x20, 0x10}, {27, 13, 1, 0x04, 0x08, 0x20, 0x10},
        {9, 4, 0, 0x04, 0x08, 0x20, 0x10},   {3, 1, 1, 0x01, 0x02, 0x80, 0x40},
        {1, 0, 0, 0x01, 0x02, 0x80, 0x40},
    };
    AxisBits bits;
    for (const Digit& d : digits) {
        std::uint8_t bit = 0;
        if (v > d.threshold) {
            bit = is_x ? d.plus_x : d.plus_y;
            v -= d.weight;
        } else if (v < -d.threshold) {
            bit = is_x ? d.minus_x : d.minus_y;
            v += d.weight;
        }
        (d.byte == 0 ? bits.b0 : d.byte == 1 ? bits.b1 : bits.b2) |= bit;
    }
    return bits;
}

struct EncodeTable {
    std::array<AxisBits, 2 * MAX_MOVE + 1> x, y;
    EncodeTable() {
        for (int v = -MAX_MOVE; v <= MAX_MOVE; ++v) {
            x[v + MAX_MOVE] = encode_axis(v, true);
            y[v + MAX_MOVE] = encode_axis(v, false);
        }
    }
};
const EncodeTable& encoding() {
    static const EncodeTable table;
    return table;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The key of a header line ("TC" of " TC: ...") and the value after the colon,
// or no key.
struct HeaderLine {
    std::string key;
    std::string_view value;
};
HeaderLine split_line(std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.size() < 3 || line[2] != ':') return {};
    return {std::string(line.substr(0, 2)), line.substr(3)};
}

// Fields the writer works out from the stitches; every other line is carried over.
bool is_fixed_key(std::string_view key) {
    static constexpr std::string_view fixed[] = {"LA", "ST", "CO", "+X", "-X", "+Y", "-Y",
                                                 "AX", "AY", "MX", "MY", "PD"};
    for (std::string_view k : fixed)
        if (k == key) return true;
    return false;
}

// The value of a TC: line: "#RRGGBB,description,catalog", the catalog after the
// last comma. Blanks around the colour and the # are optional. A colour of other
// than six hex digits (#RGB, eight digits with an alpha of unknown place) has more
// than one reading and makes no thread here; the line itself is carried over.
bool parse_thread_line(std::string_view value, Thread& thread) {
    std::string_view color = value.substr(0, value.find(','));
    std::string_view rest = color.size() < value.size() ? value.substr(color.size() + 1) : std::string_view{};
    bool has_rest = color.size() < value.size();
    while (!color.empty() && is_blank(color.front())) color.remove_prefix(1);
    while (!color.empty() && is_blank(color.back())) color.remove_suffix(1);
    if (!color.empty() && color.front() == '#') color.remove_prefix(1);
    if (color.size() != 6) return false;
    std::uint32_t rgb = 0;
    for (char c : color) {
        int d = hex_digit(c);
        if (d < 0) return false;
        rgb = (rgb << 4) | static_cast<std::uint32_t>(d);
    }
    thread = Thread{};
    thread.color = rgb;
    if (!has_rest) return true;
    auto last = rest.rfind(',');
    if (last == std::string_view::npos) {
        thread.description = trim(rest);
    } else {
        thread.description = trim(rest.substr(0, last));
        thread.catalog_number = trim(rest.substr(last + 1));
    }
    return true;
}

void read_header(std::span<const std::uint8_t> header, Pattern& pattern) {
    std::string line;
    auto take_line = [&] {
        HeaderLine h = split_line(line);
        if (h.key.empty() || !is_fixed_key(h.key)) {
            // Kept as stored, blank lines aside.
            if (!trim(line).empty()) pattern.header_lines.push_back(line);
        }
        if (!h.key.empty()) {
            std::string value = trim(h.value);
            Thread thread;
            if (h.key == "LA") pattern.metadata["name"] = value;
            else if (h.key == "AU") pattern.metadata["author"] = value;
            else if (h.key == "CP") pattern.metadata["copyright"] = value;
            else if (h.key == "TC" && parse_thread_line(h.value, thread)) pattern.threads.push_back(thread);
        }
        line.clear();
    };
    std::size_t end = 0;
    for (; end < header.size() && header[end] != 0x1A; ++end) {
        const std::uint8_t b = header[end];
        if (b == '\r' || b == '\n') take_line();
        else line.push_back(static_cast<char>(b));
    }
    // A thread colour line cut by the end of the header (0x1A, or the 512th byte)
    // has two readings: readers that take only lines ended by CR or LF skip it, and
    // we read it. Written back it would get its CR, and those readers would then see
    // a colour they did not see before.
    if (split_line(line).key == "TC")
        pattern.colors_ambiguous = "the DST header's last thread colour line has no line end before the header ends";
    take_line();
    // Readers differ on a header that goes on after its end-of-text byte: some stop
    // there, others read every line of the 512 bytes. Thread colour lines past the
    // byte give the design other colours in the second kind of reader.
    std::string_view rest(reinterpret_cast<const char*>(header.data()) + std::min(end + 1, header.size()),
                          header.size() - std::min(end + 1, header.size()));
    while (!rest.empty()) {
        const std::size_t stop = rest.find_first_of("\r\n\x1A");
        if (split_line(rest.substr(0, stop)).key == "TC") {
            pattern.colors_ambiguous = "the DST header has thread colour lines after its end-of-text byte";
            break;
        }
        rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop + 1);
    }
    if (auto it = pattern.metadata.find("name"); it != pattern.metadata.end() && it->second.empty())
        pattern.metadata.erase(it);
}

// The header lines after the fixed fields: the stored lines where the pattern
// still agrees with them, and lines made from the pattern for the rest.
std::vector<std::string> extra_lines(const Pattern& pattern) {
    // The stored TC: lines stand only as a whole, and only while they give exactly
    // the pattern's threads.
    std::vector<Thread> stored_threads;
    bool any_tc = false;
    for (const std::string& line : pattern.header_lines) {
        HeaderLine h = split_line(line);
        Thread t;
        if (h.key == "TC") {
            any_tc = true;
            if (parse_thread_line(h.value, t)) stored_threads.push_back(t);
        }
    }
    const bool keep_tc = any_tc && stored_threads == pattern.threads;

    std::vector<std::string> lines;
    bool wrote_author = false, wrote_copyright = false;
    auto meta = [&](const char* key) -> std::string {
        auto it = pattern.metadata.find(key);
        return it == pattern.metadata.end() ? std::string() : it->second;
    };
    for (const std::string& line : pattern.header_lines) {
        HeaderLine h = split_line(line);
        if (h.key == "TC" && !keep_tc) continue;
        if (h.key == "AU" || h.key == "CP") {
            bool& done = h.key == "AU" ? wrote_author : wrote_copyright;
            if (done || trim(h.value) != meta(h.key == "AU" ? "author" : "copyright")) continue;
            done = true;
        }
        // As stored; only what would end the line or the header cannot stay.
        std::string kept = line.substr(0, 508);
        for (char& c : kept)
            if (c == '\r' || c == '\n' || c == '\x1A') c = ' ';
        lines.push_back(std::move(kept));
    }
    std::string author = meta("author"), copyright = meta("copyright");
    if (!wrote_author && !author.empty()) lines.push_back("AU:" + header_text(author, 200));
    if (!wrote_copyright && !copyright.empty()) lines.push_back("CP:" + header_text(copyright, 200));
    if (!keep_tc) {
        char field[16];
        for (const Thread& t : pattern.threads) {
            std::snprintf(field, sizeof field, "TC:#%06X,", t.color & 0xFFFFFF);
            std::string catalog = header_text(t.catalog_number, 200);
            for (char& c : catalog)
                if (c == ',') c = ' ';
            lines.push_back(field + header_text(t.description, 200) + "," + catalog);
        }
    }
    return lines;
}

}  // namespace

Pattern read_dst(std::span<const std::uint8_t> data, RecordSink& records) {
    if (data.size() < HEADER_SIZE)
        fail("dst", "header truncated: the file has " + std::to_string(data.size()) + " bytes, the header alone 512");
    Pattern pattern;
    read_header(data.first(HEADER_SIZE), pattern);

    const UnitTables& u = units();
    std::size_t count = (data.size() - HEADER_SIZE) / 3;
    records.reserve(count + 1);
    long long x = 0, y = 0;  // y downward: the file's dy is negated
    bool sequins = false;
    const std::uint8_t* p = data.data() + HEADER_SIZE;
    auto odd_form = [&](std::size_t i, const char* what) {
        if (pattern.commands_ambiguous.empty())
            pattern.commands_ambiguous = "record " + std::to_string(i) + " " + what;
    };
    for (std::size_t i = 0; i < count; ++i, p += 3) {
        std::uint8_t b0 = p[0], b1 = p[1], b2 = p[2];
        // Precedence of the kinds as most readers apply it (formats.md 2.3).
        if ((b2 & 0xF3) == 0xF3) {  // END
            if (b0 != 0 || b1 != 0 || b2 != 0xF3) odd_form(i, "is an end record other than 00 00 F3");
            break;
        }
        // Readers that test single bits (bit 7 jump, bit 6 stop) and readers that
        // test the kinds below agree only when the two low bits of b2 are set; a
        // weight with both its + and - bits set sums to 0 but cannot be written
        // again as stored.
        if ((b2 & 0x03) != 0x03) odd_form(i, "lacks the two set bits of its third byte");
        auto both_bits = [](std::uint8_t b, std::uint8_t pairs) { return (b & (b >> 1) & pairs) != 0; };
        if (both_bits(b0, 0x55) || both_bits(b1, 0x55) || both_bits(b2, 0x14))
            odd_form(i, "sets both the plus and the minus bit of one weight");
        int b2x = b2 & 0x3C;
        x += u.x[b0] + 3 * u.x[b1] + 9 * u.x[b2x];
        y -= u.y[b0] + 3 * u.y[b1] + 9 * u.y[b2x];
        std::uint32_t command;
        if ((b2 & 0xC3) == 0xC3) {
            command = COLOR_CHANGE;
        } else if ((b2 & 0x43) == 0x43) {
            command = SEQUIN_MODE;
            sequins = !sequins;
        } else if ((b2 & 0x83) == 0x83) {
            command = sequins ? SEQUIN_EJECT : JUMP;
        } else {
            command = STITCH;
        }
        records.push(static_cast<double>(x), static_cast<double>(y), command);
    }
    records.push(static_cast<double>(x), static_cast<double>(y), END);
    records.finish();
    return pattern;
}

void write_dst(const Pattern& pattern, Bytes& out) {
    const EncodeTable& enc = encoding();
    Bytes records;
    records.reserve(pattern.stitches.size() * 3 + 3);
    WritePosition pos("dst");
    long long min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // y in file orientation (up)
    std::size_t record_count = 0, color_changes = 0;
    bool sequins = false, ended = false;

    for (std::size_t i = 0; i < pattern.stitches.size(); ++i) {
        const Stitch& s = pattern.stitches[i];
        std::uint32_t command = command_of(s);
        if (ended)
            fail("dst", "record " + std::to_string(i) + " (" + command_name(command) +
                            ") follows the end record; a DST file ends there");
        Displacement d = pos.to(s, i);
        long long dy_up = -d.dy;
        auto refuse_move = [&] {
            fail("dst", "record " + std::to_string(i) + " (" + command_name(command) + ") moves by (" +
                            std::to_string(d.dx) + ", " + std::to_string(d.dy) + "); a DST record holds -121..121 per axis");
        };
        std::uint8_t kind;
        switch (command) {
            case STITCH: kind = 0x03; break;
            case JUMP:
                if (sequins)
                    fail("dst", "record " + std::to_string(i) + " is a jump while sequin mode is on; DST would store a sequin eject");
                kind = 0x83;
                break;
            case SEQUIN_EJECT:
                if (!sequins)
                    fail("dst", "record " + std::to_string(i) + " ejects a sequin while sequin mode is off; DST would store a jump");
                kind = 0x83;
                break;
            case COLOR_CHANGE:
            case STOP:  // DST has one code for both
                kind = 0xC3;
                ++color_changes;
                break;
            case SEQUIN_MODE:
                kind = 0x43;
                sequins = !sequins;
                break;
            case END:
                if (!d.zero())
                    fail("dst", "the end record (record " + std::to_string(i) + ") moves the needle; DST's end record cannot");
                ended = true;
                continue;
            case TRIM:
                fail("dst", "record " + std::to_string(i) + " is a trim; DST has no code for a trim");
            default:
                fail("dst", "record " + std::to_string(i) + " has " + command_name(command) + ", which DST has no code for");
        }
        if (d.dx < -MAX_MOVE || d.dx > MAX_MOVE || dy_up < -MAX_MOVE || dy_up > MAX_MOVE) refuse_move();
        const AxisBits& bx = enc.x[d.dx + MAX_MOVE];
        const AxisBits& by = enc.y[dy_up + MAX_MOVE];
        records.push_back(bx.b0 | by.b0);
        records.push_back(bx.b1 | by.b1);
        records.push_back(static_cast<std::uint8_t>(kind | bx.b2 | by.b2));
        ++record_count;
        pos.advance(d);
        long long yu = -pos.y();
        if (pos.x() < min_x) min_x = pos.x();
        if (pos.x() > max_x) max_x = pos.x();
        if (yu < min_y) min_y = yu;
        if (yu > max_y) max_y = yu;
    }
    records.insert(records.end(), {0x00, 0x00, 0xF3});
    ++record_count;

    // Header: fixed fields at the positions common software writes them, then the
    // extended lines, 0x1A, and space padding to 512 bytes.
    auto fits = [](long long v, int width) {
        long long limit = 1;
        for (int i = 0; i < width; ++i) limit *= 10;
        return v < limit;
    };
    long long end_x = pos.x(), end_y = -pos.y();
    if (!fits(record_count, 7) || !fits(color_changes, 3) || !fits(max_x, 5) || !fits(-min_x, 5) ||
        !fits(max_y, 5) || !fits(-min_y, 5) || !fits(end_x < 0 ? -end_x : end_x, 5) || !fits(end_y < 0 ? -end_y : end_y, 5))
        fail("dst", "the design is too large for the DST header fields");

    std::string header;
    char field[128];
    auto name = pattern.metadata.find("name");
    std::string label = header_text(name == pattern.metadata.end() ? "" : name->second, 16);
    std::snprintf(field, sizeof field, "LA:%-16s\r", label.c_str());
    header += field;
    std::snprintf(field, sizeof field, "ST:%7zu\rCO:%3zu\r", record_count, color_changes);
    header += field;
    std::snprintf(field, sizeof field, "+X:%5lld\r-X:%5lld\r+Y:%5lld\r-Y:%5lld\r", max_x, -min_x, max_y, -min_y);
    header += field;
    std::snprintf(field, sizeof field, "AX:%c%5lld\rAY:%c%5lld\r", end_x < 0 ? '-' : '+', end_x < 0 ? -end_x : end_x,
                  end_y < 0 ? '-' : '+', end_y < 0 ? -end_y : end_y);
    header += field;
    header += "MX:+    0\rMY:+    0\rPD:******\r";
    for (const std::string& line : extra_lines(pattern)) header += line + "\r";
    if (header.size() + 1 > HEADER_SIZE)
        fail("dst", "the thread list and header lines do not fit the 512-byte DST header (" +
                        std::to_string(pattern.threads.size()) + " threads)");
    header += '\x1A';
    header.resize(HEADER_SIZE, ' ');

    out.reserve(out.size() + HEADER_SIZE + records.size());
    put_text(out, header);
    out.insert(out.end(), records.begin(), records.end());
}

}  // namespace quiltarium::embroidery::detail
