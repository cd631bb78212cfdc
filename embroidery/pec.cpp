// Brother PEC: the machine section of PEC and PES files. A 512-byte part with the
// label and the colour list (PEC palette indices), the stitch block, and the
// monochrome thumbnails the machines display. Layout, record encoding and
// thumbnail frame as in formats.md section 5.
//
// A record is an x part then a y part, each either one byte (7-bit two's
// complement) or two bytes (marker 0x80, flags 0x20 trim and 0x10 jump, 12-bit
// two's complement). At a record start FE B0 xx is a colour change and FF the end.
#include <algorithm>
#include <array>
#include <cmath>

#include "embroidery/detail.hpp"

namespace quiltarium::embroidery {

namespace {

constexpr int LONG_MIN_VALUE = -2048;
constexpr int LONG_MAX_VALUE = 2047;

}  // namespace

namespace pec {

void records::out_of_range(int dx, int dy, const char* what) {
    detail::fail("pec", std::string("a ") + what + " by (" + std::to_string(dx) + ", " + std::to_string(dy) +
                            ") does not fit one record; PEC holds -2048..2047 per axis");
}

void encode_stitches(const Pattern& pattern, Bytes& out) {
    detail::WritePosition pos("pec");
    bool toggle = true;  // the first colour change of a block writes 02, then 01, 02, ...
    bool pending_trim = false;
    auto as_int = [](long long v) {
        // Beyond the record range the emitters refuse; keep the value out of range.
        return static_cast<int>(std::clamp<long long>(v, LONG_MIN_VALUE - 1, LONG_MAX_VALUE + 1));
    };
    for (std::size_t i = 0; i < pattern.stitches.size(); ++i) {
        const Stitch& s = pattern.stitches[i];
        std::uint32_t command = detail::command_of(s);
        detail::Displacement d = pos.to(s, i);
        auto must_not_move = [&] {
            if (!d.zero())
                detail::fail("pec", "record " + std::to_string(i) + " (" + detail::command_name(command) +
                                        ") moves the needle; a PEC " + detail::command_name(command) + " cannot");
        };
        // PEC has no stand-alone trim: a trim is the flag of the move that follows.
        if (command == TRIM) {
            must_not_move();
            pending_trim = true;
            continue;
        }
        if (pending_trim) {
            pending_trim = false;
            if (command == JUMP) {
                emit_trim_jump(out, as_int(d.dx), as_int(d.dy));
                pos.advance(d);
                continue;
            }
            emit_trim_jump(out, 0, 0);
        }
        switch (command) {
            case STITCH: emit_stitch(out, as_int(d.dx), as_int(d.dy)); break;
            case JUMP: emit_jump(out, as_int(d.dx), as_int(d.dy)); break;
            case COLOR_CHANGE:
            case STOP:  // a stop is a change to the same thread
                must_not_move();
                out.insert(out.end(), {0xFE, 0xB0, static_cast<std::uint8_t>(toggle ? 0x02 : 0x01)});
                toggle = !toggle;
                break;
            case END:
                must_not_move();
                out.push_back(0xFF);
                return;
            default:
                detail::fail("pec", "record " + std::to_string(i) + " has " + detail::command_name(command) +
                                        ", which PEC has no code for");
        }
        pos.advance(d);
    }
    if (pending_trim) emit_trim_jump(out, 0, 0);
}

}  // namespace pec

namespace detail {

namespace {

constexpr std::size_t FIRST_PART = 512;
constexpr int THUMB_STRIDE = 6;
constexpr int THUMB_HEIGHT = 38;
constexpr std::size_t THUMB_SIZE = THUMB_STRIDE * THUMB_HEIGHT;

int decode_short(std::uint8_t a) { return a >= 0x40 ? a - 128 : a; }
int decode_long(std::uint8_t a, std::uint8_t b) {
    int v = ((a & 0x0F) << 8) | b;
    return v >= 0x800 ? v - 0x1000 : v;
}

// The rounded frame every PE-Design thumbnail has.
std::array<std::uint8_t, THUMB_SIZE> blank_thumbnail() {
    std::array<std::uint8_t, THUMB_SIZE> t{};
    auto row = [&](int r, std::array<std::uint8_t, 6> bytes) {
        std::copy(bytes.begin(), bytes.end(), t.begin() + r * THUMB_STRIDE);
    };
    row(1, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    row(36, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
    row(2, {0x08, 0, 0, 0, 0, 0x10});
    row(35, {0x08, 0, 0, 0, 0, 0x10});
    row(3, {0x04, 0, 0, 0, 0, 0x20});
    row(34, {0x04, 0, 0, 0, 0, 0x20});
    for (int r = 4; r <= 33; ++r) row(r, {0x02, 0, 0, 0, 0, 0x40});
    return t;
}

// The smallest rectangle holding the points added.
struct Bounds {
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    bool any = false;
    void add(double x, double y) {
        if (!any) min_x = max_x = x, min_y = max_y = y, any = true;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
};

// Thumbnail 0 shows every stitch, thumbnail i+1 the stitches of colour-list entry
// i: one pixel per stitch point, the design centred and scaled into the frame.
// `stitched` bounds the finite points of the stitches before the first END.
void write_thumbnails(const Pattern& pattern, std::size_t entries, const Bounds& stitched, Bytes& out) {
    const auto blank = blank_thumbnail();
    std::size_t base = out.size();
    for (std::size_t i = 0; i <= entries; ++i) out.insert(out.end(), blank.begin(), blank.end());

    if (!stitched.any) return;
    const double min_x = stitched.min_x, max_x = stitched.max_x, min_y = stitched.min_y, max_y = stitched.max_y;
    double w = max_x - min_x, h = max_y - min_y;
    double cx = (min_x + max_x) / 2, cy = (min_y + max_y) / 2;
    auto scale_for = [&](double border) {
        double sx = w > 0 ? (48 - border) / w : 1e9, sy = h > 0 ? (38 - border) / h : 1e9;
        double scale = std::min(sx, sy);
        return scale >= 1e9 ? 1.0 : scale;
    };
    const double scale_all = scale_for(4), scale_block = scale_for(5);
    // The images are drawn as rows of 48 bits (bit n is pixel n, the bit order of
    // the stored bytes) and merged into the frames at the end: stores to a byte
    // buffer in the loop would make the compiler reload everything after each one.
    using Image = std::array<std::uint64_t, THUMB_HEIGHT>;
    std::vector<Image> images(entries + 1, Image{});
    auto plot = [&](Image& image, double x, double y, double scale) {
        double px = (x - cx) * scale + 24, py = (y - cy) * scale + 19;
        // Negative values are off the image, so truncation is the floor here.
        if (!(px >= 0 && px < 48 && py >= 0 && py < THUMB_HEIGHT)) return;
        int ix = static_cast<int>(px), iy = static_cast<int>(py);
        image[iy] |= std::uint64_t{1} << ix;
    };
    std::size_t block = 0;
    for (const Stitch& s : pattern.stitches) {
        std::uint32_t c = command_of(s);
        if (c == END) break;
        if (c == COLOR_CHANGE || c == STOP) ++block;
        if (c != STITCH || !std::isfinite(s.x) || !std::isfinite(s.y)) continue;
        plot(images[0], s.x, s.y, scale_all);
        if (block < entries) plot(images[block + 1], s.x, s.y, scale_block);
    }
    for (std::size_t i = 0; i < images.size(); ++i)
        for (int row = 0; row < THUMB_HEIGHT; ++row)
            for (int byte = 0; byte < THUMB_STRIDE; ++byte)
                out[base + i * THUMB_SIZE + row * THUMB_STRIDE + byte] |=
                    static_cast<std::uint8_t>(images[i][row] >> (8 * byte));
}

}  // namespace

std::vector<std::uint8_t> read_pec_section(std::span<const std::uint8_t> data, std::size_t start,
                                           std::string_view format, Pattern& pattern, RecordSink& records) {
    ByteReader r(data, format);
    r.seek(start, "PEC section");
    if (r.text(3, "PEC section") != "LA:")
        fail(format, "the PEC section at byte " + std::to_string(start) + " does not start with LA:");
    std::string label = trim(r.text(16, "PEC label"));
    if (!label.empty()) pattern.metadata["name"] = label;
    r.seek(start + 48, "PEC colour list");
    std::uint8_t last = r.u8("PEC colour list");
    std::size_t count = last == 0xFF ? 0 : last + 1u;  // 0xFF: no colours
    std::vector<std::uint8_t> indices;
    indices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) indices.push_back(r.u8("PEC colour list"));

    // Stitch block: 00 00, u24 length, 31 FF F0, width, height, 01E0, 01B0, then the
    // records. The records are bounded by the end code and by the data, not by the
    // stored length: writers that keep the length in 16 bits would cut large
    // designs short.
    r.seek(start + FIRST_PART, "PEC stitch block");
    r.skip(2, "PEC stitch block header");
    const std::uint32_t length = r.u16("PEC stitch block header") | (static_cast<std::uint32_t>(r.u8("PEC stitch block header")) << 16);
    r.skip(7, "PEC stitch block header");
    std::size_t pos = start + FIRST_PART + 16;
    // A blank design ends the block right after the height, without 01E0/01B0:
    // FF there, in a block too short to reach the records. In a longer block an
    // FF there is just that field's byte.
    if (r.u8("PEC stitch block") == 0xFF && length < 16) pos = start + FIRST_PART + 12;

    const std::size_t n = data.size();
    records.reserve((n > pos ? (n - pos) / 2 : 0) + 1);
    long long x = 0, y = 0;
    auto truncated = [&] {
        fail(format, "stitch block truncated at byte " + std::to_string(pos) + ": no end code before the end of the file");
    };
    for (;;) {
        if (pos >= n) truncated();
        std::uint8_t a = data[pos];
        if (a == 0xFF) break;
        if (a == 0xFE && pos + 1 < n && data[pos + 1] == 0xB0) {
            if (pos + 3 > n) truncated();
            records.push(static_cast<double>(x), static_cast<double>(y), COLOR_CHANGE);
            pos += 3;
            continue;
        }
        std::uint8_t flags = 0;
        int axis_flags[2] = {-1, -1};  // -1: short form
        int v[2];
        for (int axis = 0; axis < 2; ++axis) {
            if (pos >= n) truncated();
            std::uint8_t b = data[pos];
            if (b & 0x80) {
                if (pos + 2 > n) truncated();
                flags |= b & 0x30;
                axis_flags[axis] = b & 0x30;
                v[axis] = decode_long(b, data[pos + 1]);
                pos += 2;
            } else {
                v[axis] = decode_short(b);
                pos += 1;
            }
        }
        // Readers that look at one part's flags, or that let the trim win, read a
        // record otherwise than we do unless both parts carry the same single flag.
        if (flags != 0 && (axis_flags[0] != axis_flags[1] || flags == 0x30) && pattern.commands_ambiguous.empty())
            pattern.commands_ambiguous = "the record at byte " + std::to_string(pos) +
                                         " has flags that readers take differently (on one part only, or trim and jump)";
        x += v[0];
        y += v[1];
        // Jump wins when both flags are set; a trim flag alone is a trim, then
        // the move.
        if (flags & 0x10) {
            records.push(static_cast<double>(x), static_cast<double>(y), JUMP);
        } else if (flags & 0x20) {
            records.push(static_cast<double>(x - v[0]), static_cast<double>(y - v[1]), TRIM);
            records.push(static_cast<double>(x), static_cast<double>(y), JUMP);
        } else {
            records.push(static_cast<double>(x), static_cast<double>(y), STITCH);
        }
    }
    records.push(static_cast<double>(x), static_cast<double>(y), END);
    records.finish();

    // Readers disagree on colours the list does not give exactly: an index beyond
    // the palette (taken modulo its size, or as something else), and blocks beyond
    // the list (none at all when the count byte is FF).
    std::size_t blocks = 0;
    if (records.count() > 1) blocks = 1 + records.color_changes();
    for (std::size_t i = 0; i < indices.size() && pattern.colors_ambiguous.empty(); ++i)
        if (indices[i] > 64)
            pattern.colors_ambiguous = "colour-list entry " + std::to_string(i) + " is " + std::to_string(indices[i]) +
                                       ", beyond the PEC palette (0 to 64)";
    if (pattern.colors_ambiguous.empty() && blocks > indices.size())
        pattern.colors_ambiguous = "the design has " + std::to_string(blocks) + " colour blocks but the PEC colour list " +
                                   std::to_string(indices.size()) + " entries";
    return indices;
}

Pattern read_pec(std::span<const std::uint8_t> data, RecordSink& records) {
    static constexpr std::string_view magic = "#PEC0001";
    if (data.size() < magic.size() || std::string_view(reinterpret_cast<const char*>(data.data()), magic.size()) != magic)
        fail("pec", "the file does not start with #PEC0001");
    Pattern pattern;
    for (std::uint8_t index : read_pec_section(data, magic.size(), "pec", pattern, records))
        pattern.threads.push_back(pec_palette_thread(index));
    return pattern;
}

PecColors pec_colors(const Pattern& pattern, const std::vector<ColorBlock>& blocks, std::string_view format) {
    if (blocks.size() > 255)
        fail(format, std::to_string(blocks.size()) + " colour blocks do not fit the PEC colour list (at most 255)");
    PecColors result;
    for (const ColorBlock& b : blocks) result.colors.push_back(thread_color(pattern, b.thread));
    auto palette = pec_palette();

    // A palette index the thread was read with stays (the machine names the thread
    // from it), in a PEC file only while it still gives the thread's colour.
    std::vector<int> kept(blocks.size(), -1);
    bool taken[65] = {};
    taken[0] = true;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const int t = blocks[i].thread;
        if (t < 0 || t >= static_cast<int>(pattern.threads.size())) continue;
        const Thread& thread = pattern.threads[t];
        if (thread.pec_index < 0 || thread.pec_index > 64) continue;
        if (format == "pec" && palette[thread.pec_index].rgb != (thread.color & 0xFFFFFF)) continue;
        kept[i] = thread.pec_index;
        taken[thread.pec_index] = true;
    }

    // Distinct colours get distinct indices where the palette allows: exact matches
    // first, then the nearest free entry in order of first appearance. Entries
    // 62-64 are machine functions rather than colours, so only exact matches use them.
    std::vector<std::uint32_t> distinct;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (kept[i] < 0 && std::find(distinct.begin(), distinct.end(), result.colors[i]) == distinct.end())
            distinct.push_back(result.colors[i]);
    std::vector<int> chosen(distinct.size(), -1);
    for (std::size_t i = 0; i < distinct.size(); ++i)
        for (int k = 1; k <= 64; ++k)
            if (!taken[k] && palette[k].rgb == distinct[i]) {
                chosen[i] = k;
                taken[k] = true;
                break;
            }
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        if (chosen[i] >= 0) continue;
        int k = nearest_index(palette, distinct[i], 1, 61, taken);
        if (k < 0) k = nearest_index(palette, distinct[i], 1, 61);
        chosen[i] = k;
        taken[k] = true;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (kept[i] >= 0) {
            result.indices.push_back(static_cast<std::uint8_t>(kept[i]));
            continue;
        }
        auto at = std::find(distinct.begin(), distinct.end(), result.colors[i]) - distinct.begin();
        result.indices.push_back(static_cast<std::uint8_t>(chosen[at]));
    }
    return result;
}

void write_pec_section(const Pattern& pattern, const PecColors& colors, Bytes& out, const PecStitchEncoder& encoder,
                       std::string_view format) {
    const std::size_t start = out.size();
    auto name = pattern.metadata.find("name");
    std::string label = header_text(name == pattern.metadata.end() ? "" : name->second, 16);
    label.resize(16, ' ');
    put_text(out, "LA:");
    put_text(out, label);
    put_u8(out, 0x0D);
    out.insert(out.end(), 11, 0x20);
    // Bytes 31..47 as PE-Design writes them: thumbnail stride 6, height 38.
    out.insert(out.end(), {0xFF, 0xFF, 0x00, THUMB_STRIDE, THUMB_HEIGHT, 0x20, 0x20, 0x20, 0x20, 0x64, 0x20, 0x00,
                           0x20, 0x00, 0x20, 0x20, 0x20});
    const std::size_t entries = colors.indices.size();
    put_u8(out, entries == 0 ? 0xFF : static_cast<unsigned>(entries - 1));
    out.insert(out.end(), colors.indices.begin(), colors.indices.end());
    out.resize(start + FIRST_PART, 0x20);

    // Design size over every needle position the records reach, and in the same
    // pass the bounds of the stitches the thumbnails show.
    Bounds reached, stitched;
    for (const Stitch& s : pattern.stitches) {
        const std::uint32_t c = command_of(s);
        if (c == END) break;
        if (c == STITCH && std::isfinite(s.x) && std::isfinite(s.y)) stitched.add(s.x, s.y);
        if (!(std::fabs(s.x) <= 1e9 && std::fabs(s.y) <= 1e9)) continue;
        reached.add(s.x, s.y);
    }
    // The size fields are informative (s16); the records carry the design.
    int width = static_cast<int>(std::min<long long>(round_half_even(reached.max_x - reached.min_x), 32767));
    int height = static_cast<int>(std::min<long long>(round_half_even(reached.max_y - reached.min_y), 32767));

    const std::size_t block = out.size();
    put_u16(out, 0);
    put_u24(out, 0);  // length, patched below
    out.insert(out.end(), {0x31, 0xFF, 0xF0});
    put_s16(out, width);
    put_s16(out, height);
    put_u16(out, 0x01E0);
    put_u16(out, 0x01B0);
    if (encoder) encoder(pattern, out);
    else pec::encode_stitches(pattern, out);
    // From the back: the END, where there is one, is nearly always the last record.
    bool has_end = std::any_of(pattern.stitches.rbegin(), pattern.stitches.rend(),
                               [](const Stitch& s) { return command_of(s) == END; });
    if (!has_end) out.push_back(0xFF);  // the block must end with the end code
    std::size_t length = out.size() - block;
    if (length > 0xFFFFFF) fail(format, "the stitch block is too long for PEC (" + std::to_string(length) + " bytes)");
    out[block + 2] = static_cast<std::uint8_t>(length);
    out[block + 3] = static_cast<std::uint8_t>(length >> 8);
    out[block + 4] = static_cast<std::uint8_t>(length >> 16);

    write_thumbnails(pattern, entries, stitched, out);
}

void write_pec(const Pattern& pattern, Bytes& out, const PecStitchEncoder& encoder) {
    PecColors colors = pec_colors(pattern, color_blocks(pattern, true), "pec");
    out.reserve(out.size() + 8 + FIRST_PART + 16 + pattern.stitches.size() * 3 + (colors.indices.size() + 1) * THUMB_SIZE);
    put_text(out, "#PEC0001");
    write_pec_section(pattern, colors, out, encoder, "pec");
}

}  // namespace detail

}  // namespace quiltarium::embroidery
