// embroidery-figures FILE...: prints, as one JSON array, what our reader makes of
// each design file: its stitch count, the number of colour blocks that hold
// stitches, and the extents of the stitches (0.1 mm, y downward), or the reader's
// refusal. The organizer page's own decoder is checked against these figures.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "embroidery/embroidery.hpp"

namespace emb = quiltarium::embroidery;

namespace {

// Prints, as one JSON array on standard output, the reader's figures for each design file named on
// the command line. main hands each path to figures, which picks the reader from the lower-cased
// file extension, reads the whole file and walks the returned stitches to count them, count the
// colour blocks that hold stitches and take the stitch extents. A read failure or any exception
// from the reader becomes an "error" field in that file's object instead of the figures. quoted
// turns names and messages into JSON string literals.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string figures(const std::filesystem::path& file) {
    std::string format = file.extension().string();
    // The extension keeps its dot, so "rose.DST" becomes "dst" after this and the next line; a
    // file without an extension passes an empty format to the reader.
    if (!format.empty()) format.erase(0, 1);
    std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::tolower(c); });
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ostringstream out;
    out << "{\"file\": " << quoted(file.filename().string()) << ", \"format\": " << quoted(format);
    try {
        // A stream that is neither good nor at its end, for example a file that failed to open, is
        // reported through the same catch as a reader refusal.
        if (!in.good() && !in.eof()) throw emb::FormatError("the file could not be read");
        const emb::Pattern pattern = emb::read(format, bytes);
        long long stitches = 0, colors = 0;
        bool block_has_stitch = false, any = false;
        double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
        for (const emb::Stitch& s : pattern.stitches) {
            // Bits outside COMMAND_MASK are dropped so that flagged commands still count by their
            // base command.
            const std::uint32_t command = s.command & emb::COMMAND_MASK;
            if (command == emb::COLOR_CHANGE) {
                // A colour change only resets the flag; a block is counted when its first stitch
                // arrives, so STITCH, COLOR_CHANGE, COLOR_CHANGE, STITCH gives colors 2, and a
                // leading change adds nothing.
                block_has_stitch = false;
            } else if (command == emb::STITCH) {
                ++stitches;
                if (!block_has_stitch) ++colors;
                block_has_stitch = true;
                // The first stitch seeds all four extents; with no stitches at all they stay 0.
                if (!any || s.x < min_x) min_x = s.x;
                if (!any || s.y < min_y) min_y = s.y;
                if (!any || s.x > max_x) max_x = s.x;
                if (!any || s.y > max_y) max_y = s.y;
                any = true;
            }
        }
        out << ", \"stitches\": " << stitches << ", \"colors\": " << colors << ", \"minX\": " << min_x
            << ", \"minY\": " << min_y << ", \"maxX\": " << max_x << ", \"maxY\": " << max_y;
    } catch (const std::exception& e) {
        // Any std::exception's message replaces the figures, while file and format stay in the
        // object.
        out << ", \"error\": " << quoted(e.what());
    }
    out << "}";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    // Without any file the usage goes to standard error and the exit status is 2.
    if (argc < 2) {
        std::cerr << "usage: embroidery-figures FILE...\n";
        return 2;
    }
    std::cout << "[";
    // Every object after the first is preceded by a comma, a newline and a space.
    for (int i = 1; i < argc; ++i) std::cout << (i > 1 ? ",\n " : "") << figures(argv[i]);
    std::cout << "]\n";
    return 0;
}
