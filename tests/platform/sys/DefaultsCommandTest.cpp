/*
 * Runs the built quorvi-defaults program as a child process and compares its effect with what
 * UserDefaults sees. Each run gets the fixture's temporary folder as XDG_CONFIG_HOME, and store()
 * opens the same domain in that folder, so values pass between the two in both directions. The
 * tests expect exit status 0 for success, 1 for a missing key or domain and 2 for wrong usage.
 */
#include "platform/sys/ProcessSpawner.h"
#include "platform/sys/UserDefaults.h"

#include "tests/platform/sys/SysTestSupport.h"

#include "tests/support/ChildProgram.h"
#include <gtest/gtest.h>

using namespace qv::sys;
using namespace qv::sys::testing;
using namespace std::chrono_literals;

namespace {

const std::string kDomain = "com.lantrel.QuorviMac";

class DefaultsCommand : public ::testing::Test {
protected:
    // Puts the program's path in front of args and waits up to 10 s. If the run itself fails, that
    // is recorded as a test failure and an empty result is returned, so the caller's checks can
    // still go on.
    ProcessSpawner::RunOutput run(std::vector<std::string> args) {
        args.insert(args.begin(), qv::test::builtProgram("quorvi-defaults"));
        SpawnOptions options;
        options.environment = {{"XDG_CONFIG_HOME", dir.path().string()}};
        auto result = ProcessSpawner::runAndWait(args, 10s, options);
        EXPECT_TRUE(result) << result.error();
        return result ? *result : ProcessSpawner::RunOutput{};
    }
    std::shared_ptr<UserDefaults> store() { return *UserDefaults::openIn(dir.path(), kDomain); }

    // GoogleTest builds a new fixture for each test, so no stored value carries over from one to
    // the next.
    TempDir dir;
};

} // namespace

TEST_F(DefaultsCommand, WritesTypedValuesTheStoreReads) {
    EXPECT_EQ(run({"write", kDomain, "Flag", "-bool", "YES"}).exitStatus, 0);
    EXPECT_EQ(run({"write", kDomain, "Count", "-int", "-7"}).exitStatus, 0);
    EXPECT_EQ(run({"write", kDomain, "Ratio", "-float", "0.25"}).exitStatus, 0);
    EXPECT_EQ(run({"write", kDomain, "Name", "-string", "two words"}).exitStatus, 0);
    // Without a type flag the value is stored as a string.
    EXPECT_EQ(run({"write", kDomain, "Plain", "text"}).exitStatus, 0);

    auto s = store();
    EXPECT_EQ(s->boolValue("Flag"), true);
    EXPECT_EQ(s->value("Count"), qv::plist::PlistValue(-7));
    EXPECT_EQ(s->value("Ratio"), qv::plist::PlistValue(0.25));
    EXPECT_EQ(s->stringValue("Name"), "two words");
    EXPECT_EQ(s->stringValue("Plain"), "text");
}

TEST_F(DefaultsCommand, ReadsKeysAndDomains) {
    store()->setBool("Flag", true);
    store()->setInteger("Count", 3);
    store()->setString("Name", "two words");

    auto key = run({"read", kDomain, "Count"});
    EXPECT_EQ(key.exitStatus, 0);
    EXPECT_EQ(key.standardOutput, "3\n");
    EXPECT_EQ(run({"read", kDomain, "Name"}).standardOutput, "two words\n");

    auto all = run({"read", kDomain});
    EXPECT_EQ(all.exitStatus, 0);
    // The keys come out in alphabetical order although Flag was set first. The boolean prints as
    // 1, and the string with a space is quoted here but not when its key is read alone.
    EXPECT_EQ(all.standardOutput, "{\n    Count = 3;\n    Flag = 1;\n    Name = \"two words\";\n}\n");

    auto missing = run({"read", kDomain, "Nope"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.standardError, "The domain/default pair of (" + kDomain + ", Nope) does not exist\n");
    EXPECT_EQ(run({"read", "com.example.none"}).exitStatus, 1);
}

TEST_F(DefaultsCommand, Deletes) {
    store()->setInteger("A", 1);
    store()->setInteger("B", 2);
    EXPECT_EQ(run({"delete", kDomain, "A"}).exitStatus, 0);
    EXPECT_FALSE(store()->value("A"));
    EXPECT_EQ(store()->integerValue("B"), 2);
    // A missing key is reported, and changes nothing.
    EXPECT_EQ(run({"delete", kDomain, "A"}).exitStatus, 1);
    // Without a key the whole domain goes, file included, although B was still in it; the next
    // delete then finds nothing and exits with 1.
    EXPECT_EQ(run({"delete", kDomain}).exitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / (kDomain + ".plist")));
    EXPECT_EQ(run({"delete", kDomain}).exitStatus, 1);
}

TEST_F(DefaultsCommand, UsageErrors) {
    for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                  {"frobnicate"},
                                                                  {"read"},
                                                                  {"write", kDomain, "K", "-int", "x"},
                                                                  {"write", kDomain, "K", "-bool", "maybe"},
                                                                  {"write", kDomain, "K", "-date", "1"},
                                                                  {"delete"}}) {
        auto result = run(args);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_NE(result.standardError.find("usage"), std::string::npos);
    }
    // Three of the cases are writes with a domain and a key, so this shows that a refused value
    // stops the command before it creates the file.
    EXPECT_FALSE(std::filesystem::exists(dir / (kDomain + ".plist")));
}
