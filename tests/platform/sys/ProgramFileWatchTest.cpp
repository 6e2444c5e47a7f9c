/*
 * Checks that a watch on a process can tell when the file it was started from has been deleted or
 * replaced. Each case copies /bin/sleep into a folder of its own, runs the copy, takes a watch on
 * it and only then changes the file, because the watch has to know the original first.
 */
#include "platform/sys/ProgramFileWatch.h"
#include "tests/platform/sys/SysTestSupport.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::sys::ProgramFileWatch;

// A program run from a copy, whose file is then deleted or replaced, as an uninstall or an
// install over it would.
TEST(ProgramFileWatchTest, SaysWhenTheRunningProgramIsDeletedOrReplaced) {
    auto self = ProgramFileWatch::ofThisProcess();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->gone(), std::nullopt);

    struct Case {
        const char* name;
        void (*change)(const fs::path&);
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"left alone", [](const fs::path&) {}, std::nullopt},
        {"deleted", [](const fs::path& p) { fs::remove(p); }, "deleted"},
        {"its folder deleted", [](const fs::path& p) { fs::remove_all(p.parent_path()); }, "deleted"},
        {"replaced",
         [](const fs::path& p) {
             // The rename puts a different file under the old name while the process keeps running
             // the old one. Writing into the copy directly would fail, as Linux refuses to open a
             // running program for writing.
             fs::copy_file(p, p.string() + ".new");
             fs::rename(p.string() + ".new", p);
         },
         "replaced by another file"},
    };
    qv::sys::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = dir / c.name / "program";
        fs::create_directories(copy.parent_path());
        fs::copy_file("/bin/sleep", copy);
        fs::permissions(copy, fs::perms::owner_all);
        qv::test::ChildProgram child(copy.string(), {"30"});
        std::optional<ProgramFileWatch> watch;
        // A freshly started pid may not have reached its exec yet and can still show another
        // program, so a watch with any other path is thrown away and taken again.
        ASSERT_TRUE(qv::test::eventually([&] { // once it runs the copy
            watch = ProgramFileWatch::ofProcess(child.pid());
            return watch && watch->path() == copy;
        })) << (watch ? watch->path().string() : "no watch");
        c.change(copy);
        EXPECT_EQ(watch->gone(), c.expected);
        child.signal(SIGKILL);
        child.waitForExit(5s);
    }
}
