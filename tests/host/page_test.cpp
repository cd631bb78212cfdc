// Adaptation of the organizer page for the desktop host, and the reading of the
// page file's bytes as text.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "host/host.hpp"

namespace {

using namespace quiltarium;

// Copies of the markers as std::string, so the cases can join them with "+".
const std::string M1(FIRST_MARKER);
const std::string M2(SECOND_MARKER);

// The search resumes one character after each hit, so overlapping matches count: count("aaa",
// "aa") is 2.
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Everything from the first marker up to the start of the second is replaced by GOOGLE_STEP, and
// the second marker and what follows stay. LIBRARY_ACTION_SCRIPT goes in just before "</body>".
TEST(AdaptPage, ReplacesTheGoogleStepUpToTheSecondMarker) {
    const std::string page = "<html>A\n" + M1 + "\n  openOld();\n" + M2 + "\n  rest();\n</body></html>";
    const std::string adapted = adapt_page(page);
    const std::string expected = "<html>A\n" + std::string(GOOGLE_STEP) + M2 + "\n  rest();\n" +
                                 std::string(LIBRARY_ACTION_SCRIPT) + "</body></html>";
    EXPECT_EQ(adapted, expected);
    EXPECT_EQ(adapted.find("openOld"), std::string::npos);
}

// The step holds exactly five line ends and ends with one, so the second marker keeps starting a
// line of its own after the replacement.
TEST(AdaptPage, GoogleStepIsFiveLinesWithTheGivenNamesAndTexts) {
    const std::string step(GOOGLE_STEP);
    EXPECT_EQ(count(step, "\n"), 5u);
    EXPECT_EQ(step.back(), '\n');
    for (const char* part : {"const body=panel(\"Signing in with Google\")", "view=accountView",
                             "await api(\"/login\",{provider:\"google\"})",
                             "await window.PomeridgeDesktop.openGoogle(",
                             "signInPanel(", "\"Google sign-in could not start. Please try again.\"",
                             "return;"}) {
        EXPECT_NE(step.find(part), std::string::npos) << part;
    }
}

TEST(AdaptPage, LibraryActionScriptTexts) {
    const std::string script(LIBRARY_ACTION_SCRIPT);
    // rfind with position 0 checks for a prefix, so the script must begin with a bare "<script>"
    // line.
    EXPECT_EQ(script.rfind("<script>\n", 0), 0u) << "one script element without attributes";
    EXPECT_EQ(count(script, "<script"), 1u);
    for (const char* part : {"onLibraryAction(async", "\"backup\"", "\"restore\"", "getElementById(\"save\")",
                             "getElementById(\"restore\")", "indexedDB.open(\"quiltarium-v2\")",
                             "QuiltariumStorage.read(database,{lazy:true})", "database.close()",
                             "\"This library already contains designs. Transfer is only available into an "
                             "empty library, so nothing is overwritten.\"",
                             "\"Could not prepare library transfer: \"+"}) {
        EXPECT_NE(script.find(part), std::string::npos) << part;
    }
}

// A failing case throws UserError. Otherwise one script goes in before each "</body>", and none
// when there is no such tag. The count of body tags and the single GOOGLE_STEP stay the same. A
// first marker survives only when it follows the second marker.
TEST(AdaptPage, EdgeCases) {
    struct Case {
        std::string name;
        std::string page;
        bool fails;
        std::size_t scripts;    // library-action scripts in the result
        std::size_t first_left; // first markers left in the result
    } cases[] = {
        {"second marker only before the first", M2 + "\n" + M1 + "\n</body>", true, 0, 0},
        {"first marker missing", M2 + "\n</body>", true, 0, 0},
        {"second marker missing", M1 + "\n</body>", true, 0, 0},
        {"markers differ in one space", M1.substr(1) + "\n" + M2 + "\n", true, 0, 0},
        {"first marker twice", M1 + "\nA\n" + M1 + "\nB\n" + M2 + "\nC\n</body>", false, 1, 0},
        {"first marker again after the section", M1 + "\n" + M2 + "\n" + M1 + "\n</body>", false, 1, 1},
        {"two closing body tags", M1 + "\n" + M2 + "\n</body>x</body>", false, 2, 0},
        {"no closing body tag", M1 + "\n" + M2 + "\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fails) {
            EXPECT_THROW(adapt_page(c.page), UserError);
            continue;
        }
        const std::string adapted = adapt_page(c.page);
        EXPECT_EQ(count(adapted, LIBRARY_ACTION_SCRIPT), c.scripts);
        EXPECT_EQ(count(adapted, "</body>"), count(c.page, "</body>"));
        EXPECT_EQ(count(adapted, M1), c.first_left);
        EXPECT_EQ(count(adapted, GOOGLE_STEP), 1u);
    }
}

// The replacement starts at the earliest first marker, so the second first marker, "A" and "B" all
// vanish.
TEST(AdaptPage, FirstMarkerTwiceReplacesFromTheFirstOccurrence) {
    const std::string page = "pre\n" + M1 + "\nA\n" + M1 + "\nB\n" + M2 + "\nC";
    EXPECT_EQ(adapt_page(page), "pre\n" + std::string(GOOGLE_STEP) + M2 + "\nC");
}

// Adapting removes the first marker, so a second pass finds none and refuses the page.
TEST(AdaptPage, AnAdaptedPageCannotBeAdaptedAgain) {
    const std::string adapted = adapt_page(M1 + "\n" + M2 + "\n</body>");
    EXPECT_THROW(adapt_page(adapted), UserError);
}

// A lone CR and a CR LF pair each become one LF: "\r\r\n\n" is CR, then CR LF, then LF, which
// gives three line ends. Valid UTF-8 passes unchanged, and any invalid sequence throws UserError.
TEST(PageText, LineEndsAndUtf8) {
    struct Case {
        std::string bytes;
        std::optional<std::string> text;  // nullopt: refused
    } cases[] = {
        {"a\r\nb\rc\nd\r", "a\nb\nc\nd\n"},
        {"\r\r\n\n", "\n\n\n"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\xa7\xb5", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\xa7\xb5"},
        {"\xff", std::nullopt},
        {"abc\xc3", std::nullopt},             // cut short
        {"\xc0\xaf", std::nullopt},            // overlong
        {"\xed\xa0\x80", std::nullopt},        // surrogate
        {"\xf4\x90\x80\x80", std::nullopt},    // above U+10FFFF
        {"\xe2\x28\xa1", std::nullopt},        // bad continuation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        if (c.text) {
            EXPECT_EQ(page_text(c.bytes), *c.text);
        } else {
            EXPECT_THROW(page_text(c.bytes), UserError);
        }
    }
}

}  // namespace
