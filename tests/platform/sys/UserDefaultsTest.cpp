/*
 * Exercises a settings store that keeps one property list per domain in a folder. Most tests
 * follow one path: open a store in a temporary folder, change it, then open a second store on the
 * same folder, so that what is compared has been through the file and not just through memory. The
 * others put something unusable where the file belongs before opening, and check what the store
 * holds, what happens to the thing found there and which line is logged.
 */
#include "platform/sys/UserDefaults.h"

#include "platform/log/MemorySink.h"
#include "platform/plist/PlistXml.h"
#include "tests/platform/sys/SysTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qv::sys;
using namespace qv::sys::testing;
using qv::plist::Data;
using qv::plist::Dictionary;
using qv::plist::PlistValue;

namespace {

// The store's file is this name with ".plist" added, which the tests rely on when they plant or
// look for it.
const std::string kDomain = "com.lantrel.QuorviMac";

// Uses EXPECT because ASSERT returns without a value and cannot be used in a function that returns
// one; a failed open is recorded and yields null.
std::shared_ptr<UserDefaults> openStore(const TempDir& dir) {
    auto store = UserDefaults::openIn(dir.path(), kDomain);
    EXPECT_TRUE(store) << store.error();
    return store ? *store : nullptr;
}

// Sorted because a directory iterator gives its entries in no fixed order, and callers compare the
// whole list.
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(UserDefaults, ValuesSurviveReopening) {
    TempDir dir;
    auto store = openStore(dir);
    EXPECT_FALSE(std::filesystem::exists(store->file())); // nothing written before a change
    // Mixes a real and a negative integer, so that a nested dictionary is checked with both number
    // types.
    const Dictionary frame{{"x", PlistValue(10.5)}, {"y", PlistValue(-20)}};
    EXPECT_TRUE(store->setBool("PreviewAlwaysOnTop", true));
    EXPECT_TRUE(store->setInteger("SinkConnectAutoRelaunchCount", 2));
    EXPECT_TRUE(store->setReal("Scale", 0.1));
    EXPECT_TRUE(store->setString("PreviewWindowFrame", "{{1, 2}, {3, 4}}"));
    EXPECT_TRUE(store->setData("Blob", Data{0, 1, 255}));
    EXPECT_TRUE(store->setDictionary("Frame", frame));

    // The first store is still open here: each setter must have written its change to the file by
    // the time it returned.
    auto reopened = openStore(dir);
    EXPECT_EQ(reopened->boolValue("PreviewAlwaysOnTop"), true);
    EXPECT_EQ(reopened->integerValue("SinkConnectAutoRelaunchCount"), 2);
    // Compared exactly, so the decimal text in the file must carry enough digits to give back the
    // same double.
    EXPECT_EQ(reopened->realValue("Scale"), 0.1);
    EXPECT_EQ(reopened->stringValue("PreviewWindowFrame"), "{{1, 2}, {3, 4}}");
    EXPECT_EQ(reopened->dataValue("Blob"), (Data{0, 1, 255}));
    EXPECT_EQ(reopened->dictionaryValue("Frame"), frame);
    EXPECT_FALSE(reopened->value("Missing"));
    EXPECT_FALSE(reopened->boolValue("Missing"));
    EXPECT_FALSE(reopened->movedAsideFile());

    // An ordinary XML property list, private to the user, and no temporary files left over.
    auto onDisk = qv::plist::PlistXml::parse(readFile(store->file()));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk->dictionary(), reopened->dictionary());
    struct stat st {};
    ::stat(store->file().c_str(), &st);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{kDomain + ".plist"});
}

TEST(UserDefaults, RemoveAndRemoveDomain) {
    TempDir dir;
    auto store = openStore(dir);
    store->setInteger("A", 1);
    store->setInteger("B", 2);
    EXPECT_TRUE(store->remove("A"));
    // Removing a key that was never there counts as success.
    EXPECT_TRUE(store->remove("NeverStored"));
    // A fresh store for each question, so that the answer comes from the file.
    EXPECT_FALSE(openStore(dir)->value("A"));
    EXPECT_EQ(openStore(dir)->integerValue("B"), 2);
    // Deletes the file and also empties the store that is already open.
    EXPECT_TRUE(store->removeDomain());
    EXPECT_FALSE(std::filesystem::exists(store->file()));
    EXPECT_TRUE(store->dictionary().empty());
}

// The content is made when its case runs: every test process builds every case's parameters,
// and copying an 8 MiB one around costs each of them seconds under ThreadSanitizer.
struct CorruptCase {
    const char* name;
    // A plain function pointer, to which the lambdas below convert because they capture nothing.
    std::string (*content)();
};

class UserDefaultsCorrupt : public ::testing::TestWithParam<CorruptCase> {};

// GoogleTest finds this overload by argument type; without it, it would print the bytes of the
// struct, which are only two pointers.
void PrintTo(const CorruptCase& c, std::ostream* os) {
    *os << c.name;
}

// Each kind of bad content must end the same way: an empty store, the old bytes under a new name
// beside the original, and the original name free for the next save.
TEST_P(UserDefaultsCorrupt, FileIsMovedAsideAndStoreStartsEmpty) {
    TempDir dir;
    const std::string content = GetParam().content();
    writeFile(dir / (kDomain + ".plist"), content);
    auto store = openStore(dir);
    EXPECT_TRUE(store->dictionary().empty());
    auto aside = store->movedAsideFile();
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->parent_path(), dir.path());
    // rfind with position 0 can match only at the start, so this tests for a prefix; what follows
    // "corrupt-" is left open.
    EXPECT_EQ(aside->filename().string().rfind(kDomain + ".plist.corrupt-", 0), 0u) << *aside;
    EXPECT_EQ(readFile(*aside), content); // kept as it was
    EXPECT_FALSE(std::filesystem::exists(store->file()));

    // Saving after the move makes a new file under the usual name and must not touch the one set
    // aside.
    EXPECT_TRUE(store->setBool("PreviewAlwaysOnTop", false));
    EXPECT_EQ(openStore(dir)->boolValue("PreviewAlwaysOnTop"), false);
    EXPECT_TRUE(std::filesystem::exists(*aside));
}

// The last argument names each test after its case; such names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, UserDefaultsCorrupt,
    ::testing::Values(
        CorruptCase{"Empty", [] { return std::string(); }},
        CorruptCase{"Garbage", [] { return std::string("not a property list"); }},
        CorruptCase{"Truncated",
                    [] { return std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key>"); }},
        CorruptCase{"ArrayRoot", [] { return std::string("<plist version=\"1.0\"><array><true/></array></plist>"); }},
        CorruptCase{"Oversized",
                    [] {
                        // The text alone is kMaxFileBytes long, so the tags around it take the
                        // file past the limit.
                        return "<plist version=\"1.0\"><string>" + std::string(UserDefaults::kMaxFileBytes, 'a') +
                               "</string></plist>";
                    }}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

TEST(UserDefaults, SecondCorruptionDoesNotOverwriteTheFirst) {
    TempDir dir;
    writeFile(dir / (kDomain + ".plist"), "first");
    auto first = openStore(dir)->movedAsideFile();
    // The first file has been moved away, so this creates a new one; the second move follows at
    // once and must still find a different name.
    writeFile(dir / (kDomain + ".plist"), "second");
    auto second = openStore(dir)->movedAsideFile();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(readFile(*first), "first");
    EXPECT_EQ(readFile(*second), "second");
}

TEST(UserDefaults, UnwritableValueKeepsTheFileIntact) {
    TempDir dir;
    auto store = openStore(dir);
    ASSERT_TRUE(store->setString("Good", "yes"));
    const std::string before = readFile(store->file());
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this string cannot be written as XML text.
    // The setter must report that and leave the earlier file byte for byte.
    EXPECT_FALSE(store->setString("Bad", std::string("\xff\xfe")));
    EXPECT_EQ(readFile(store->file()), before);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{kDomain + ".plist"});
}

TEST(UserDefaults, TypedGettersReadRelatedTypes) {
    TempDir dir;
    auto store = openStore(dir);
    store->setValue("True", PlistValue(true));
    store->setValue("Two", PlistValue(2));
    store->setValue("Zero", PlistValue(0));
    store->setValue("Real", PlistValue(2.75));
    store->setValue("YesText", PlistValue("YES"));
    store->setValue("FalseText", PlistValue("false"));
    store->setValue("NumberText", PlistValue("42"));
    store->setValue("Word", PlistValue("banana"));
    store->setValue("Bytes", PlistValue(Data{1}));

    // What boolValue, integerValue and realValue should give for one stored value; nullopt means
    // that it cannot be read as that type.
    struct Case {
        const char* key;
        std::optional<bool> b;
        std::optional<int64_t> i;
        std::optional<double> r;
    };
    // A real loses its fraction when read as an integer (2.75 gives 2, where rounding would give
    // 3), and any number but zero is true. Text that is a number reads as all three types, while
    // "YES" and "false" read only as booleans.
    const Case cases[] = {
        {"True", true, 1, 1.0},
        {"Two", true, 2, 2.0},
        {"Zero", false, 0, 0.0},
        {"Real", true, 2, 2.75},
        {"YesText", true, std::nullopt, std::nullopt},
        {"FalseText", false, std::nullopt, std::nullopt},
        {"NumberText", true, 42, 42.0},
        {"Word", std::nullopt, std::nullopt, std::nullopt},
        {"Bytes", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store->boolValue(c.key), c.b) << c.key;
        EXPECT_EQ(store->integerValue(c.key), c.i) << c.key;
        EXPECT_EQ(store->realValue(c.key), c.r) << c.key;
    }
    // These getters do not convert: the integer 2 is not handed out as the text "2".
    EXPECT_FALSE(store->stringValue("Two"));
    EXPECT_FALSE(store->dataValue("Word"));
    EXPECT_FALSE(store->dictionaryValue("Word"));
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
    TempDir dir;
    auto store = openStore(dir);
    std::vector<std::thread> threads;
    // Four threads store 15 keys each, k0_0 to k3_14, with no key shared, so 4 x 15 = 60 must
    // remain.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // Each write is followed by a read of a key that thread 0 may be storing at that
                // moment, so reads overlap writes too.
                store->setInteger("k" + std::to_string(t) + "_" + std::to_string(i), i);
                (void)store->integerValue("k0_0");
            }
        });
    for (auto& t : threads)
        t.join();
    // Counted in a reopened store: a save that overwrote the file with an older set of keys would
    // show as fewer than 60.
    EXPECT_EQ(openStore(dir)->dictionary().size(), 60u);
}

TEST(UserDefaults, ConfigFolderAndDomainNames) {
    TempDir dir;
    // The lambda keeps this setting of the variable to a single lookup; the fallback to HOME is
    // examined after it.
    const auto xdg = [&] {
        EnvScope config("XDG_CONFIG_HOME", (dir / "xdg").string());
        return UserDefaults::configFolder();
    }();
    // With nullopt the variable is absent, which makes the folder $HOME/.config.
    EnvScope noConfig("XDG_CONFIG_HOME", std::nullopt);
    EnvScope home("HOME", (dir / "home").string());
    const auto homeFolder = UserDefaults::configFolder();
    auto store = UserDefaults::open(kDomain);

    EXPECT_EQ(*xdg, dir / "xdg");
    EXPECT_EQ(*homeFolder, dir / "home" / ".config");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->file(), dir / "home" / ".config" / (kDomain + ".plist"));
    // The folder is created, private, with the first write.
    EXPECT_TRUE((*store)->setBool("A", true));
    struct stat st {};
    ::stat((dir / "home" / ".config").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A domain becomes a file name: a slash would lead out of the folder, and an empty name or a
    // leading dot would make a hidden file.
    for (const char* bad : {"", "a/b", "../x", ".hidden"})
        EXPECT_FALSE(UserDefaults::openIn(dir.path(), bad)) << bad;
}

// Something other than a regular file where the settings belong, or a file whose reading
// fails, is named in one line with the reason, never holds the caller up (a FIFO nobody
// writes would block a plain open) and is not read; the first setting saved replaces it
// (a folder stays, and nothing is saved).



TEST(UserDefaults, AnUnreadableThingInTheFilesPlaceIsNamedAndLeftAlone) {
    // `kind` is the reason expected in the log line, and also selects how that line ends; `make`
    // puts the thing at the path it is given.
    struct Case {
        std::string kind;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases{
        {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        // A regular file that opens but whose read fails: this process's memory file, read
        // from address 0, which is never mapped.
        {std::strerror(EIO),
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/proc/self/mem", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TempDir dir;
        const auto file = dir / (kDomain + ".plist");
        c.make(file);
        // Created before the store, because the line is logged while opening.
        qv::log::MemorySink logs;
        // Opened on another thread, so that a blocked open shows as a missed deadline and does not
        // hang the test.
        auto opening = std::async(std::launch::async, [&] { return UserDefaults::openIn(dir.path(), kDomain); });
        if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Release the blocked open so that the test can end, and fail.
            int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            // The future from std::async waits for its task when destroyed, so returning with the
            // open still blocked would hang. Opening the FIFO for writing lets the reader's open
            // return; O_NONBLOCK keeps this call from waiting in its turn.
            if (writer >= 0) ::close(writer);
            FAIL() << "opening the settings blocked";
        }
        auto store = opening.get();
        ASSERT_TRUE(store);
        EXPECT_TRUE((*store)->dictionary().empty());
        // Only content that was read and found invalid is moved aside; here nothing could be read.
        EXPECT_FALSE((*store)->movedAsideFile());
        EXPECT_EQ(logs.count("user defaults: cannot read " + file.string() + " (" + c.kind +
                             ") \u2014 starting with no settings; " +
                             (c.kind == "a directory" ? "none is saved while it is there"
                                                      : "the first setting saved replaces it")),
                  1)
            << ::testing::PrintToString(logs.lines());
    }
}

TEST(UserDefaults, MovingACorruptFileAsideIsLogged) {
    TempDir dir;
    writeFile(dir / (kDomain + ".plist"), "not a property list");
    qv::log::MemorySink logs;
    // The name set aside is not known beforehand, so it is taken from the store and then looked
    // for in the logged line.
    auto aside = openStore(dir)->movedAsideFile();
    ASSERT_TRUE(aside);
    EXPECT_EQ(logs.count("user defaults: " + (dir / (kDomain + ".plist")).string() +
                         " was not a valid property list \u2014 moved aside to " + aside->string() +
                         "; starting with no settings"),
              1)
        << ::testing::PrintToString(logs.lines());
}
