// The Open at Login entry: its Exec quoting, and a round trip through real desktop-entry
// readers (desktop-file-validate, and gio launch, which starts what the entry names).
#include "platform/sys/LoginItem.h"
#include "platform/sys/ProcessSpawner.h"
#include "tests/support/EnvScope.h"
#include "tests/support/Eventually.h"
#include "tests/support/PlantedThing.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::sys {
namespace {

namespace fs = std::filesystem;
using qv::test::EnvScope;
using qv::test::TempDir;
using namespace std::chrono_literals;

// Even a path with nothing to protect is put in quotes here. The expected texts are raw strings
// and show the file's bytes: "/a$HOME" gains one backslash from the quoting, which the string
// escape doubles, and the single backslash of "/a\b" ends up as four. Characters such as ; & | and
// the single quote need no backslash inside double quotes.
TEST(LoginItemTest, ExecValueQuotesEveryReservedCharacter) {
    struct Case {
        std::string program;
        std::string exec;
    };
    const std::vector<Case> cases = {
        {"/opt/Quorvi.app/Contents/MacOS/QuorviMac", R"("/opt/Quorvi.app/Contents/MacOS/QuorviMac")"},
        {"/a b/Q", R"("/a b/Q")"},
        {"/a\"b", R"("/a\\"b")"},
        {"/a$HOME", R"("/a\\$HOME")"},
        {"/a`id`", R"("/a\\`id\\`")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/100%/x", R"("/100%%/x")"},
        {"/a'b;c&d|e", R"("/a'b;c&d|e")"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginItem::execValue(c.program), c.exec) << c.program;
}

// Points XDG_CONFIG_HOME at a temporary folder, so the entry is registered there and not in the
// user's own autostart folder. The program is a script whose path is full of characters that need
// quoting.
class LoginItemRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        // (No "%" here: GLib looks the program up before it undoes the "%%" of the Exec
        // rules, so gio finds no program in a folder with a "%" in its name; the quoting
        // table above covers it.)
        program_ = dir_ / "My \"Apps\" $HOME \\ `x` 'q'/Quorvi.app/Contents/MacOS/QuorviMac";
        fs::create_directories(program_.parent_path());
        // $0 is the path the script was started by. printf '%s' writes it with no line break and
        // leaves its backslashes alone, so it can be compared exactly.
        std::ofstream(program_) << "#!/bin/sh\nprintf '%s' \"$0\" > \"" << (dir_ / "started").string() << "\"\n";
        fs::permissions(program_, fs::perms::owner_all);
    }
    TempDir temp_{"quorvi-login"};
    // temp_ has to be declared first, since both this path and the variable below are built from
    // it.
    const fs::path dir_ = temp_.path();
    EnvScope config_{"XDG_CONFIG_HOME", (temp_ / "config").string()};
    fs::path program_;
};

TEST_F(LoginItemRoundTripTest, RegisterAndUnregister) {
    LoginItem item("com.lantrel.QuorviMac", program_);
    EXPECT_EQ(item.status(), LoginItem::notRegistered);
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.entryPath(), dir_ / "config/autostart/com.lantrel.QuorviMac.desktop");
    EXPECT_EQ(item.status(), LoginItem::enabled);
    ASSERT_TRUE(item.unregisterItem());
    EXPECT_EQ(item.status(), LoginItem::notRegistered);
    EXPECT_TRUE(item.unregisterItem()) << "removing what is not there succeeds";
    fs::create_directories(item.entryPath().parent_path());
    // Hidden=true makes a desktop entry count as deleted, so the item is not registered although
    // its file exists. The blanks around the equals sign must not hide the key from the parser.
    std::ofstream(item.entryPath()) << "[Desktop Entry]\nName=Q\nHidden = true\n";
    EXPECT_EQ(item.status(), LoginItem::notRegistered);
    // Only the [Desktop Entry] group counts, so the true under [Other] must not disable the item.
    std::ofstream(item.entryPath()) << "[Other]\nHidden=true\n[Desktop Entry]\nHidden=false\n";
    EXPECT_EQ(item.status(), LoginItem::enabled);
}

TEST_F(LoginItemRoundTripTest, DesktopEntryReadersStartExactlyThatProgram) {
    LoginItem item("com.lantrel.QuorviMac", program_);
    ASSERT_TRUE(item.registerItem());
    auto validate = ProcessSpawner::runAndWait({"desktop-file-validate", item.entryPath().string()}, 20s);
    // Without a result from the validator this check is passed over, and the test goes on to the
    // launch.
    if (validate) {
        EXPECT_EQ(validate->exitStatus, 0) << validate->standardOutput << validate->standardError;
    }
    auto launch = ProcessSpawner::runAndWait({"gio", "launch", item.entryPath().string()}, 20s);
    if (!launch) GTEST_SKIP() << "gio is not installed: " << launch.error();
    ASSERT_EQ(launch->exitStatus, 0) << launch->standardError;
    // The launcher may return before the program has run, so its file is awaited.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(dir_ / "started"); }, 10s));
    std::ifstream in(dir_ / "started");
    std::stringstream started;
    started << in.rdbuf();
    // Had a quote, dollar sign, backslash or space been lost on the way, another path or none
    // would have been started.
    EXPECT_EQ(started.str(), program_.string());
}

} // namespace
} // namespace qv::sys

namespace qv::sys {
namespace {

// A FIFO, a link or a directory at the entry's place: the status is read at once (no
// entry), and registering replaces a FIFO or a link by a file of its own (never writing
// through the link) or says why it cannot (a directory).
TEST(LoginItemTest, AThingPlantedAtTheEntryIsNeitherWaitedOnNorWrittenThrough) {
    for (const auto& thing : qv::test::PlantedThing::all()) {
        SCOPED_TRACE(thing.name);
        TempDir dir;
        EnvScope config("XDG_CONFIG_HOME", dir.string());
        const auto victim = qv::test::makeVictim(dir.path());
        LoginItem item("com.lantrel.QuorviMac", "/opt/Quorvi.app/Contents/MacOS/QuorviMac");
        fs::create_directories(item.entryPath().parent_path());
        thing.plant(item.entryPath(), victim);
        LoginItem::Status status = LoginItem::enabled;
        EXPECT_TRUE(qv::test::endsWithin(2s, [&] { status = item.status(); }, item.entryPath()));
        EXPECT_EQ(status, LoginItem::notRegistered);
        auto registered = item.registerItem();
        EXPECT_EQ(registered.ok(), thing.name != "a directory") << registered.error();
        if (registered) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(item.entryPath())));
            EXPECT_EQ(item.status(), LoginItem::enabled);
        }
        EXPECT_EQ(qv::test::contentsOf(victim), "the user's own file\n");
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(item.entryPath().parent_path())) ++entries;
        EXPECT_EQ(entries, 1u); // no temporary file left behind
    }
}

} // namespace
} // namespace qv::sys
