// The extension installer against the real extension manager: stand-in application and
// extension programs, assembled into signed bundles in a temporary Applications folder.

#include "app/extension-install/ExtensionInstaller.h"
#include "tests/support/Eventually.h"
#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/SigningIdentity.h"
#include "platform/extmanager/CameraServiceProbe.h"
#include "platform/extmanager/ExtensionSupervisor.h"
#include "tests/platform/sys/SysTestSupport.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/PlantedThing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::sys::testing::TempDir;
using qv::sys::testing::writeFile;

namespace {

// One string serves as the extension's bundle identifier, its executable's name, the stem of its
// bundle folder and the stem of the supervisor's state files. The paths built below depend on all
// of these agreeing.
const std::string kExtensionID = extinstall::ExtensionInstaller::kExtensionIdentifier;

// The values go into the XML as they are, without escaping, so callers pass text free of
// characters such as & and <.
std::string infoPlist(const std::string& identifier, const std::string& executable,
                      const std::string& version, const std::string& build) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string><key>CFBundleExecutable</key><string>" + executable +
           "</string><key>CFBundleShortVersionString</key><string>" + version +
           "</string><key>CFBundleVersion</key><string>" + build + "</string></dict></plist>\n";
}

// A built program without its debugging sections (much less to hash at every signature
// check), made once per test run; the program itself when objcopy is not there.
fs::path leanProgram(const std::string& name) {
    // The static folder lives until the test program ends. The first call for a name strips the
    // program into it, and later calls find the file there.
    static TempDir cache;
    const fs::path lean = cache / name;
    if (!fs::exists(lean)) {
        // A missing objcopy, a non-zero exit and a run without an exit status all lead to the same
        // fallback. The tests then work with the larger program and merely take longer.
        auto run = sys::ProcessSpawner::runAndWait(
            {"objcopy", "--strip-debug", test::builtProgram(name), lean.string()}, 60s);
        if (!run || !run->exitStatus || *run->exitStatus != 0) return test::builtProgram(name);
    }
    return lean;
}

// Replaces a program that is already there and sets mode 0755 outright, so the copy can be run
// whatever mode the source had.
void placeProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Gone, or a zombie nobody reaped yet.
bool processGone(pid_t pid) {
    // This guard also keeps 0 and negative numbers away from kill(), where they address process
    // groups or every process instead of one.
    if (pid <= 0) return true;
    // Only ESRCH means that the process does not exist. Another error, such as EPERM, comes from a
    // process that is still there.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or a closing parenthesis. In "42 (a) b) Z 1" the last ')' is the right one, and two
    // characters on stands Z. If the process vanished after kill(), the text is empty, no ')' is
    // found and it counts as gone.
    const auto close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

using qv::test::eventually;

// Counts the iterator's own descriptor as well. SetUp and TearDown both use this function, so the
// extra one cancels out.
size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

struct AppOptions {
    std::string version = "1.0";
    std::string build = "1";
    bool withExtension = true;
    // Writes the same Resources.txt as extraExtensionFile, but after both signatures are made, so
    // the extension no longer matches its own.
    bool tamper = false;
    bool extraExtensionFile = false; // signed with the extension: another build of the same version
};

// Each test builds a signed bundle, runs its program as a child process with env, and looks at the
// result from outside: through the child's output lines, the camera socket, and a supervisor
// object in this process that works on the same state folder as the children.
class ExtensionActivation : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string identityFile = QUORVI_BUILD_SIGNING_IDENTITY;
        // A skip returns from SetUp before the supervisor object exists; TearDown takes the null
        // pointer as the sign that there is nothing to clean up.
        if (identityFile.empty() || !fs::exists(identityFile)) GTEST_SKIP() << "this build signs nothing";
        auto loaded = codesign::SigningIdentity::load(identityFile);
        ASSERT_TRUE(loaded.ok()) << loaded.error().description();
        identity = std::make_unique<codesign::SigningIdentity>(std::move(*loaded));
        // Orphans (the supervisor once its launcher exits) come to this process, which reaps
        // them at the end, rather than to an init that may never reap.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Taken before any child is started, so descriptors that the running and watching of
        // children leave open show up in TearDown.
        descriptorsBefore = openDescriptors();

        fs::create_directories(root / "Applications");
        fs::create_directories(root / "run");
        ::chmod((root / "run").c_str(), 0700);
        // These variables go to the child processes and leave this one's environment alone. The
        // supervisor object below is therefore given its folder directly, and that path has to be
        // the one the children arrive at from XDG_RUNTIME_DIR.
        env = {{"QUORVI_APPLICATIONS_DIR", (root / "Applications").string()},
               {"XDG_RUNTIME_DIR", (root / "run").string()},
               {"QUORVI_CAMERA_SOCKET", (root / "camera.sock").string()}};
        supervisor = std::make_unique<extmanager::ExtensionSupervisor>(root / "run/quorvi/sysext", kExtensionID);
    }

    void TearDown() override {
        if (!supervisor) return;
        std::vector<pid_t> pids;
        // The pids are noted before stop(), since active() no longer tells them afterwards.
        if (auto active = supervisor->active()) pids = {active->supervisor, active->extension};
        EXPECT_TRUE(supervisor->stop(5s));
        for (pid_t pid : pids)
            if (pid > 0) {
                // The extension is normally the supervisor's child and not ours, so waitpid may
                // simply fail for it. The status is not looked at; the check that follows accepts
                // a process that is gone or a zombie.
                int status;
                ::waitpid(pid, &status, WNOHANG); // our orphan, when it is the supervisor
                EXPECT_TRUE(eventually([&] { return processGone(pid); }, 3s)) << pid;
            }
        reapOrphans();
        // Extensions whose supervisor was killed came to this process too; every program the
        // test ran has been waited for already.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // Catches an extension that outlived its supervisor: nothing may answer on the test's
        // socket any more.
        EXPECT_FALSE(extmanager::CameraServiceProbe::answeringProcess(root / "camera.sock", 200ms));
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
    }

    // Waits up to 3 s for each noted supervisor. ECHILD means there is no such child left to wait
    // for, so a pid that was noted twice or reaped before does not cost the whole time.
    void reapOrphans() {
        for (pid_t pid : supervisors) {
            int status;
            eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid || errno == ECHILD; }, 3s);
        }
    }

    // Builds from the inside out: programs and property lists first, then the extension's
    // signature, then the application's over a bundle that is complete by then. A file added
    // later, as the tamper option does, is covered by neither signature. The same version and
    // build go into both property lists.
    fs::path makeApp(const fs::path& at, const AppOptions& options = {}) {
        placeProgram(leanProgram("extinstall_test_app"), at / "Contents/MacOS/QuorviMac");
        writeFile(at / "Contents/Info.plist",
                  infoPlist("com.lantrel.QuorviMac", "QuorviMac", options.version, options.build));
        const fs::path extension =
            at / ("Contents/Library/SystemExtensions/" + kExtensionID + ".systemextension");
        if (options.withExtension) {
            placeProgram(leanProgram("extinstall_test_extension"),
                         extension / "Contents/MacOS" / kExtensionID);
            writeFile(extension / "Contents/Info.plist",
                      infoPlist(kExtensionID, kExtensionID, options.version, options.build));
            // Written before signing, so the extension is valid but its signature differs from
            // that of a bundle without the file, even when the version strings are equal.
            if (options.extraExtensionFile) writeFile(extension / "Contents/Resources.txt", "another build\n");
            EXPECT_TRUE(codesign::CodeSigner::sign(extension, *identity).ok());
        }
        EXPECT_TRUE(codesign::CodeSigner::sign(at, *identity).ok());
        if (options.tamper) writeFile(extension / "Contents/Resources.txt", "added after signing\n");
        return at;
    }

    // Runs the bundle's application until it exits, and waits for its last line (its output
    // is read on another thread).
    std::unique_ptr<test::ChildProgram> runApp(const fs::path& app, const std::string& mode = "activate") {
        auto child = std::make_unique<test::ChildProgram>((app / "Contents/MacOS/QuorviMac").string(),
                                                          std::vector<std::string>{mode}, env);
        EXPECT_TRUE(child->waitForExit(30s).has_value()) << child->transcript();
        // The last line depends on the mode. "deactivate" is matched as a part of the line, so
        // both "deactivated" and "deactivate failed 4" end the wait.
        if (mode == "activate")
            EXPECT_TRUE(child->waitForLine("done", 5s)) << child->transcript();
        else
            EXPECT_TRUE(child->waitForContaining("deactivate", 5s)) << child->transcript();
        // With its launcher gone, the supervisor becomes an orphan of this process. Its pid is
        // kept here for reapOrphans(); several runs that leave one supervisor in place add it
        // several times.
        if (auto active = supervisor->active()) supervisors.push_back(active->supervisor);
        return child;
    }

    // Marks the test as failed when nothing is active but still returns an empty record, because a
    // function with a result cannot use a fatal assertion. A caller that goes on to use a pid
    // therefore has to reckon with one that names no process.
    extmanager::ExtensionSupervisor::Active activeOrFail() {
        auto active = supervisor->active();
        EXPECT_TRUE(active.has_value());
        return active.value_or(extmanager::ExtensionSupervisor::Active{});
    }

    TempDir dir;
    // Initialised from dir and so declared after it.
    fs::path root = dir.path();
    // A test may add variables before it starts a child, as the one with the shortened start
    // time-out does.
    std::map<std::string, std::string> env;
    std::unique_ptr<codesign::SigningIdentity> identity;
    // Used from this process to look at what the children started and to stop it; starting is left
    // to the application under test.
    std::unique_ptr<extmanager::ExtensionSupervisor> supervisor;
    std::vector<pid_t> supervisors;
    size_t descriptorsBefore = 0;
};

} // namespace

TEST_F(ExtensionActivation, RefusedActivationsReportTheirErrors) {
    // A row names where the bundle lies, how it is built, what the application should report about
    // the extension's presence, the error code, and the lines expected exactly once each.
    struct Case {
        const char* name;
        fs::path folder;
        AppOptions options;
        bool present;
        long code;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"outside the Applications folder",
         "Downloads",
         {},
         true,
         3,
         {"QuorviMac: camera extension request failed: unsupported parent bundle location (not in "
          "/Applications)",
          "state needsApplications", "menu Camera extension: move Quorvi to Applications"}},
        {"no extension",
         "Applications",
         {.withExtension = false},
         false,
         4,
         {"QuorviMac: camera extension request failed: extension bundle missing from app",
          "state failed(\"extension bundle missing from app\")",
          "menu ❌ Camera extension: extension bundle missing from app"}},
        {"tampered extension",
         "Applications",
         {.tamper = true},
         true,
         8,
         {"QuorviMac: camera extension request failed: code signature invalid",
          "state failed(\"code signature invalid\")", "menu ❌ Camera extension: code signature invalid"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first three letters of the case name give each bundle a folder of its own: "out"
        // under Downloads, "no " (with its space) and "tam" under Applications.
        const fs::path app =
            makeApp(root / c.folder / (std::string(c.name).substr(0, 3) + "/Quorvi.app"), c.options);
        auto child = runApp(app);
        // A refused activation is reported in the output and not by the exit status, which stays
        // 0. The process has already ended in runApp(), so this merely asks for its status.
        EXPECT_EQ(child->waitForExit(1s), 0);
        EXPECT_EQ(child->count("QuorviMac: activate() app=" + app.string() +
                               " extension present=" + (c.present ? "true" : "false")),
                  1)
            << child->transcript();
        EXPECT_EQ(child->count("QuorviMac: submitted camera extension activation request"), 1);
        // Matched up to "desc=", so the code is fixed by the table while the wording of the
        // description stays free.
        EXPECT_EQ(child->countContaining(
                      "QuorviMac: extension request raw error: domain=OSSystemExtensionErrorDomain "
                      "code=" +
                      std::to_string(c.code) + " desc="),
                  1)
            << child->transcript();
        for (const auto& line : c.lines)
            EXPECT_EQ(child->count(line), 1) << line << "\n" << child->transcript();
        if (c.code == 8) { // the code-signing status underneath
            EXPECT_EQ(child->countContaining("QuorviMac: underlying: domain=NSOSStatusErrorDomain code=-67"),
                      1)
                << child->transcript();
        }
        EXPECT_EQ(child->count("replaced 0"), 1);
        // A refusal must leave nothing running, whichever check it failed.
        EXPECT_FALSE(supervisor->active().has_value());
    }
}

TEST_F(ExtensionActivation, StartsTheExtensionDetachedKeepsTheSameBuildAndReplacesAnother) {
    const fs::path first = makeApp(root / "Applications/Quorvi.app");
    auto child = runApp(first);
    EXPECT_EQ(child->waitForExit(1s), 0);
    EXPECT_EQ(child->count("QuorviMac: camera extension request completed"), 1) << child->transcript();
    EXPECT_EQ(child->count("state installed"), 1);
    EXPECT_EQ(child->count("menu ✅ Camera extension installed"), 1);
    EXPECT_EQ(child->count("replaced 0"), 1);

    // The application has exited; its extension serves on.
    const auto running = activeOrFail();
    // Fatal on purpose: the checks below mean nothing without a real pid, and processGone() would
    // report 0 as gone.
    ASSERT_GT(running.extension, 0);
    EXPECT_FALSE(processGone(running.extension));
    // The probe gives the pid of the process that answers, so this shows that the noted extension
    // itself serves and not just that the socket is in use.
    EXPECT_EQ(extmanager::CameraServiceProbe::answeringProcess(root / "camera.sock", 2s), running.extension);
    EXPECT_EQ(running.properties.bundleShortVersion, "1.0");

    // A newer build replaces it: the delegate is asked, the old process ends, the new serves.
    const fs::path second =
        makeApp(root / "Applications/Updated/Quorvi.app", {.version = "1.1", .build = "2"});
    auto update = runApp(second);
    EXPECT_EQ(update->waitForExit(1s), 0);
    // The line is written when the installer is asked about the replacement; old and new stand in
    // it as version and build.
    EXPECT_EQ(update->count("QuorviMac: replacing extension 1.0 (1) with 1.1 (2)"), 1)
        << update->transcript();
    EXPECT_EQ(update->count("QuorviMac: camera extension request completed"), 1);
    EXPECT_EQ(update->count("replaced 1"), 1);
    EXPECT_TRUE(eventually([&] { return processGone(running.extension); }, 2s));
    // The supervisor is replaced along with its extension. It may be a zombie of this process
    // until TearDown reaps it, and processGone() counts that as gone.
    EXPECT_TRUE(eventually([&] { return processGone(running.supervisor); }, 2s));
    const auto replaced = activeOrFail();
    EXPECT_NE(replaced.extension, running.extension);
    EXPECT_EQ(replaced.properties.bundleShortVersion, "1.1");
    EXPECT_EQ(extmanager::CameraServiceProbe::answeringProcess(root / "camera.sock", 2s), replaced.extension);

    // The same build again is kept: no question, no restart, the same process serves on.
    auto again = runApp(second);
    EXPECT_EQ(again->countContaining("QuorviMac: replacing extension"), 0) << again->transcript();
    EXPECT_EQ(again->count("replaced 0"), 1) << again->transcript();
    EXPECT_EQ(again->count("state installed"), 1);
    const auto kept = activeOrFail();
    // Equal pids are the proof that nothing was restarted; an extension started afresh would serve
    // just as well but under another pid.
    EXPECT_EQ(kept.supervisor, replaced.supervisor);
    EXPECT_EQ(kept.extension, replaced.extension);
    EXPECT_EQ(extmanager::CameraServiceProbe::answeringProcess(root / "camera.sock", 2s), replaced.extension);

    // Another build with the very same version strings is another signature: replaced, once.
    const fs::path rebuilt = makeApp(root / "Applications/Rebuilt/Quorvi.app",
                                     {.version = "1.1", .build = "2", .extraExtensionFile = true});
    auto other = runApp(rebuilt);
    // Old and new read alike here, so a comparison of version strings would have kept the old
    // extension. The signature makes the difference.
    EXPECT_EQ(other->count("QuorviMac: replacing extension 1.1 (2) with 1.1 (2)"), 1) << other->transcript();
    EXPECT_EQ(other->count("replaced 1"), 1);
    EXPECT_TRUE(eventually([&] { return processGone(replaced.extension); }, 2s));
    const auto third = activeOrFail();
    EXPECT_NE(third.extension, replaced.extension);
    EXPECT_EQ(extmanager::CameraServiceProbe::answeringProcess(root / "camera.sock", 2s), third.extension);
}

TEST_F(ExtensionActivation, AnExtensionThatDiesIsStartedAgainWithinASecond) {
    auto child = runApp(makeApp(root / "Applications/Quorvi.app"));
    ASSERT_EQ(child->count("state installed"), 1) << child->transcript();
    std::vector<pid_t> killed;
    // Two rounds on the same supervisor: the second one ends the extension that the first one
    // brought back.
    for (int signal : {SIGKILL, SIGTERM}) {
        const auto before = activeOrFail();
        killed.push_back(before.extension);
        // Stops the test before kill() could be given 0, which would signal this process's whole
        // group.
        ASSERT_GT(before.extension, 0);
        ::kill(before.extension, signal);
        pid_t restarted = 0;
        EXPECT_TRUE(eventually(
            [&] {
                auto now = supervisor->active();
                // Set on every try, so after the wait it holds the last pid seen, and the probe
                // below can compare against it.
                restarted = now ? now->extension : 0;
                return restarted > 0 && restarted != before.extension;
            },
            1000ms))
            << "signal " << signal;
        // An unchanged supervisor shows that it restarted the extension itself and that no new
        // activation took place.
        EXPECT_EQ(activeOrFail().supervisor, before.supervisor);
        // A new pid is known before the new process serves, so answering on the socket is awaited
        // separately.
        EXPECT_TRUE(eventually(
            [&] {
                return extmanager::CameraServiceProbe::answeringProcess(root / "camera.sock", 200ms) == restarted;
            },
            2s));
    }
    // Each end is one line of the extension's log, with its cause.
    std::ifstream in(supervisor->logPath());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("camera extension supervisor: the extension (pid " + std::to_string(killed[0]) +
                       ") was killed by SIGKILL after "),
              std::string::npos)
        << log;
    // For the second end the test asks only for a line with the pid. How a SIGTERM shows up in the
    // log is left open, whereas SIGKILL cannot be handled and has to be named as the cause.
    EXPECT_NE(log.find("camera extension supervisor: the extension (pid " + std::to_string(killed[1]) + ") "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("; starting it again in 0.10 s\n"), std::string::npos) << log;
}

// An uninstall removes the application: the extension it activated ends, and its supervisor
// with it, rather than serving cameras of a program that is no longer there.
TEST_F(ExtensionActivation, TheExtensionEndsWhenItsApplicationIsRemoved) {
    const fs::path app = makeApp(root / "Applications/Quorvi.app");
    auto child = runApp(app);
    ASSERT_EQ(child->count("state installed"), 1) << child->transcript();
    const auto running = activeOrFail();
    fs::remove_all(app);
    // Taken after remove_all() has returned, so the time spent deleting does not count against the
    // supervisor.
    const auto removed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return !supervisor->active().has_value(); }, 3s));
    // The wait above gives up after 3 s, but the allowed time is 2 s: an end after 2.5 s would
    // pass the wait and fail here. The longer wait lets a late end be told from none at all.
    EXPECT_LT(std::chrono::steady_clock::now() - removed, 2s);
    EXPECT_TRUE(eventually([&] { return processGone(running.extension); }, 2s));
    // Waits for the supervisor to exit before the log is read, so that its last lines are in the
    // file.
    reapOrphans();
    std::ifstream in(supervisor->logPath());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("camera extension supervisor: the application's program " +
                       (app / "Contents/MacOS/QuorviMac").string() +
                       " is gone (the application was removed or replaced); ending the extension"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ended because its application is gone"), std::string::npos) << log;
}

TEST_F(ExtensionActivation, DeactivationStopsTheExtensionAndItsSupervisor) {
    const fs::path app = makeApp(root / "Applications/Quorvi.app");
    auto child = runApp(app);
    ASSERT_EQ(child->count("state installed"), 1) << child->transcript();
    const auto running = activeOrFail();

    auto stop = runApp(app, "deactivate");
    EXPECT_EQ(stop->count("deactivated"), 1) << stop->transcript();
    // Checked without waiting: when the application reports the deactivation, the extension must
    // already have stopped.
    EXPECT_FALSE(supervisor->active().has_value());
    EXPECT_TRUE(eventually([&] { return processGone(running.extension); }, 2s));
    // The supervisor noted by runApp() is reaped here, so the next check sees its pid disappear.
    reapOrphans();
    EXPECT_TRUE(eventually([&] { return processGone(running.supervisor); }, 2s));
    // The extension's own entry in the state folder is gone as well, so nothing of it is left for
    // a later activation to find.
    EXPECT_FALSE(fs::exists(root / ("run/quorvi/sysext/" + kExtensionID)));

    auto nothing = runApp(app, "deactivate");
    // With nothing active, a second deactivation is an error with a code and not a silent success.
    EXPECT_EQ(nothing->count("deactivate failed 4"), 1) << nothing->transcript();
}

// Completion means the extension's own process answers: a camera service that another
// process runs on the socket does not count, and the extension that cannot serve is stopped.
TEST_F(ExtensionActivation, FailsWhenTheExtensionNeverServes) {
    // The same extension program, started by hand with the same environment, takes the socket
    // first. It serves properly, but its pid is not that of the extension the activation starts.
    test::ChildProgram squatter(test::builtProgram("extinstall_test_extension"), {}, env);
    ASSERT_TRUE(squatter.waitForLine("serving", 10s)) << squatter.transcript();

    // The scale multiplies the waits in the child, so the nominal time-out is 10 s: 10 × 0.2 = 2.
    // It is set after the first program was started and so affects the application alone.
    env["QUORVI_TIME_SCALE"] = "0.2"; // the start time-out: 2 s
    auto child = runApp(makeApp(root / "Applications/Quorvi.app"));
    EXPECT_EQ(
        child->countContaining("QuorviMac: camera extension request failed: The extension did not start "
                               "serving on " +
                               (root / "camera.sock").string()),
        1)
        << child->transcript();
    EXPECT_EQ(child->countContaining("state failed(\"The extension did not start serving"), 1);
    // The extension that was started but could not serve has been stopped again and is not left
    // running without a use.
    EXPECT_FALSE(supervisor->active().has_value());
    // The other process still answers: the failed activation neither ended it nor took its socket
    // away.
    EXPECT_EQ(extmanager::CameraServiceProbe::answeringProcess(root / "camera.sock", 2s), squatter.pid());

    squatter.signal(SIGTERM);
    EXPECT_EQ(squatter.waitForExit(5s), 0);
}

TEST_F(ExtensionActivation, AKilledSupervisorTakesItsExtensionAlong) {
    const fs::path app = makeApp(root / "Applications/Quorvi.app");
    auto child = runApp(app);
    ASSERT_EQ(child->count("state installed"), 1) << child->transcript();
    const auto running = activeOrFail();
    ::kill(running.supervisor, SIGKILL);
    // SIGKILL gives the supervisor no chance to clean up, so the extension's end cannot depend on
    // anything the supervisor does while dying.
    EXPECT_TRUE(eventually([&] { return processGone(running.extension); }, 2s));
    EXPECT_FALSE(supervisor->active().has_value());

    // Nothing stands in the way of the next activation.
    auto again = runApp(app);
    EXPECT_EQ(again->count("state installed"), 1) << again->transcript();
    // Zero replacements: the record left by the killed supervisor is not taken for a running
    // extension.
    EXPECT_EQ(again->count("replaced 0"), 1);
}

// The application keeps watch over the extension it activated: when the supervisor is killed
// (and takes its extension along), it activates the extension again.
TEST_F(ExtensionActivation, TheApplicationActivatesAgainWhenTheSupervisorIsKilled) {
    const fs::path app = makeApp(root / "Applications/Quorvi.app");
    // Started directly, because runApp() waits for the exit and this application has to stay and
    // watch. "done" then only marks the end of the first activation.
    test::ChildProgram child((app / "Contents/MacOS/QuorviMac").string(), {"activate", "--stay"}, env);
    ASSERT_TRUE(child.waitForLine("done", 30s)) << child.transcript();
    ASSERT_EQ(child.count("state installed"), 1) << child.transcript();
    const auto first = activeOrFail();
    // runApp() notes supervisors by itself; here both have to be added by hand or reapOrphans()
    // would not know them.
    supervisors.push_back(first.supervisor);
    ::kill(first.supervisor, SIGKILL);
    EXPECT_TRUE(child.waitForLine("QuorviMac: camera extension is no longer running \u2014 activating it again", 10s))
        << child.transcript();
    // The 2 asks for the second such line; the first one is already in the output from the initial
    // activation and would end the wait at once.
    EXPECT_TRUE(child.waitForLine("state installed", 20s, 2)) << child.transcript();
    const auto second = activeOrFail();
    supervisors.push_back(second.supervisor);
    // A new supervisor, unlike the case of a dead extension, where the supervisor stays and only
    // its child changes.
    EXPECT_NE(second.supervisor, first.supervisor);
    EXPECT_EQ(extmanager::CameraServiceProbe::answeringProcess(root / "camera.sock", 2s), second.extension);
    // A line on its standard input tells the staying application to finish, and it has to do so in
    // an orderly way, with status 0.
    child.send("\n");
    EXPECT_EQ(child.waitForExit(10s), 0) << child.transcript();
}

// A pid file is only a hint: with the lock held by something else and the file naming an
// unrelated process, activation signals nobody and says why it cannot replace the extension.
TEST_F(ExtensionActivation, AProcessNamedByAStalePidFileIsNeverSignalled) {
    // Runs for 30 s, well beyond the activation, so an early end points to a signal and not to the
    // program finishing by itself.
    test::ChildProgram bystander("/bin/sleep", {"30"});
    // No application has run yet, so the folders are made here, open to their owner alone.
    for (const char* folder : {"run/quorvi", "run/quorvi/sysext"}) {
        fs::create_directories(root / folder);
        fs::permissions(root / folder, fs::perms::owner_all);
    }
    const fs::path state = root / "run/quorvi/sysext" / kExtensionID;
    // Both numbers in the file name the bystander, so whichever of them were used as a target, the
    // signal would reach it.
    writeFile(fs::path(state.string() + ".pid"), std::to_string(bystander.pid()) + " " +
                                                     std::to_string(bystander.pid()) + "\n");
    // The lock belongs to this open file, so the application, which opens the file itself, finds
    // it held. O_CLOEXEC keeps the descriptor out of the child; an inherited copy would share the
    // lock and keep it held after the close below.
    int lock = ::open((state.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    auto child = runApp(makeApp(root / "Applications/Quorvi.app"));
    EXPECT_EQ(child->countContaining("QuorviMac: camera extension request failed: The active extension " +
                                     kExtensionID + " could not be stopped: the lock " + state.string() +
                                     ".lock is held, but pid " +
                                     std::to_string(bystander.pid())),
              1)
        << child->transcript();
    // An empty result means the process is still running after half a second, so no signal has
    // ended it.
    EXPECT_FALSE(bystander.waitForExit(500ms).has_value()) << "the bystander was signalled";
    ::close(lock);
    // runApp() may have noted the pid from the planted file as a supervisor. The list is emptied
    // so that TearDown does not wait for the bystander as for an orphan.
    supervisors.clear();
    bystander.signal(SIGKILL);
    bystander.waitForExit(5s);
}

// Whatever another program left in the place of one of the supervisor's files (a FIFO, a link
// to a file of the user's, a dangling link, a directory) holds nothing up and is written
// through never: the activation removes it with a line and the extension starts.
TEST_F(ExtensionActivation, AThingPlantedInPlaceOfASupervisorFileIsRemovedAndTheExtensionStarts) {
    // One bundle serves all rounds. It is unchanged between them, which is why every round has to
    // stop its extension: a running one of the same build would simply be kept.
    const fs::path app = makeApp(root / "Applications/Quorvi.app");
    const fs::path state = root / "run/quorvi/sysext" / kExtensionID;
    const fs::path victim = test::makeVictim(root);
    // Every kind of planted thing is tried in the place of each of the four files, one at a time,
    // so a failure points to a single pair, which the trace names.
    for (const char* suffix : {".pid", ".plist", ".log", ".lock"})
        for (const auto& thing : test::PlantedThing::all()) {
            SCOPED_TRACE(std::string(suffix) + ": " + thing.name);
            // Repeated in each round, since stopping may have removed a folder; for folders that
            // exist the calls change nothing but the permissions.
            for (const char* folder : {"run/quorvi", "run/quorvi/sysext"}) {
                fs::create_directories(root / folder);
                fs::permissions(root / folder, fs::perms::owner_all);
            }
            const fs::path file = state.string() + suffix;
            fs::remove_all(file); // what the run before left
            thing.plant(file, victim);
            auto child = runApp(app);
            EXPECT_EQ(child->count("QuorviMac: camera extension request completed"), 1) << child->transcript();
            const auto running = activeOrFail();
            EXPECT_GT(running.extension, 0);
            EXPECT_EQ(extmanager::CameraServiceProbe::answeringProcess(root / "camera.sock", 2s), running.extension);
            // symlink_status looks at the entry itself. With a check that follows links, a planted
            // link to a regular file would pass although it was still there.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
            // The links point at this file, so unchanged contents show that nothing was written
            // through them.
            EXPECT_EQ(test::contentsOf(victim), "the user's own file\n");
            EXPECT_TRUE(supervisor->stop(5s));
            reapOrphans();
            // These pids have been reaped, and the system may give their numbers to new processes,
            // so they are not kept for a later wait.
            supervisors.clear();
        }
}

// The watch reads the pid and property files of a running extension: a FIFO put in their
// place answers at once (nothing is known) instead of blocking the reader.
TEST_F(ExtensionActivation, AFifoInPlaceOfTheRecordIsReadWithoutWaiting) {
    runApp(makeApp(root / "Applications/Quorvi.app"));
    const auto running = activeOrFail();
    const fs::path state = root / "run/quorvi/sysext" / kExtensionID;
    for (const char* suffix : {".plist", ".pid"}) {
        SCOPED_TRACE(suffix);
        const fs::path file = state.string() + suffix;
        const fs::path aside = file.string() + ".aside";
        // Renamed and not deleted, because the same record has to return afterwards: the last
        // check and the stop in TearDown both need it.
        fs::rename(file, aside);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        std::optional<extmanager::ExtensionSupervisor::Active> seen;
        // The read runs under a limit of 2 s, as opening a FIFO without a writer would otherwise
        // block the test as it would the watch.
        EXPECT_TRUE(test::endsWithin(2s, [&] { seen = supervisor->active(); }, file));
        // The extension still counts as active while one file of its record cannot be read; an
        // empty answer would make the watch take it for ended.
        ASSERT_TRUE(seen);
        fs::remove(file);
        // Put back before the next suffix is tried, so that only one of the two files is missing
        // at a time.
        fs::rename(aside, file);
    }
    // With both files restored the same extension is reported, so reading the FIFO neither ended
    // nor restarted it.
    EXPECT_EQ(activeOrFail().extension, running.extension);
}
