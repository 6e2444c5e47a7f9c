// The archive a user downloads, unpacked into a temporary folder, and its installer run as a
// scripted install would run it (--batch) into an Applications folder of the test. Checked
// from outside: the installer's output and exit status, its log file, the Applications
// folder, the running application (the instance registry, /proc) and its camera extension
// (a camera reader listing the cameras).
#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/SigningIdentity.h"
#include "platform/codesign/SigningKey.h"
#include "platform/sys/InstanceRegistry.h"
#include "platform/sys/ProcessSpawner.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeExecutable(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A file's content as a short text that differs when any byte does (size and hash), so
// that a failed comparison prints readably.
std::string contentKey(const std::string& bytes) {
    return std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        entries[name] = entry.is_directory() ? "<dir>" : contentKey(readFile(entry.path()));
    }
    return entries;
}

// Running: the process exists and has not ended (an ended one may wait as a zombie for a
// parent that does not reap it).
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class InstallerSystemTest : public ::testing::Test {
protected:
    // The archive is unpacked once, into a temporary folder of the suite; each test works on
    // copies of that image.
    static void SetUpTestSuite() {
        if (!fs::exists(QUORVI_ARCHIVE)) return;
        unpackedDir = std::make_unique<qv::test::TempDir>("quorvi-archive");
        if (!unpackedDir->ok()) return;
        unpacked = unpackedDir->path();
        sys::SpawnOptions options;
        options.workingDirectory = unpacked;
        auto tar = sys::ProcessSpawner::runAndWait({"tar", "-xzf", QUORVI_ARCHIVE}, 60s, options);
        if (!tar.ok() || tar->exitStatus != 0) unpackError = tar.ok() ? tar->standardError : tar.error();
    }
    static void TearDownTestSuite() {
        unpackedDir.reset();
        unpacked.clear();
    }

    void SetUp() override {
        if (!fs::exists(QUORVI_ARCHIVE))
            GTEST_SKIP() << QUORVI_ARCHIVE << " is not built (target quorvi_archive)";
        ASSERT_TRUE(unpackError.empty()) << unpackError;
        ASSERT_TRUE(temp_.ok());
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir / "Applications");
        fs::create_directories(dir / "bin");
        image = dir / "image";
        unpack(image);
    }

    void TearDown() override {
        if (image.empty()) return; // skipped
        stopInstalledApplication();
        std::error_code ec; // a test may have locked it; the folder goes with temp_
        fs::permissions(dir / "Applications", fs::perms::owner_all, fs::perm_options::add, ec);
    }

    // A copy of the unpacked archive (both bundles, their modes kept) in the folder.
    void unpack(const fs::path& folder) {
        fs::create_directories(folder);
        for (const char* bundle : {"Install Quorvi.app", "Quorvi.app"})
            fs::copy(unpacked / bundle, folder / bundle,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    std::map<std::string, std::string> environment() const {
        const char* path = std::getenv("PATH");
        return {{"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"XDG_STATE_HOME", (dir / "state").string()},
                {"QUORVI_APPLICATIONS_DIR", (dir / "Applications").string()},
                {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"QUORVI_PKEXEC", (dir / "bin/pkexec").string()},
                // No phone daemon here: the application keeps retrying, which is all it needs.
                {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir / "no-usbmuxd.sock").string()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    // Runs the installer of the unpacked image to its end. As root, it runs without the
    // capabilities that let root write anywhere, so that a read-only folder stops it as it
    // stops a user.
    std::unique_ptr<ChildProgram> runInstaller(const fs::path& from, bool asUser = false,
                                               std::vector<std::string> options = {}) {
        std::string program = (from / "Install Quorvi.app/Contents/MacOS/QuorviInstaller").string();
        std::vector<std::string> args{"--batch"};
        args.insert(args.end(), options.begin(), options.end());
        if (asUser && ::geteuid() == 0) {
            args.insert(args.begin(),
                        {"--bounding-set=-dac_override,-dac_read_search,-fowner", "--", program});
            program = "/usr/bin/setpriv";
        }
        auto installer = std::make_unique<ChildProgram>(program, args, environment());
        status = installer->waitForExit(120s);
        return installer;
    }

    fs::path logFile() const { return dir / "state/Quorvi/Quorvi-Install.log"; }
    // The running extension's supervisor, from its pid file (0 when there is none).
    pid_t supervisorPid() const {
        std::ifstream pidFile(dir / "runtime/quorvi/sysext/com.lantrel.QuorviMac.Extension.pid");
        pid_t pid = 0;
        return pidFile >> pid ? pid : 0;
    }
    std::vector<std::string> logMessages() const {
        std::vector<std::string> messages;
        std::istringstream in(readFile(logFile()));
        static const std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] (.*))");
        // A message may hold line breaks: a line without the time goes on the one before.
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_match(l, m, line))
                messages.push_back(m[1]);
            else if (!messages.empty())
                messages.back() += "\n" + l;
        }
        return messages;
    }
    static bool contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Running QuorviMac instances whose program is the installed one.
    std::vector<int> installedInstances() const {
        std::vector<int> pids;
        auto running =
            sys::InstanceRegistry(dir / "runtime/quorvi/instances").runningInstances("com.lantrel.QuorviMac");
        if (!running) return pids;
        const fs::path program = dir / "Applications/Quorvi.app/Contents/MacOS/QuorviMac";
        for (int pid : *running) {
            std::error_code ec;
            if (alive(pid) && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program)
                pids.push_back(pid);
        }
        return pids;
    }

    bool cameraListed() const {
        ChildProgram list(builtProgram("quorvi-camera-view"), {"--list"}, environment());
        list.waitForExit(10s);
        return list.countContaining("Quorvi") > 0;
    }

    void stopInstalledApplication() {
        if (fs::exists(dir / "runtime/quorvi/instances")) {
            auto running = sys::InstanceRegistry(dir / "runtime/quorvi/instances")
                               .runningInstances("com.lantrel.QuorviMac");
            if (running) {
                for (int pid : *running)
                    ::kill(pid, SIGTERM);
                eventually([&] { return installedInstances().empty(); }, 10s, 20ms);
            }
        }
        // The extension outlives the application, as it should; the test ends it.
        std::ifstream pidFile(dir / "runtime/quorvi/sysext/com.lantrel.QuorviMac.Extension.pid");
        pid_t supervisor = 0;
        if (pidFile >> supervisor && supervisor > 0) {
            ::kill(supervisor, SIGTERM);
            eventually([&] { return !alive(supervisor); }, 5s, 10ms);
        }
        // And anything else still running a program of this test's folders (an extension
        // that was still starting when the application was stopped).
        const auto stragglers = [&] {
            std::vector<int> pids;
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                std::error_code ec;
                const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
                if (!ec && exe.starts_with(dir.string() + "/") && alive(std::stoi(name)))
                    pids.push_back(std::stoi(name));
            }
            return pids;
        };
        for (int pid : stragglers())
            ::kill(pid, SIGTERM);
        eventually([&] { return stragglers().empty(); }, 5s, 20ms);
    }

    static inline std::unique_ptr<qv::test::TempDir> unpackedDir;
    static inline fs::path unpacked;
    static inline std::string unpackError;
    qv::test::TempDir temp_{"quorvi-install"};
    const fs::path dir = temp_.path();
    fs::path image;
    std::optional<int> status;
};

} // namespace

TEST_F(InstallerSystemTest, FromTheArchiveToTheRunningApplicationThenOverIt) {
    const fs::path dest = dir / "Applications/Quorvi.app";
    auto first = runInstaller(image);
    ASSERT_EQ(status, 0) << first->transcript();
    EXPECT_EQ(first->count("Quorvi Installed"), 1) << first->transcript();
    EXPECT_EQ(first->countContaining("Quorvi 0.1.0 was copied to Applications and launched."), 1)
        << first->transcript();
    EXPECT_EQ(first->countContaining("appear in PipeWire"), 1) << first->transcript();
    EXPECT_EQ(first->countContaining("macOS") + first->countContaining("System Settings"), 0)
        << first->transcript();
    EXPECT_EQ(first->count(dest.string()), 1) << first->transcript();

    auto messages = logMessages();
    const std::vector<std::string> inOrder = {
        "source=" + (image / "Quorvi.app").string() + " version=0.1.0 (build 1)",
        "quitting running Quorvi (if any)",
        "staged install src→dest",
        "moved staged copy into " + dest.string(),
        "staged install OK (no admin)",
        "verify destVersion=0.1.0 expected=0.1.0",
        "verify OK Quorvi 0.1.0 → " + dest.string(),
        "clearing PreviewWindowFrame defaults",
        "SUCCESS dest=" + dest.string() + " version=0.1.0",
    };
    auto at = messages.begin();
    for (const auto& line : inOrder) {
        at = std::find(at, messages.end(), line);
        ASSERT_NE(at, messages.end()) << "missing or out of order: " << line << "\n" << readFile(logFile());
    }
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with("source signature OK (anchor apple generic");
                            }),
              1);

    // The application runs from the Applications folder and has activated its extension.
    EXPECT_EQ(snapshot(dest), snapshot(image / "Quorvi.app"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Applications"), {}), 1);
    ASSERT_TRUE(eventually([&] { return installedInstances().size() == 1; }, 15s, 50ms));
    const int firstPid = installedInstances().front();
    EXPECT_TRUE(eventually([&] { return cameraListed(); }, 30s, 200ms));
    const pid_t firstSupervisor = supervisorPid();
    std::error_code ignored;
    EXPECT_GT(firstSupervisor, 0);
    // Its menu entry names an icon the bundle carries and passes the desktop's own check.
    const fs::path entry = dir / "data/applications/com.lantrel.QuorviMac.desktop";
    EXPECT_NE(readFile(entry).find("\nIcon=" + dest.string() + "/Contents/Resources/"), std::string::npos)
        << readFile(entry);
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        auto validate =
            sys::ProcessSpawner::runAndWait({"/usr/bin/desktop-file-validate", entry.string()}, 30s);
        ASSERT_TRUE(validate.ok());
        EXPECT_EQ(validate->exitStatus, 0) << validate->standardOutput << validate->standardError;
        EXPECT_EQ(validate->standardOutput + validate->standardError, "");
    }

    // Again, over the installed copy while it runs: it is asked to quit and replaced.
    auto second = runInstaller(image);
    ASSERT_EQ(status, 0) << second->transcript();
    EXPECT_TRUE(
        contains(logMessages(), "swapped staged copy into " + dest.string() + "; removing previous copy"))
        << readFile(logFile());
    const auto again = logMessages();
    EXPECT_EQ(std::count_if(again.begin(), again.end(),
                            [](const std::string& m) {
                                return m.starts_with("installed 0.1.0 (build 1), same signer (team ");
                            }),
              1)
        << readFile(logFile());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Applications"), {}), 1);
    ASSERT_TRUE(eventually(
        [&] {
            auto pids = installedInstances();
            return pids.size() == 1 && pids.front() != firstPid;
        },
        15s, 50ms));
    EXPECT_FALSE(alive(firstPid));
    // The new copy's extension replaced the one the old copy started, whose program is gone
    // from the disk now, and its camera is back.
    EXPECT_TRUE(eventually([&] { return supervisorPid() > 0 && supervisorPid() != firstSupervisor; }, 30s, 100ms))
        << "old supervisor " << firstSupervisor << " alive=" << alive(firstSupervisor) << " exe="
        << fs::read_symlink("/proc/" + std::to_string(firstSupervisor) + "/exe", ignored).string();
    EXPECT_TRUE(eventually([&] { return cameraListed(); }, 30s, 200ms));
}

TEST_F(InstallerSystemTest, AChangedOrForeignPayloadIsRefusedAndTheFolderStaysAsItWas) {
    // An older installed copy that must survive every refused install, byte for byte.
    fs::create_directories(dir / "Applications/Quorvi.app/Contents/MacOS");
    std::ofstream(dir / "Applications/Quorvi.app/Contents/Info.plist") << "older\n";
    writeExecutable(dir / "Applications/Quorvi.app/Contents/MacOS/QuorviMac", "#!/bin/sh\n");
    const auto before = snapshot(dir / "Applications");
    writeExecutable(dir / "bin/pkexec", "#!/bin/sh\ntouch '" + (dir / "pkexec-ran").string() + "'\nexit 1\n");

    // Each change is undone after its run (flipping the same bit again); the foreign
    // signature comes last.
    const auto flip = [](const fs::path& file) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(0, std::ios::end);
        const auto middle = static_cast<std::streamoff>(f.tellg()) / 2;
        char byte = 0;
        f.seekg(middle);
        f.get(byte);
        f.seekp(middle);
        f.put(static_cast<char>(byte ^ 0x20));
    };
    const fs::path app = image / "Quorvi.app";
    const fs::path extensionProgram = app / "Contents/Library/SystemExtensions/"
                                            "com.lantrel.QuorviMac.Extension.systemextension/Contents/MacOS/"
                                            "com.lantrel.QuorviMac.Extension";
    struct Spoil {
        std::string name;
        std::function<void()> change, undo;
    };
    const std::vector<Spoil> spoils = {
        {"one byte of the program", [&] { flip(app / "Contents/MacOS/QuorviMac"); },
         [&] { flip(app / "Contents/MacOS/QuorviMac"); }},
        {"one byte of the extension", [&] { flip(extensionProgram); }, [&] { flip(extensionProgram); }},
        {"one byte of the Info.plist", [&] { flip(app / "Contents/Info.plist"); },
         [&] { flip(app / "Contents/Info.plist"); }},
        {"signed by another team",
         [&] {
             auto anchor = codesign::SigningKey::load(fs::path(QUORVI_BUILD_SIGNING_IDENTITY).parent_path() /
                                                      "anchor.key");
             ASSERT_TRUE(anchor.ok());
             auto other = codesign::SigningIdentity::issue(*anchor, "OTHERTEAM9");
             ASSERT_TRUE(other.ok());
             codesign::CodeSigner::Options options;
             options.force = true;
             options.deep = true;
             ASSERT_TRUE(codesign::CodeSigner::sign(app, *other, options).ok());
         },
         [] {}},
    };
    for (const auto& spoil : spoils) {
        SCOPED_TRACE(spoil.name);
        spoil.change();
        auto installer = runInstaller(image);
        spoil.undo();
        EXPECT_EQ(status, 1) << installer->transcript();
        EXPECT_EQ(installer->count("Quorvi Install Failed"), 1) << installer->transcript();
        EXPECT_EQ(installer->count("Log: " + logFile().string()), 1) << installer->transcript();
        // The alert's text (on standard output) is the failure the log ends with.
        const auto lines = installer->lines();
        const auto lead = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("This Quorvi.app is not signed by Quorvi's developer");
        });
        ASSERT_NE(lead, lines.end()) << installer->transcript();
        ASSERT_GE(std::distance(lead, lines.end()), 3);
        const auto alert = std::next(lead, 2);
        EXPECT_TRUE(alert->starts_with("untrusted payload: Quorvi.app: ")) << installer->transcript();
        const auto messages = logMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "FAIL: " + *lead + "\n\n" + *alert);
        EXPECT_EQ(snapshot(dir / "Applications"), before);
        EXPECT_FALSE(fs::exists(dir / "pkexec-ran"));
    }
    EXPECT_TRUE(installedInstances().empty());
}

TEST_F(InstallerSystemTest, WithoutQuorviAppBesideItTheExpectedPathIsNamed) {
    fs::remove_all(image / "Quorvi.app");
    auto installer = runInstaller(image);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(installer->count("Quorvi.app was not found next to this installer."), 1)
        << installer->transcript();
    // The path is named in the alert's text (and in the log's copy of it on standard error).
    EXPECT_GE(installer->count((image / "Quorvi.app").string()), 1) << installer->transcript();
    EXPECT_TRUE(logMessages().back().starts_with("FAIL: Quorvi.app was not found next to this installer."));
}

TEST_F(InstallerSystemTest, AFolderTheUserCannotWriteTakesThePrivilegedPathWithAHostileSourcePath) {
    // The image unpacked below a name a shell would run if it were not quoted.
    const fs::path hostile = dir / "it's \"q\" $(touch PWNED) a\\b `touch PWNED`";
    unpack(hostile);
    fs::copy(image / "Quorvi.app", dir / "Applications/Quorvi.app", fs::copy_options::recursive);
    fs::permissions(dir / "Applications", fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace);
    const auto before = snapshot(dir / "Applications");

    // Dismissed: nothing changes.
    writeExecutable(dir / "bin/pkexec", "#!/bin/sh\nexit 126\n");
    auto dismissed = runInstaller(hostile, true);
    EXPECT_EQ(status, 1) << dismissed->transcript();
    EXPECT_EQ(dismissed->count("Could not copy Quorvi.app to " + (dir / "Applications").string() + "."), 1)
        << dismissed->transcript();
    EXPECT_GE(dismissed->count("You may not write to " + (dir / "Applications").string() + "."), 1)
        << dismissed->transcript();
    EXPECT_GE(
        dismissed->count("With administrator rights: The administrator password request was dismissed."), 1)
        << dismissed->transcript();
    EXPECT_EQ(snapshot(dir / "Applications"), before);

    // A pkexec that does nothing and says yes: the folder is looked at, not its word.
    writeExecutable(dir / "bin/pkexec", "#!/bin/sh\nexit 0\n");
    auto idle = runInstaller(hostile, true);
    EXPECT_EQ(status, 1) << idle->transcript();
    EXPECT_GE(idle->countContaining("The administrator step reported success, but"), 1) << idle->transcript();
    EXPECT_EQ(idle->countContaining("SUCCESS"), 0) << idle->transcript();
    EXPECT_EQ(snapshot(dir / "Applications"), before);

    // Granted: the stand-in lends the folder's owner the right to write while the privileged
    // step (the fixed script, then the root-owned copy of quorvi-install-privileged) runs.
    const std::string apps = (dir / "Applications").string();
    writeExecutable(
        dir / "bin/pkexec",
        "#!/bin/sh\n[ \"$1\" = /bin/sh ] && [ \"$2\" = -c ] && [ \"$4\" = quorvi-install ] || exit 99\n"
        "chmod u+w '" +
            apps + "'\n\"$@\"; rc=$?\nchmod u-w '" + apps + "'\nexit $rc\n");
    auto granted = runInstaller(hostile, true);
    ASSERT_EQ(status, 0) << granted->transcript() << readFile(logFile());
    const auto messages = logMessages();
    EXPECT_TRUE(contains(messages, "copyWithAdmin OK")) << readFile(logFile());
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("unprivileged install failed (staging failed: copy failed: ") &&
               m.ends_with(") — trying admin elevation");
    })) << readFile(logFile());
    EXPECT_EQ(snapshot(dir / "Applications/Quorvi.app"), snapshot(hostile / "Quorvi.app"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Applications"), {}), 1);
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_NE(entry.path().filename(), "PWNED") << entry.path();
    EXPECT_TRUE(eventually([&] { return installedInstances().size() == 1; }, 15s, 50ms));

    // Removed again from the folder the user cannot write: through the same privileged step.
    auto removed = runInstaller(hostile, true, {"--uninstall"});
    ASSERT_EQ(status, 0) << removed->transcript() << readFile(logFile());
    EXPECT_TRUE(
        contains(logMessages(), "removed " + (dir / "Applications/Quorvi.app").string() + " with admin"))
        << readFile(logFile());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Applications"), {}), 0);
    EXPECT_TRUE(eventually([&] { return installedInstances().empty(); }, 15s, 50ms));
}
