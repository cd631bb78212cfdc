// Brother PES: a design section (header strings, page settings, the RGB thread
// list from version 5 on, and the CEmbOne/CSewSeg objects PE-Design displays),
// followed by a PEC section that carries the stitches the machines sew. Readers
// take the stitches from the PEC section in every version; layouts as in
// formats.md section 6. The writer writes version 6 with one thread object per
// thread and the PE-Design form of the object section and trailer.
#include <algorithm>
#include <cmath>

#include "embroidery/detail.hpp"

namespace quiltarium::embroidery::detail {

namespace {

constexpr const char* META_KEYS[] = {"name", "category", "author", "keywords", "comments"};

struct PesHeader {
    std::map<std::string, std::string> strings;
    std::vector<Thread> threads;
    bool thread_list = false;  // an RGB thread list was read
};

int parse_version(std::span<const std::uint8_t> data) {
    int v = 0;
    for (int i = 4; i < 8; ++i) {
        if (data[i] < '0' || data[i] > '9') return -1;
        v = v * 10 + (data[i] - '0');
    }
    return v;
}

// Reads what versions 4 to 10 keep before the PEC section. Anything that cannot
// be read leaves the thread list empty; the stitches come from PEC regardless.
// Versions 5 to 10 differ only in what lies between the header strings and the
// pattern counts (formats.md 6.2); no layout is known for version 11 and later,
// so their colours come from the PEC palette.
PesHeader read_header(std::span<const std::uint8_t> design, int version) {
    PesHeader h;
    if (version < 40 || version >= 110) return h;
    try {
        ByteReader r(design, "pes", 12);
        r.skip(4, "PES header");
        for (const char* key : META_KEYS) {
            std::string value = r.pstring("PES header strings");
            if (!value.empty()) h.strings[key] = value;
        }
        if (version < 50) return h;
        if (version < 60) {
            r.skip(24, "PES page settings");
            r.pstring("PES image name");
            r.skip(24, "PES image transform");
        } else if (version < 80) {  // 6 and 7
            r.skip(36, "PES page settings");
            r.pstring("PES image name");
            r.skip(24, "PES image transform");
        } else if (version < 90) {
            r.skip(38, "PES page settings");
            r.pstring("PES image name");
            r.skip(26, "PES image transform");
        } else {  // 9 and 10
            r.skip(14, "PES page settings");
            r.pstring("PES hoop name");
            r.skip(version < 100 ? 30 : 38, "PES page settings");
            r.pstring("PES image name");
            r.skip(34, "PES image transform");
        }
        std::uint16_t fills = r.u16("PES pattern counts"), motifs = r.u16("PES pattern counts"),
                      feathers = r.u16("PES pattern counts");
        // Pattern data of undocumented layout precedes the threads: they cannot be
        // reached.
        if (fills != 0 || motifs != 0 || feathers != 0) return h;
        std::uint16_t count = r.u16("PES thread count");
        if (count > r.remaining() / 12) fail("pes", "the thread list of " + std::to_string(count) + " threads runs past the PEC section");
        std::vector<Thread> threads;
        threads.reserve(count);
        for (std::uint16_t i = 0; i < count; ++i) {
            Thread t;
            t.catalog_number = r.pstring("PES thread");
            std::uint32_t red = r.u8("PES thread"), green = r.u8("PES thread"), blue = r.u8("PES thread");
            t.color = (red << 16) | (green << 8) | blue;
            r.skip(1, "PES thread");  // 0x00
            t.thread_type = r.u32("PES thread");
            t.description = r.pstring("PES thread");
            t.brand = r.pstring("PES thread");
            t.chart = r.pstring("PES thread");
            threads.push_back(std::move(t));
        }
        h.threads = std::move(threads);
        h.thread_list = true;
    } catch (const FormatError&) {
        h.threads.clear();
        h.thread_list = false;
    }
    return h;
}

// Colours per colour block (formats.md 6.4): the whole thread list when it has an
// entry for every block; otherwise each distinct PEC index is bound to a thread
// of the list (one of the same RGB as the index's palette colour first, then the
// next unused in order) and to the palette colour once the list runs out. Every
// block's thread carries the block's PEC index. `ambiguous` tells when binding
// in order alone, as other readers do, would give a block another colour.
std::vector<Thread> block_threads(const std::vector<std::uint8_t>& indices, const std::vector<Thread>& list,
                                  bool& from_palette, std::string& ambiguous) {
    from_palette = false;
    if (list.size() >= indices.size() && !list.empty()) {
        std::vector<Thread> result = list;
        for (std::size_t i = 0; i < indices.size(); ++i) result[i].pec_index = indices[i];
        return result;
    }
    std::vector<Thread> result;
    result.reserve(indices.size());
    if (list.empty()) {
        for (std::uint8_t index : indices) result.push_back(pec_palette_thread(index));
        from_palette = !indices.empty();
        return result;
    }
    std::vector<std::uint8_t> order;
    for (std::uint8_t index : indices)
        if (std::find(order.begin(), order.end(), index) == order.end()) order.push_back(index);
    // In order alone: each index, when first seen, takes the next thread.
    std::vector<int> in_order(256, -1);
    for (std::size_t k = 0; k < order.size() && k < list.size(); ++k) in_order[order[k]] = static_cast<int>(k);

    std::vector<int> binding(256, -1);
    std::vector<bool> used(list.size(), false);
    for (std::uint8_t index : order) {
        std::uint32_t rgb = pec_palette_thread(index).color;
        for (std::size_t t = 0; t < list.size(); ++t)
            if (!used[t] && (list[t].color & 0xFFFFFF) == rgb) {
                binding[index] = static_cast<int>(t);
                used[t] = true;
                break;
            }
    }
    std::size_t next = 0;
    for (std::uint8_t index : order) {
        if (binding[index] >= 0) continue;
        while (next < list.size() && used[next]) ++next;
        if (next < list.size()) {
            binding[index] = static_cast<int>(next);
            used[next] = true;
        }
    }
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const std::uint8_t index = indices[i];
        const Thread chosen = binding[index] >= 0 ? list[binding[index]] : pec_palette_thread(index);
        const Thread other = in_order[index] >= 0 ? list[in_order[index]] : pec_palette_thread(index);
        if (binding[index] < 0) from_palette = true;
        if ((chosen.color & 0xFFFFFF) != (other.color & 0xFFFFFF) && ambiguous.empty())
            ambiguous = "the PES thread list has fewer threads than colour blocks, and colour block " + std::to_string(i) +
                        " gets another colour when its threads are bound in order than when bound by colour";
        result.push_back(chosen);
        result.back().pec_index = index;
    }
    return result;
}

void put_pstring(Bytes& out, std::string_view s) {
    if (s.size() > 255) s = s.substr(0, 255);
    put_u8(out, static_cast<unsigned>(s.size()));
    put_text(out, s);
}

// A segment of the object: its type (0 stitches, 1 jump), its colour, and where
// its points start in the list of all points (they end where the next one's start).
struct Segment {
    std::uint16_t type;
    std::uint16_t color;
    std::size_t first;
};

// The CEmbOne/CSewSeg object PE-Design shows: one segment per stitch run, a
// two-point jump segment per run of moves, page coordinates with the design
// centred at (1000, 1000). Returns false when the design does not fit the
// object's 16-bit fields; the file then has no object (machines and other
// readers use the PEC section either way).
bool write_object(const Pattern& pattern, const std::vector<ColorBlock>& blocks, Bytes& out) {
    std::vector<Segment> segments;
    std::vector<std::pair<std::int32_t, std::int32_t>> points;  // of every segment, in order
    points.reserve(pattern.stitches.size() + 1024);
    std::vector<std::pair<std::size_t, std::uint16_t>> color_list;  // segment index, colour
    std::size_t block = 0;
    auto color_of = [&](std::size_t b) -> std::uint16_t {
        return b < blocks.size() ? static_cast<std::uint16_t>(std::min(blocks[b].thread, 0xFFFF)) : 0;
    };
    std::uint16_t color = color_of(0);
    bool color_pending = true;
    bool open_stitch = false, open_jump = false;
    std::int32_t px = 0, py = 0;
    auto start_segment = [&](std::uint16_t type) {
        if (color_pending) {
            color_list.emplace_back(segments.size(), color);
            color_pending = false;
        }
        segments.push_back({type, color, points.size()});
        points.emplace_back(px, py);
    };
    for (const Stitch& s : pattern.stitches) {
        std::uint32_t c = command_of(s);
        if (c == END) break;
        if (!std::isfinite(s.x) || !std::isfinite(s.y) || std::fabs(s.x) > 1e6 || std::fabs(s.y) > 1e6) return false;
        auto x = static_cast<std::int32_t>(round_half_even(s.x));
        auto y = static_cast<std::int32_t>(round_half_even(s.y));
        switch (c) {
            case STITCH:
                if (!open_stitch) start_segment(0);
                points.emplace_back(x, y);
                open_stitch = true;
                open_jump = false;
                break;
            case COLOR_CHANGE:
            case STOP:
                ++block;
                color = color_of(block);
                color_pending = true;
                open_stitch = open_jump = false;
                break;
            default:  // moves without thread
                if (x == px && y == py) break;
                if (!open_jump) {
                    start_segment(1);
                    points.emplace_back(x, y);
                } else {
                    points.back() = {x, y};
                }
                open_jump = true;
                open_stitch = false;
                break;
        }
        px = x;
        py = y;
    }
    if (segments.empty() || segments.size() > 0xFFFF || color_list.size() > 0xFFFF) return false;
    auto end_of = [&](std::size_t i) { return i + 1 < segments.size() ? segments[i + 1].first : points.size(); };
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (end_of(i) - segments[i].first > 0xFFFF) return false;

    std::int32_t min_x = points[0].first, max_x = min_x;
    std::int32_t min_y = points[0].second, max_y = min_y;
    for (auto [x, y] : points) {
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    long long ox = 1000 - (static_cast<long long>(min_x) + max_x) / 2;
    long long oy = 1000 - (static_cast<long long>(min_y) + max_y) / 2;
    auto fits = [](long long v) { return v >= -32768 && v <= 32767; };
    long long left = min_x + ox, top = min_y + oy, right = max_x + ox, bottom = max_y + oy;
    long long width = static_cast<long long>(max_x) - min_x, height = static_cast<long long>(max_y) - min_y;
    if (!fits(left) || !fits(top) || !fits(right) || !fits(bottom) || !fits(width) || !fits(height)) return false;

    put_u16(out, 1);  // object count
    out.insert(out.end(), {0xFF, 0xFF, 0x00, 0x00});
    put_u16(out, 7);
    put_text(out, "CEmbOne");
    for (int i = 0; i < 2; ++i)
        for (long long v : {left, top, right, bottom}) put_s16(out, static_cast<int>(v));
    for (float f : {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) put_f32(out, f);
    put_u16(out, 1);
    put_s16(out, static_cast<int>(left));
    put_s16(out, static_cast<int>(bottom));
    put_u16(out, static_cast<unsigned>(width));
    put_u16(out, static_cast<unsigned>(height));
    out.insert(out.end(), 8, 0x00);
    put_u16(out, static_cast<unsigned>(segments.size()));
    out.insert(out.end(), {0xFF, 0xFF, 0x00, 0x00});
    put_u16(out, 7);
    put_text(out, "CSewSeg");
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) put_u16(out, 0x8003);
        const Segment& seg = segments[i];
        const std::size_t first = seg.first, count = end_of(i) - first;
        put_u16(out, seg.type);
        put_u16(out, seg.color);
        put_u16(out, static_cast<unsigned>(count));
        const std::size_t at = out.size();
        out.resize(at + 4 * count);
        std::uint8_t* to = out.data() + at;
        for (std::size_t k = first; k < first + count; ++k) {
            auto px = static_cast<std::uint16_t>(points[k].first + ox), py = static_cast<std::uint16_t>(points[k].second + oy);
            to[0] = static_cast<std::uint8_t>(px);
            to[1] = static_cast<std::uint8_t>(px >> 8);
            to[2] = static_cast<std::uint8_t>(py);
            to[3] = static_cast<std::uint8_t>(py >> 8);
            to += 4;
        }
    }
    put_u16(out, static_cast<unsigned>(color_list.size()));
    for (auto [segment, c] : color_list) {
        put_u16(out, static_cast<unsigned>(segment));
        put_u16(out, c);
    }
    put_u32(out, 0);  // end of the object list
    // Trailer as PE-Design writes it: u32 0, then (index, 0) per object.
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    return true;
}

}  // namespace

Pattern read_pes(std::span<const std::uint8_t> data, RecordSink& records) {
    if (data.size() >= 8 && std::string_view(reinterpret_cast<const char*>(data.data()), 8) == "#PEC0001")
        return read_pec(data, records);
    if (data.size() < 12 || std::string_view(reinterpret_cast<const char*>(data.data()), 4) != "#PES")
        fail("pes", "the file does not start with #PES");
    int version = parse_version(data);
    ByteReader r(data, "pes", 8);
    std::uint32_t pec_offset = r.u32("PES header");
    if (pec_offset < 12 || pec_offset >= data.size())
        fail("pes", "PEC section offset " + std::to_string(pec_offset) + " lies outside the file (" +
                        std::to_string(data.size()) + " bytes)");

    Pattern pattern;
    std::vector<std::uint8_t> indices = read_pec_section(data, pec_offset, "pes", pattern, records);
    PesHeader header = read_header(data.first(pec_offset), version);
    for (auto& [key, value] : header.strings) pattern.metadata[key] = value;
    bool from_palette = false;
    std::string ambiguous;
    pattern.threads = block_threads(indices, header.threads, from_palette, ambiguous);
    if (from_palette) pattern.metadata["colors_from_palette"] = "1";
    if (pattern.colors_ambiguous.empty()) pattern.colors_ambiguous = ambiguous;
    pattern.format_version = version < 0 ? 0 : version;
    return pattern;
}

void write_pes(const Pattern& pattern, Bytes& out, const PecStitchEncoder& encoder) {
    std::vector<ColorBlock> blocks = color_blocks(pattern, false);
    PecColors colors = pec_colors(pattern, blocks, "pes");
    const std::size_t entries = colors.indices.size();
    if (entries > 127)
        fail("pes", std::to_string(entries) + " colour blocks do not fit the PES colour list (at most 127)");

    // One thread object per thread of the pattern, and one for every block that
    // the thread list does not reach, so that readers find a thread per block.
    std::vector<Thread> threads = pattern.threads;
    int highest = -1;
    for (const ColorBlock& b : blocks) highest = std::max(highest, b.thread);
    for (int t = static_cast<int>(threads.size()); t <= highest; ++t) {
        std::uint32_t color = thread_color(pattern, t);
        Thread thread;
        thread.color = color;
        if (!pattern.threads.empty()) thread = pattern.threads[t % pattern.threads.size()];
        threads.push_back(thread);
    }
    if (threads.size() > 0xFFFF) fail("pes", "too many threads for the PES thread list");

    const std::size_t start = out.size();
    out.reserve(start + 1024 + threads.size() * 32 + pattern.stitches.size() * 12 + (entries + 1) * 228 + entries * 147);
    put_text(out, "#PES0060");
    put_u32(out, 0);  // PEC offset, patched below
    put_u16(out, 1);
    put_text(out, "01");
    for (const char* key : META_KEYS) {
        auto it = pattern.metadata.find(key);
        put_pstring(out, it == pattern.metadata.end() ? "" : it->second);
    }
    // Design-page settings as PE-Design writes them (100 x 100 mm hoop).
    for (unsigned v : {1u, 0u, 100u, 100u, 0u, 200u, 200u, 100u, 100u, 100u, 7u, 19u, 1u, 0u, 0u, 25u, 0u, 0u}) put_u16(out, v);
    put_u8(out, 0);  // no background image
    for (float f : {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) put_f32(out, f);
    put_u16(out, 0);  // programmable fills
    put_u16(out, 0);  // motifs
    put_u16(out, 0);  // feathers
    put_u16(out, static_cast<unsigned>(threads.size()));
    for (const Thread& t : threads) {
        put_pstring(out, t.catalog_number);
        put_u8(out, (t.color >> 16) & 0xFF);
        put_u8(out, (t.color >> 8) & 0xFF);
        put_u8(out, t.color & 0xFF);
        put_u8(out, 0);
        put_u32(out, t.thread_type);
        put_pstring(out, t.description);
        put_pstring(out, t.brand);
        put_pstring(out, t.chart);
    }
    const std::size_t objects = out.size();
    if (!write_object(pattern, blocks, out)) {
        out.resize(objects);
        put_u16(out, 0);  // no object: end marker and trailer only
        put_u32(out, 0);
        put_u32(out, 0);
    }

    const std::size_t pec_offset = out.size() - start;
    patch_u32(out, start + 8, static_cast<std::uint32_t>(pec_offset));
    write_pec_section(pattern, colors, out, encoder, "pes");

    // Addendum: the colour list again, a 48 x 24 image per block, RGB per block.
    const std::size_t list = out.size();
    put_u8(out, entries == 0 ? 0xFF : static_cast<unsigned>(entries - 1));
    out.insert(out.end(), colors.indices.begin(), colors.indices.end());
    out.resize(list + 128, 0x20);
    out.insert(out.end(), entries * 144, 0x00);
    for (std::uint32_t c : colors.colors) {
        put_u8(out, (c >> 16) & 0xFF);
        put_u8(out, (c >> 8) & 0xFF);
        put_u8(out, c & 0xFF);
    }
    put_u16(out, 0);
}

}  // namespace quiltarium::embroidery::detail
