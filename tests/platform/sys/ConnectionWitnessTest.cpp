/*
 * Starts a helper program as a child and checks, from a Unix socket in a temporary folder, which
 * process the kernel names as the one that connected. The first test takes that pid from the
 * accepted connection, compares it with what the child prints and with /proc, then ends the child
 * and waits until the pid is gone as well. The second test has no listener and reads only the
 * child's output and its exit.
 */
#include "platform/io/UniqueFd.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool processGone(pid_t pid) {
    // Signal 0 only asks whether the pid exists. It also succeeds for a process that has exited
    // but is not yet reaped, so the state in /proc decides the rest.
    if (::kill(pid, 0) != 0) return true;
    std::string stat;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char buffer[512] = {};
        stat = std::fgets(buffer, sizeof buffer, f) ? buffer : "";
        std::fclose(f);
    }
    // The program name stands in parentheses and may itself hold ')', so the search runs from the
    // end. In "42 (a) b) Z 1" the last ')' is followed by a space, and close + 2 is the 'Z'. An
    // unread stat yields false, and the caller polls again.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

} // namespace

// A program closed to others (not dumpable) connects through a witness: the server's peer is a
// fresh copy of the same program (its /proc/<pid>/exe is the program), the bytes come from
// the program itself, and the witness ends with the program.
TEST(ConnectionWitness, TheServerMeetsACopyOfTheProgramAndTheProgramSpeaks) {
    qv::test::TempDir dir;
    const fs::path path = dir / "server.sock";
    qv::io::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server.get(), 4), 0);

    const std::string program = qv::test::builtProgram("connection_witness_peer");
    qv::test::ChildProgram peer(program, {path.string()}, {{"QUORVI_DEBUGGABLE", ""}});
    ASSERT_TRUE(peer.waitForLine("dumpable 0", 5s)) << peer.transcript();

    pollfd p{server.get(), POLLIN, 0};
    // The bounded poll comes first because accept4 would otherwise block for good if nobody
    // connected.
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << peer.transcript();
    qv::io::UniqueFd connection(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection);
    ucred cred{};
    socklen_t length = sizeof cred;
    // SO_PEERCRED is recorded by the kernel at connect time, so the pid does not rest on anything
    // the peer says.
    ASSERT_EQ(::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length), 0);
    EXPECT_NE(cred.pid, peer.pid());
    ASSERT_TRUE(qv::test::eventually([&] { return peer.countContaining("witness ") == 1; }, 5s));
    EXPECT_EQ(peer.count("witness " + std::to_string(cred.pid)), 1) << peer.transcript();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(cred.pid) + "/exe"), fs::canonical(program));

    char text[64] = {};
    ASSERT_EQ(::poll(&(p = pollfd{connection.get(), POLLIN, 0}), 1, 5000), 1);
    // Both arguments are evaluated before the string is built, so read has filled text by the time
    // it is copied.
    EXPECT_EQ(std::string(text, size_t(::read(connection.get(), text, sizeof text))), "through the witness\n");

    peer.signal(SIGTERM);
    EXPECT_TRUE(peer.waitForExit(5s).has_value());
    EXPECT_TRUE(qv::test::eventually([&] { return processGone(cred.pid); }, 3s));
}

// With QUORVI_DEBUGGABLE=1 the program stays open, and says so.
TEST(ConnectionWitness, QuorviDebuggableKeepsTheProgramOpen) {
    qv::test::TempDir dir;
    qv::test::ChildProgram peer(qv::test::builtProgram("connection_witness_peer"), {(dir / "none.sock").string()},
                                {{"QUORVI_DEBUGGABLE", "1"}});
    EXPECT_TRUE(peer.waitForLine("dumpable 1", 5s)) << peer.transcript();
    EXPECT_EQ(peer.countContaining("QUORVI_DEBUGGABLE=1: this process may be traced"), 1);
    EXPECT_TRUE(peer.waitForExit(5s).has_value()); // nothing listens: the witness says why, it ends
    EXPECT_EQ(peer.countContaining("failed " + (dir / "none.sock").string() + ": No such file or directory"), 1)
        << peer.transcript();
}
