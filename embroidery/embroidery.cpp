// Format dispatch and the helpers every reader and writer shares: errors, command
// names, colour blocks and header text.
#include <algorithm>
#include <cctype>

#include "embroidery/detail.hpp"

namespace quiltarium::embroidery {

namespace detail {

void fail(std::string_view format, const std::string& reason) {
    std::string upper(format);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    throw FormatError(upper + ": " + reason);
}

std::string command_name(std::uint32_t command) {
    switch (command) {
        case STITCH: return "stitch";
        case JUMP: return "jump";
        case TRIM: return "trim";
        case STOP: return "stop";
        case END: return "end";
        case COLOR_CHANGE: return "color change";
        case SEQUIN_MODE: return "sequin mode";
        case SEQUIN_EJECT: return "sequin eject";
        default: return "command " + std::to_string(command);
    }
}

std::vector<ColorBlock> color_blocks(const Pattern& pattern, bool keep_unused_threads) {
    std::vector<ColorBlock> blocks;
    bool any_record = false;
    int thread = 0;
    for (const Stitch& s : pattern.stitches) {
        std::uint32_t c = command_of(s);
        if (c == END) break;
        if (!any_record) {
            blocks.push_back({0, false});
            any_record = true;
        }
        if (c == COLOR_CHANGE) blocks.push_back({++thread, false});
        else if (c == STOP) blocks.push_back({thread, true});
    }
    if (!any_record && !pattern.threads.empty()) blocks.push_back({0, false});
    if (keep_unused_threads)
        for (int t = thread + 1; t < static_cast<int>(pattern.threads.size()); ++t) blocks.push_back({t, false});
    return blocks;
}

std::uint32_t thread_color(const Pattern& pattern, int i) {
    if (!pattern.threads.empty()) return pattern.threads[i % pattern.threads.size()].color & 0xFFFFFF;
    // Distinct, easily told apart colours for a pattern that names none.
    static constexpr std::uint32_t defaults[] = {0x000000, 0xED171F, 0x0A55A3, 0x008777, 0xFEBA35, 0x913697,
                                                 0x70BC1F, 0xB27624, 0x878787, 0x2584BB};
    return defaults[i % std::size(defaults)];
}

std::string trim(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string header_text(std::string_view s, std::size_t limit) {
    std::string out;
    for (char c : s) {
        if (out.size() == limit) break;
        auto u = static_cast<unsigned char>(c);
        // Line ends and the DST end-of-header mark would break the header layout.
        out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
    }
    return out;
}

}  // namespace detail

namespace {

enum class Format { dst, exp, jef, pec, pes };

Format parse_format(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "dst") return Format::dst;
    if (lower == "exp") return Format::exp;
    if (lower == "jef") return Format::jef;
    if (lower == "pec") return Format::pec;
    if (lower == "pes") return Format::pes;
    throw FormatError("Unknown embroidery format: " + std::string(name));
}

}  // namespace

namespace {

Pattern read_records(Format format, std::span<const std::uint8_t> data, detail::RecordSink& records) {
    switch (format) {
        case Format::dst: return detail::read_dst(data, records);
        case Format::exp: return detail::read_exp(data, records);
        case Format::jef: return detail::read_jef(data, records);
        case Format::pec: return detail::read_pec(data, records);
        case Format::pes: return detail::read_pes(data, records);
    }
    throw FormatError("Unknown embroidery format");
}

}  // namespace

Pattern read(std::string_view format, std::span<const std::uint8_t> data, const ReadOptions&) {
    const Format parsed = parse_format(format);
    std::vector<Stitch> stitches;
    detail::RecordSink records(stitches);
    Pattern pattern = read_records(parsed, data, records);
    pattern.stitches = std::move(stitches);
    return pattern;
}

Pattern read_streamed(std::string_view format, std::span<const std::uint8_t> data, StitchConsumer& consumer,
                      const ReadOptions&) {
    const Format parsed = parse_format(format);
    detail::RecordSink records(consumer);
    return read_records(parsed, data, records);
}

// The writers carry over everything the reader took from the file that the
// pattern still agrees with: codes as stored, header lines, thread fields, palette
// indices, table entries. A file that is read, turned and written again must mean
// to every reader and to the machine what the original meant, not only to our own
// reader. Where the stored bytes have more than one reading that would give
// different results, the reader says so (Pattern::colors_ambiguous) or refuses,
// and nothing here picks one reading in its place.
void write(std::string_view format, const Pattern& pattern, Bytes& out, const WriteOptions&,
           const PecStitchEncoder& encoder) {
    // Build the file aside so that a refusal leaves `out` as it was.
    Bytes file;
    switch (parse_format(format)) {
        case Format::dst: detail::write_dst(pattern, file); break;
        case Format::exp: detail::write_exp(pattern, file); break;
        case Format::jef: detail::write_jef(pattern, file); break;
        case Format::pec: detail::write_pec(pattern, file, encoder); break;
        case Format::pes: detail::write_pes(pattern, file, encoder); break;
    }
    if (out.empty()) out = std::move(file);
    else out.insert(out.end(), file.begin(), file.end());
}

}  // namespace quiltarium::embroidery
