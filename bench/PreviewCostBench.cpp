// What the preview window costs the application: one phone at 1920×1080 H.264, 60 frames
// per second (the simulator replays a recording of 120 frames in its own process), received,
// decoded and handed on by a real PhoneSession in this process (tunnel client, decoder, frame
// counter, sink writer's slot), first with no preview window, then with the window shown.
// This process stands in for the application: its CPU time per second is the figure, so the
// simulator's own work is not counted. The window is real (Qt widgets, the offscreen
// platform unless DISPLAY and QT_QPA_PLATFORM say otherwise).
//
//   build-bench/bin/PreviewCostBench [--seconds N]   (default 10 s per phase)
//
// Targets: the preview shows about 30 pictures a second and the decoder keeps the phone's 60.

#include "app/core/PhoneSession.h"
#include "app/ui/QtPreviewWindowSystem.h"
#include "bench/PipelineBed.h"
#include "platform/qt/QtMainQueue.h"
#include "platform/sys/ProcessSpawner.h"

#include <QApplication>
#include <QTest>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Phase {
    double cpuPercent = 0;
    double decodedPerSecond = 0;
    double shownPerSecond = 0;
};

Phase measure(core::PhoneSession& session, double seconds) {
    const int64_t decoded0 = session.decoder().decodedCount();
    const int64_t shown0 = session.preview().pictureFeed().displayedFrames();
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    QTest::qWait(int(seconds * 1000));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Phase p;
    p.cpuPercent = 100.0 * (cpuSeconds() - cpu0) / wall;
    p.decodedPerSecond = double(session.decoder().decodedCount() - decoded0) / wall;
    p.shownPerSecond = double(session.preview().pictureFeed().displayedFrames() - shown0) / wall;
    return p;
}

} // namespace

int main(int argc, char** argv) {
    const auto args = bench::PipelineBed::arguments("PreviewCostBench", argc, argv);
    if (!args) return 2;
    if (!args->runs("PreviewCost")) return 0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = args->seconds.value_or(10);
    if (!std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    char pattern[] = "/tmp/quorvi-preview-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    const std::string socket = (dir / "usbmuxd.sock").string();

    sys::SpawnOptions so;
    so.standardOutput = so.standardError = sys::SpawnOptions::Output::toFile(dir / "sim.log");
    auto sim = sys::ProcessSpawner::spawn({std::string(QUORVI_BIN_DIR) + "/quorvi-sim", "--socket", socket,
                                           "--phone", "Bench iPhone:00008030-0000BE4C0000", "--size", "1920x1080",
                                           "--resolutions", "1920x1080", "--fps", "60", "--replay", "120"},
                                          so);
    if (!sim) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", sim.error().c_str());
        return 1;
    }
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);

    QApplication app(argc, argv);
    qt::QtMainQueue::install();
    ui::PreviewWindowSystem::install(std::make_shared<ui::QtPreviewWindowSystem>());

    int status = 0;
    {
        // The simulator's first phone has device id 1.
        for (int i = 0; i < 100 && !fs::exists(socket); ++i) QTest::qWait(100);
        auto session = core::PhoneSession::create(1, "00008030-0000BE4C0000", "Bench iPhone", 1);
        session->start();
        if (!QTest::qWaitFor([&] { return session->decoder().decodedCount() > 120; }, 60000)) {
            std::fprintf(stderr, "no video from the simulator\n");
            status = 1;
        } else {
            QTest::qWait(2000); // warm-up
            const Phase closed = measure(*session, seconds);
            session->preview().show();
            QTest::qWait(2000);
            const Phase open = measure(*session, seconds);
            std::printf("PreviewCost 1920x1080@60 H.264, %.0f s per phase (this process = the application)\n",
                        seconds);
            std::printf("  preview closed: CPU %6.1f %%   decoded %5.1f fps\n", closed.cpuPercent,
                        closed.decodedPerSecond);
            std::printf("  preview open:   CPU %6.1f %%   decoded %5.1f fps   shown %5.1f fps\n", open.cpuPercent,
                        open.decodedPerSecond, open.shownPerSecond);
            std::printf("  preview cost:   CPU %+6.1f %% of one core\n", open.cpuPercent - closed.cpuPercent);
        }
        session->stop();
    }
    ui::PreviewWindowSystem::install(nullptr);
    sim->kill();
    sim->waitFor(5s);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
