// Thread palettes of the palette formats (Janome for JEF, Brother for PEC and the
// PEC part of PES) and the colour distance used to map an RGB thread to them.
// Values and the red-mean distance as documented in formats.md (sections 4.3, 5.5
// and 7).
#include "embroidery/detail.hpp"

namespace quiltarium::embroidery::detail {

namespace {

// Holds the JEF and PEC thread palettes as fixed tables of RGB, name and code, and a red-mean
// weighted colour distance used to pick the closest palette entry for an RGB thread. Entry 0 of
// each table is a placeholder, so a palette index is also the table position. Callers take a table
// as a span and pass it to nearest_index with an inclusive index range and an optional exclusion
// mask. pec_palette_thread maps a stored PEC index back to a Thread.
const PaletteEntry JEF[] = {
    {0x000000, "", ""},  // placeholder, not a colour
    {0x000000, "Black", "002"},
    {0xFFFFFF, "White", "001"},
    {0xFFFF17, "Yellow", "204"},
    {0xFF6600, "Orange", "203"},
    {0x2F5933, "Olive Green", "219"},
    {0x237336, "Green", "226"},
    {0x65C2C8, "Sky", "217"},
    {0xAB5A96, "Purple", "208"},
    {0xF669A0, "Pink", "201"},
    {0xFF0000, "Red", "225"},
    {0xB1704E, "Brown", "214"},
    {0x0B2F84, "Blue", "207"},
    {0xE4C35D, "Gold", "003"},
    {0x481A05, "Dark Brown", "205"},
    {0xAC9CC7, "Pale Violet", "209"},
    {0xFCF294, "Pale Yellow", "210"},
    {0xF999B7, "Pale Pink", "211"},
    {0xFAB381, "Peach", "212"},
    {0xC9A480, "Beige", "213"},
    {0x970533, "Wine Red", "215"},
    {0xA0B8CC, "Pale Sky", "216"},
    {0x7FC21C, "Yellow Green", "218"},
    {0xE5E5E5, "Silver Gray", "220"},
    {0x889B9B, "Gray", "221"},
    {0x98D6BD, "Pale Aqua", "227"},
    {0xB2E1E3, "Baby Blue", "228"},
    {0x368BA0, "Powder Blue", "229"},
    {0x4F83AB, "Bright Blue", "230"},
    {0x386A91, "Slate Blue", "231"},
    {0x071650, "Navy Blue", "232"},
    {0xF999A2, "Salmon Pink", "233"},
    {0xF9676B, "Coral", "234"},
    {0xE3311F, "Burnt Orange", "235"},
    {0xE2A188, "Cinnamon", "236"},
    {0xB59474, "Umber", "237"},
    {0xE4CF99, "Blond", "238"},
    {0xFFCB00, "Sunflower", "239"},
    {0xE1ADD4, "Orchid Pink", "240"},
    {0xC3007E, "Peony Purple", "241"},
    {0x80004B, "Burgundy", "242"},
    {0x540571, "Royal Purple", "243"},
    {0xB10525, "Cardinal Red", "244"},
    {0xCAE0C0, "Opal Green", "245"},
    {0x899856, "Moss Green", "246"},
    {0x5C941A, "Meadow Green", "247"},
    {0x003114, "Dark Green", "248"},
    {0x5DAE94, "Aquamarine", "249"},
    {0x4CBF8F, "Emerald Green", "250"},
    {0x007772, "Peacock Green", "251"},
    {0x595B61, "Dark Gray", "252"},
    {0xFFFFF2, "Ivory White", "253"},
    {0xB15818, "Hazel", "254"},
    {0xCB8A07, "Toast", "255"},
    {0x986C80, "Salmon", "256"},
    {0x98692D, "Cocoa Brown", "257"},
    {0x4D3419, "Sienna", "258"},
    {0x4C330B, "Sepia", "259"},
    {0x33200A, "Dark Sepia", "260"},
    {0x523A97, "Violet Blue", "261"},
    {0x0D217E, "Blue Ink", "262"},
    {0x1E77AC, "Sola Blue", "263"},
    {0xB2DD53, "Green Dust", "264"},
    {0xF33689, "Crimson", "265"},
    {0xDE649E, "Floral Pink", "266"},
    {0x984161, "Wine", "267"},
    {0x4C5612, "Olive Drab", "268"},
    {0x4C881F, "Meadow", "269"},
    {0xE4DE79, "Mustard", "270"},
    {0xCB8A1A, "Yellow Ocher", "271"},
    {0xCBA21C, "Old Gold", "272"},
    {0xFF9805, "Honey Dew", "273"},
    {0xFCB257, "Tangerine", "274"},
    {0xFFE505, "Canary Yellow", "275"},
    {0xF0331F, "Vermilion", "202"},
    {0x1A842D, "Bright Green", "206"},
    {0x386CAE, "Ocean Blue", "222"},
    {0xE3C4B4, "Beige Gray", "223"},
    {0xE3AC81, "Bamboo", "224"},
};
// Holds 65 entries, indices 0 to 64. The modulo in pec_palette_thread and the 0..64 checks in the
// PEC code depend on this count. Black at 20 has the same RGB as placeholder 0, so an exact match
// on 0x000000 finds both.
const PaletteEntry PEC[] = {
    {0x000000, "Unknown", ""},  // placeholder, not a colour
    {0x0E1F7C, "Prussian Blue", ""},
    {0x0A55A3, "Blue", ""},
    {0x008777, "Teal Green", ""},
    {0x4B6BAF, "Cornflower Blue", ""},
    {0xED171F, "Red", ""},
    {0xD15C00, "Reddish Brown", ""},
    {0x913697, "Magenta", ""},
    {0xE49ACB, "Light Lilac", ""},
    {0x915FAC, "Lilac", ""},
    {0x9ED67D, "Mint Green", ""},
    {0xE8A900, "Deep Gold", ""},
    {0xFEBA35, "Orange", ""},
    {0xFFFF00, "Yellow", ""},
    {0x70BC1F, "Lime Green", ""},
    {0xBA9800, "Brass", ""},
    {0xA8A8A8, "Silver", ""},
    {0x7D6F00, "Russet Brown", ""},
    {0xFFFFB3, "Cream Brown", ""},
    {0x4F5556, "Pewter", ""},
    {0x000000, "Black", ""},
    {0x0B3D91, "Ultramarine", ""},
    {0x770176, "Royal Purple", ""},
    {0x293133, "Dark Gray", ""},
    {0x2A1301, "Dark Brown", ""},
    {0xF64A8A, "Deep Rose", ""},
    {0xB27624, "Light Brown", ""},
    {0xFCBBC5, "Salmon Pink", ""},
    {0xFE370F, "Vermilion", ""},
    {0xF0F0F0, "White", ""},
    {0x6A1C8A, "Violet", ""},
    {0xA8DDC4, "Seacrest", ""},
    {0x2584BB, "Sky Blue", ""},
    {0xFEB343, "Pumpkin", ""},
    {0xFFF36B, "Cream Yellow", ""},
    {0xD0A660, "Khaki", ""},
    {0xD15400, "Clay Brown", ""},
    {0x66BA49, "Leaf Green", ""},
    {0x134A46, "Peacock Blue", ""},
    {0x878787, "Gray", ""},
    {0xD8CCC6, "Warm Gray", ""},
    {0x435607, "Dark Olive", ""},
    {0xFDD9DE, "Flesh Pink", ""},
    {0xF993BC, "Pink", ""},
    {0x003822, "Deep Green", ""},
    {0xB2AFD4, "Lavender", ""},
    {0x686AB0, "Wisteria Violet", ""},
    {0xEFE3B9, "Beige", ""},
    {0xF73866, "Carmine", ""},
    {0xB54B64, "Amber Red", ""},
    {0x132B1A, "Olive Green", ""},
    {0xC70156, "Dark Fuchsia", ""},
    {0xFE9E32, "Tangerine", ""},
    {0xA8DEEB, "Light Blue", ""},
    {0x00673E, "Emerald Green", ""},
    {0x4E2990, "Purple", ""},
    {0x2F7E20, "Moss Green", ""},
    {0xFFCCCC, "Flesh Pink", ""},
    {0xFFD911, "Harvest Gold", ""},
    {0x095BA6, "Electric Blue", ""},
    {0xF0F970, "Lemon Yellow", ""},
    {0xE3F35B, "Fresh Green", ""},
    {0xFF9900, "Orange", ""},
    {0xFFF08D, "Cream Yellow", ""},
    {0xFFC8C8, "Applique", ""},
};

}  // namespace

// Each span covers the whole static array, placeholder included, so a span index equals the
// format's palette index and the span never dangles.
std::span<const PaletteEntry> jef_palette() { return JEF; }
std::span<const PaletteEntry> pec_palette() { return PEC; }

// Returns a squared distance with no square root, so it only ranks colours. Example: pure red
// against black gives r1=255, r2=0, rmean=128, dr=255, so the result is (640*65025)>>8 = 162562.
long long color_distance(std::uint32_t a, std::uint32_t b) {
    long long r1 = (a >> 16) & 0xFF, g1 = (a >> 8) & 0xFF, b1 = a & 0xFF;
    long long r2 = (b >> 16) & 0xFF, g2 = (b >> 8) & 0xFF, b2 = b & 0xFF;
    // r̄ = round((r1 + r2) / 2), halves to even as the reference implementation rounds.
    long long sum = r1 + r2;
    // Both sums are non-negative, so / and % act as floor and remainder. Sum 255 gives 127.5, and
    // since 127 is odd it rounds to 128. Sum 253 gives 126.5, and since 126 is even it stays 126.
    long long rmean = sum / 2 + ((sum % 2 == 1 && (sum / 2) % 2 == 1) ? 1 : 0);
    long long dr = r1 - r2, dg = g1 - g2, db = b1 - b2;
    // Red is weighted by 512+rmean and blue by 767-rmean, each between 512 and 767 over 256. Green
    // is weighted by 4, which is 1024/256. The largest product is about 767*255*255, far inside
    // long long.
    return (((512 + rmean) * dr * dr) >> 8) + 4 * dg * dg + (((767 - rmean) * db * db) >> 8);
}

// Scans first..last inclusive, clipped to the palette size. It returns -1 when that range is empty
// or fully excluded, and pec_colors then calls it again without the mask. The alpha byte of rgb is
// masked off, so only the 24-bit colour is compared.
int nearest_index(std::span<const PaletteEntry> palette, std::uint32_t rgb, int first, int last,
                  std::span<const bool> excluded) {
    // A best of -1 means no candidate yet, so the starting best_distance of 0 is never compared.
    int best = -1;
    long long best_distance = 0;
    for (int i = first; i <= last && i < static_cast<int>(palette.size()); ++i) {
        // The mask may be shorter than the palette. Indices past its end count as allowed:
        // pec_colors passes its 65-entry taken array, where 0 is always set.
        if (static_cast<std::size_t>(i) < excluded.size() && excluded[i]) continue;
        long long d = color_distance(rgb & 0xFFFFFF, palette[i].rgb);
        // "<=": on a tie the later index wins.
        if (best < 0 || d <= best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

// The colour and name come from the table entry found by index modulo 65. pec_index keeps the raw
// byte, so index 70 gives Red (entry 5) but still records 70. Index 65 wraps to the black
// placeholder named Unknown.
Thread pec_palette_thread(std::uint8_t index) {
    const PaletteEntry& e = PEC[index % 65];
    Thread thread;
    thread.color = e.rgb;
    thread.description = e.name;
    thread.pec_index = index;
    return thread;
}

}  // namespace quiltarium::embroidery::detail
