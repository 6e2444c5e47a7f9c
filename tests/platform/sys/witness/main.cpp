// A program that closes itself to other programs and connects through a witness, for
// ConnectionWitnessTest: `connection_witness_peer SOCKET` prints "dumpable N", then "witness
// PID" once connected, sends "through the witness\n" on the socket and waits for SIGTERM.
#include "platform/sys/ConnectionWitness.h"
#include "platform/sys/ProcessProtection.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    qv::sys::ConnectionWitness::runIfWitness(argc, argv);
    if (argc != 2) return 2;
    const std::string said = qv::sys::ProcessProtection::denyAttach();
    if (!said.empty()) std::printf("%s\n", said.c_str());
    std::printf("dumpable %d\n", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    auto witnessed = qv::sys::ConnectionWitness::connect(argv[1], std::chrono::seconds(5));
    if (!witnessed) {
        std::printf("failed %s\n", witnessed.error().c_str());
        return 1;
    }
    std::printf("witness %d\n", witnessed->pid());
    std::fflush(stdout);
    auto socket = witnessed->takeSocket();
    const char text[] = "through the witness\n";
    if (::write(socket.get(), text, sizeof text - 1) != sizeof text - 1) return 1;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int sig = 0;
    sigwait(&term, &sig);
    return 0; // the witness is ended and reaped as `witnessed` goes
}
