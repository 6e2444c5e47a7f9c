/*
 * Checks the text of desktop entries, from single Exec arguments and string values up to whole
 * files on disk. An Exec argument passes through two layers: quoteExecArgument gives the quoted
 * form, and execValue gives the line as stored, with the string escapes added and the arguments
 * joined by spaces. writeTo puts both kinds of value into the file.
 */
#include "platform/sys/DesktopEntry.h"

#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

using qv::sys::DesktopEntry;
using namespace qv::sys::testing;

// For "$(rm -rf ~)" the quoting puts one backslash before the dollar sign, and the string escape
// doubles it. A percent sign is doubled without calling for quotes, since a single one would start
// a field code.
TEST(DesktopEntryTest, ExecArgumentsAreQuotedByTheFormatsRules) {
    struct Case {
        std::string argument;
        std::string quoted; // before the string escapes
        std::string inFile; // as the Exec line holds it
    };
    const std::vector<Case> cases = {
        {"/opt/Quorvi.app/Contents/MacOS/QuorviMac", "/opt/Quorvi.app/Contents/MacOS/QuorviMac",
         "/opt/Quorvi.app/Contents/MacOS/QuorviMac"},
        {"/home/a b/Quorvi.app", "\"/home/a b/Quorvi.app\"", "\"/home/a b/Quorvi.app\""},
        {"it's", "\"it's\"", "\"it's\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\\\"hi\\\\\"\""},
        {"$(rm -rf ~)", "\"\\$(rm -rf ~)\"", "\"\\\\$(rm -rf ~)\""},
        {"`id`", "\"\\`id\\`\"", "\"\\\\`id\\\\`\""},
        // A literal backslash: escaped for the quoting, then again for the string: four.
        {"a\\b", "\"a\\\\b\"", "\"a\\\\\\\\b\""},
        {"100%", "100%%", "100%%"},
        {"50% off", "\"50%% off\"", "\"50%% off\""},
        {"", "\"\"", "\"\""},
        {"tab\there", "\"tab\there\"", "\"tab\\there\""},
        {"semi;colon", "\"semi;colon\"", "\"semi;colon\""},
    };
    for (const auto& c : cases) {
        // Checking each layer on its own shows which of the two went wrong.
        EXPECT_EQ(DesktopEntry::quoteExecArgument(c.argument), c.quoted) << c.argument;
        EXPECT_EQ(DesktopEntry::execValue({c.argument}), c.inFile) << c.argument;
    }
    EXPECT_EQ(DesktopEntry::execValue({"/a b/prog", "--flag", "x y"}), "\"/a b/prog\" --flag \"x y\"");
}

TEST(DesktopEntryTest, StringValuesEscapeBackslashesLineBreaksAndALeadingSpace) {
    EXPECT_EQ(DesktopEntry::escapeValue("a\\b"), "a\\\\b");
    EXPECT_EQ(DesktopEntry::escapeValue("one\ntwo\r\tthree"), "one\\ntwo\\r\\tthree");
    // Readers ignore blanks after the equals sign, so a leading space must be written as \s; inner
    // ones stay as they are.
    EXPECT_EQ(DesktopEntry::escapeValue(" lead and inner"), "\\slead and inner");
}

TEST(DesktopEntryTest, WritesTheWholeEntryAndReplacesAnOldOne) {
    TempDir dir;
    // The applications folder does not exist yet, so writeTo has to create it.
    const auto file = dir.path() / "applications/com.example.App.desktop";
    DesktopEntry entry;
    entry.name = "Example";
    entry.comment = "Line one\nline two";
    entry.exec = {"/opt/My Apps/Example.app/Contents/MacOS/Example"};
    entry.noDisplay = true;
    entry.extraKeys = {{"X-GNOME-Autostart-enabled", "true"}};
    auto written = entry.writeTo(file);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(readFile(file), "[Desktop Entry]\nType=Application\nName=Example\nComment=Line one\\nline two\n"
                              "Exec=\"/opt/My Apps/Example.app/Contents/MacOS/Example\"\nNoDisplay=true\n"
                              "X-GNOME-Autostart-enabled=true\n");
    // A false noDisplay and an empty comment drop their lines altogether, so the second file must
    // be shorter and hold no remains of the first.
    entry.noDisplay = false;
    entry.comment.clear();
    written = entry.writeTo(file);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(readFile(file), "[Desktop Entry]\nType=Application\nName=Example\n"
                              "Exec=\"/opt/My Apps/Example.app/Contents/MacOS/Example\"\n"
                              "X-GNOME-Autostart-enabled=true\n");
    // Nothing but the entry is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}
