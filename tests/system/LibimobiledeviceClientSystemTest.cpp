// The phone simulator's usbmuxd held to clients nobody here wrote: libimobiledevice's own
// idevice_id lists the simulated phones, and its inetcat opens a tunnel through the
// simulator's daemon to a phone application's port and reads the video stream's framing.
#include "tests/system/QuorviSystemTestBed.h"

#include "app/link/TunnelFrame.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

const std::string kDeskSerial = "00008030-001A2B3C4D5E6F70";
const std::string kStudioSerial = "00008101-000A1B2C3D4E";

class LibimobiledeviceClientSystemTest : public QuorviSystemTestBed {
protected:
    void SetUp() override {
        QuorviSystemTestBed::SetUp();
        for (const char* program : {"/usr/bin/inetcat", "/usr/bin/idevice_id"})
            if (!fs::exists(program))
                GTEST_SKIP() << program << " is not installed (libusbmuxd-tools, libimobiledevice-utils)";
    }

    // What a program wrote, as the bytes it wrote: its lines joined again (all but a last,
    // unfinished one).
    static std::string bytesOf(const ChildProgram& program) {
        std::string out;
        for (const auto& line : program.lines())
            out += line + "\n";
        return out;
    }
};

} // namespace

TEST_F(LibimobiledeviceClientSystemTest, IdeviceIdListsEverySimulatedPhone) {
    auto sim = startSim({"Desk iPhone:" + kDeskSerial, "Studio iPhone:" + kStudioSerial});
    ChildProgram list("/usr/bin/idevice_id", {"-l"}, environment());
    ASSERT_EQ(list.waitForExit(10s), 0) << list.transcript();
    EXPECT_EQ(list.lines(), (std::vector<std::string>{kDeskSerial, kStudioSerial})) << list.transcript();
}

TEST_F(LibimobiledeviceClientSystemTest, InetcatReadsThePhoneApplicationsFramesThroughTheDaemon) {
    auto sim = startSim({"Desk iPhone:" + kDeskSerial});
    // inetcat's standard input is the pipe ChildProgram gives it (it asks its size with
    // FIONREAD); its standard output is the tunnel's byte stream.
    ChildProgram tunnel("/usr/bin/inetcat", {"-u", kDeskSerial, "2347"}, environment());
    using qv::link::TunnelFrame;
    std::string stream;
    auto frameAt = [&](size_t at) -> std::optional<TunnelFrame::Header> {
        if (stream.size() < at + TunnelFrame::kHeaderSize) return std::nullopt;
        return TunnelFrame::readHeader(reinterpret_cast<const uint8_t*>(stream.data() + at));
    };
    // The first frame whole and the next one's header.
    ASSERT_TRUE(eventually(
        [&] {
            stream = bytesOf(tunnel);
            auto first = frameAt(0);
            return first && frameAt(TunnelFrame::kHeaderSize + first->length).has_value();
        },
        10s, 20ms))
        << stream.size() << " bytes; " << sim->transcript();

    const auto first = *frameAt(0);
    EXPECT_EQ(first.magic, TunnelFrame::kMagic);
    EXPECT_EQ(first.type, TunnelFrame::kTypeH264ParameterSets) << "the stream begins with its parameter sets";
    EXPECT_GT(first.length, 0u);
    const auto second = *frameAt(TunnelFrame::kHeaderSize + first.length);
    EXPECT_EQ(second.magic, TunnelFrame::kMagic);
    EXPECT_EQ(second.type, TunnelFrame::kTypeH264Frame);
    EXPECT_TRUE(sim->waitForContaining("[Desk iPhone] connection 1 accepted", 5s)) << sim->transcript();
}
