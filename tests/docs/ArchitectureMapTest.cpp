// docs/ARCHITECTURE.md is a map of the code: every file, folder and Class::function it names in
// backticks exists, and every thread a running application and extension have is one of the
// threads its tables name. The checks are run on the map itself and on altered copies of it,
// and the thread check on the real processes (simulated phone, Quorvi.app from an
// Applications folder, its extension, a camera reader).
#include "tests/system/QuorviSystemTestBed.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> backticked(const std::string& text) {
    std::vector<std::string> out;
    static const std::regex tick("`([^`\n]+)`");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tick); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

const fs::path& sourceRoot() {
    static const fs::path root = fs::path(sourceFile("")).lexically_normal();
    return root;
}

// The project's own sources, read once: what a named function must be found in.
const std::string& allSources() {
    static const std::string all = [] {
        std::string text;
        for (const char* top : {"app", "platform", "extension", "installer", "shared", "tools", "bench"}) {
            for (const auto& e : fs::recursive_directory_iterator(sourceRoot() / top)) {
                const auto ext = e.path().extension();
                if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) text += readText(e.path()) + "\n";
            }
        }
        return text;
    }();
    return all;
}

// A path of the tree as the map writes it: a file, a folder, or a class's pair named without
// its extension (`platform/sys/LoginItem`).
bool pathExists(const std::string& name) {
    const fs::path p = sourceRoot() / name;
    return fs::exists(p) || fs::exists(p.string() + ".h") || fs::exists(p.string() + ".cpp");
}

std::vector<std::string> missingPaths(const std::string& map) {
    static const std::regex path(R"(^(app|platform|extension|installer|shared|tools|tests|bench|scripts|docs|bundle|cmake)/[A-Za-z0-9_./-]*$)");
    std::vector<std::string> missing;
    for (const auto& word : backticked(map)) {
        // A path may come with its function: `app/link/USBMuxClient.cpp` `USBMuxClient::readLoop`.
        std::istringstream parts(word);
        std::string part;
        while (parts >> part)
            if (std::regex_match(part, path) && !pathExists(part)) missing.push_back(part);
    }
    return missing;
}

// `Class::function` (also `ns::Class::function`): the definition or the declaration must be
// there. A name with a placeholder (`<id>`) or a call's parentheses is taken without them.
std::vector<std::string> missingFunctions(const std::string& map) {
    static const std::regex qualified(R"(((?:[A-Za-z_][A-Za-z0-9_]*::)+)(~?[A-Za-z_][A-Za-z0-9_]*))");
    std::vector<std::string> missing;
    for (const auto& word : backticked(map)) {
        for (auto it = std::sregex_iterator(word.begin(), word.end(), qualified); it != std::sregex_iterator(); ++it) {
            const std::string scope = (*it)[1], name = (*it)[2];
            std::string owner = scope.substr(0, scope.size() - 2);
            if (auto at = owner.rfind("::"); at != std::string::npos) owner = owner.substr(at + 2);
            const std::string full = owner + "::" + name;
            if (allSources().find(full) != std::string::npos) continue;
            // A namespace's type (`media::Result`), or a function declared in its class's
            // body, defined inline there or elsewhere.
            const bool isNamespace = std::islower(static_cast<unsigned char>(owner.front())) != 0;
            bool declared = false;
            if (isNamespace) {
                declared = std::regex_search(allSources(), std::regex("\\b(using|class|struct) " + name + "\\b"));
            } else {
                const std::regex body("\\b(class|struct) (\\w+::)*" + owner + "\\b[^;]");
                const std::regex member("\\b" + name + "\\s*\\(");
                for (auto b = std::sregex_iterator(allSources().begin(), allSources().end(), body);
                     !declared && b != std::sregex_iterator(); ++b) {
                    const auto from = allSources().begin() + b->position();
                    const auto to = allSources().end() - from > 20000 ? from + 20000 : allSources().end();
                    declared = std::regex_search(from, to, member);
                }
            }
            if (!declared) missing.push_back(full);
        }
    }
    return missing;
}

// The thread names the map's tables give, in their first column: `usbmux.<id>` stands for
// every name that begins with `usbmux.`.
std::vector<std::string> mappedThreadNames(const std::string& map) {
    std::vector<std::string> names;
    std::istringstream lines(map);
    std::string line;
    bool inThreadTable = false;
    while (std::getline(lines, line)) {
        if (line.rfind("| Thread (`top -H`)", 0) == 0) {
            inThreadTable = true;
            continue;
        }
        if (line.rfind("|", 0) != 0) {
            inThreadTable = false;
            continue;
        }
        if (!inThreadTable || line.rfind("|---", 0) == 0) continue;
        const auto end = line.find('|', 1);
        for (const auto& name : backticked(line.substr(1, end - 1))) names.push_back(name);
    }
    return names;
}

bool threadIsMapped(const std::string& thread, const std::vector<std::string>& mapped) {
    for (const auto& name : mapped) {
        if (name == thread) return true;
        const auto placeholder = name.find('<');
        if (placeholder != std::string::npos && placeholder > 0 && thread.rfind(name.substr(0, placeholder), 0) == 0)
            return true;
    }
    return false;
}

std::set<std::string> threadsOf(pid_t pid) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = readText(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (!comm.empty()) names.insert(comm);
    }
    return names;
}

std::string withoutLineContaining(std::string map, const std::string& part) {
    const auto at = map.find(part);
    if (at == std::string::npos) return map;
    const auto start = map.rfind('\n', at) + 1, end = map.find('\n', at);
    return map.erase(start, end - start + 1);
}

const std::string& theMap() {
    static const std::string map = readText(sourceRoot() / "docs/ARCHITECTURE.md");
    return map;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += "\n  " + w;
    return s;
}

TEST(ArchitectureMapTest, EveryNamedFileAndFunctionExists) {
    ASSERT_FALSE(theMap().empty());
    EXPECT_EQ(missingPaths(theMap()), std::vector<std::string>{}) << joined(missingPaths(theMap()));
    EXPECT_EQ(missingFunctions(theMap()), std::vector<std::string>{}) << joined(missingFunctions(theMap()));
}

TEST(ArchitectureMapTest, NamesThatAreNotInTheCodeAreFound) {
    const std::string altered = theMap() + "\nA step: `app/link/NoSuchFile.cpp` `USBMuxClient::noSuchStep`.\n";
    EXPECT_EQ(missingPaths(altered), std::vector<std::string>{"app/link/NoSuchFile.cpp"});
    EXPECT_EQ(missingFunctions(altered), std::vector<std::string>{"USBMuxClient::noSuchStep"});
}

TEST(ArchitectureMapTest, AThreadLeftOutOfTheMapIsFound) {
    const auto mapped = mappedThreadNames(theMap());
    ASSERT_TRUE(threadIsMapped("decoder", mapped));
    ASSERT_TRUE(threadIsMapped("usbmux.7", mapped));
    const auto without = mappedThreadNames(withoutLineContaining(theMap(), "| `decoder` |"));
    EXPECT_FALSE(threadIsMapped("decoder", without));
    EXPECT_TRUE(threadIsMapped("usbmux.7", without));
    EXPECT_FALSE(threadIsMapped("no.such.thread", mapped));
}

class RunningThreadsTest : public QuorviSystemTestBed {};

TEST_F(RunningThreadsTest, EveryThreadOfTheApplicationAndTheExtensionIsInTheMap) {
    const fs::path built = fs::path(builtBundle("Quorvi.app"));
    if (!fs::exists(built / "Contents/Library/SystemExtensions")) GTEST_SKIP() << "Quorvi.app is not built";
    fs::create_directories(dir_ / "Applications");
    fs::copy(built, dir_ / "Applications/Quorvi.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    auto sim = startSim({"Desk iPhone"});
    auto env = environment();
    env["QUORVI_TIME_SCALE"] = "1";
    ChildProgram app((dir_ / "Applications/Quorvi.app/Contents/MacOS/QuorviMac").string(), {}, env);
    ASSERT_TRUE(app.waitForContaining("connected to camera extension sink", 30s)) << app.transcript();
    // A reader, so that the camera's streaming threads run too.
    ChildProgram reader(builtProgram("quorvi-camera-view"),
                        {"Quorvi – Desk iPhone", "--format", "1280x720", "--seconds", "4"}, environment());
    ASSERT_TRUE(app.waitForContaining("QuorviMac: stats [Desk iPhone] ", 15s)) << app.transcript();

    std::istringstream pidLine(readText(dir_ / "runtime/quorvi/sysext/com.lantrel.QuorviMac.Extension.pid"));
    pid_t supervisor = 0, extension = 0;
    pidLine >> supervisor >> extension;
    // The pid file names the supervisor and, once it runs, the extension; else its child.
    if (extension <= 0) {
        std::istringstream children(readText("/proc/" + std::to_string(supervisor) + "/task/" +
                                             std::to_string(supervisor) + "/children"));
        children >> extension;
    }
    ASSERT_GT(extension, 0);

    const auto mapped = mappedThreadNames(theMap());
    for (pid_t pid : {app.pid(), extension, supervisor}) {
        const auto threads = threadsOf(pid);
        EXPECT_FALSE(threads.empty()) << pid;
        for (const auto& t : threads) EXPECT_TRUE(threadIsMapped(t, mapped)) << "thread \"" << t << "\" of " << pid;
    }
    EXPECT_TRUE(reader.waitForExit(20s).has_value()) << reader.transcript();
}

} // namespace
