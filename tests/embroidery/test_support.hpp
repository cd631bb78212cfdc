// Helpers for the embroidery tests: sample files, hex fixtures, command counts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "embroidery/embroidery.hpp"

namespace quiltarium::embroidery::testing {

// "A8 12 23" -> bytes; spaces ignored.
Bytes hex(std::string_view text);
std::string to_hex(std::span<const std::uint8_t> bytes);

Bytes load_sample(const std::string& relative_path);

// Number of records of each command.
std::map<std::uint32_t, int> command_counts(const Pattern& pattern);

// The threads without the PEC palette index the reader records for each (for
// comparing the threads of a written pattern with those read back).
std::vector<Thread> without_pec_index(std::vector<Thread> threads);

// Colours of the thread list, 0xRRGGBB.
std::vector<std::uint32_t> colors(const Pattern& pattern);

// A pattern from (x, y, command) triples.
Pattern make_pattern(std::initializer_list<Stitch> stitches, std::vector<std::uint32_t> thread_colors = {});

// A DST file: a blank header (optionally with the given lines) and the records.
Bytes dst_file(std::string_view records_hex, std::string_view header_lines = "");

// A JEF file: header with the colour table, `gap` further bytes before the
// stitch data (as JEF+ files have), then the records.
Bytes jef_file(std::vector<std::int32_t> table, std::string_view records_hex, std::size_t gap = 0);

// A PEC section (from LA:) with the colour indices and the records; the stored
// block length covers the records. `blank_thumbnails` zero images follow.
Bytes pec_section(std::vector<std::uint8_t> indices, std::string_view records_hex, std::string_view label = "test");
Bytes pec_file(std::vector<std::uint8_t> indices, std::string_view records_hex);

struct PesThreadEntry {
    std::string catalog;
    std::uint32_t rgb;
    std::string description;
    std::string brand;
    std::string chart = {};
};
// The bytes of one PES thread object (thread type 0x0A).
Bytes pes_thread_object(const PesThreadEntry& thread);
// A PES file of the given version ("0001", "0040", "0050", "0060", ... "0100"),
// with header strings and threads where the version has them (in the layout of
// that version, the fields of unknown meaning filled with 01 from version 8 on),
// then the PEC section.
Bytes pes_file(std::string_view version, std::vector<PesThreadEntry> threads, std::vector<std::uint8_t> indices,
               std::string_view records_hex, std::uint16_t fill_patterns = 0);

}  // namespace quiltarium::embroidery::testing
