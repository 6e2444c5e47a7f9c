// Which v4l2loopback device each camera gets, against a fake /dev and class folder (FIFOs for
// the device nodes, `name` and `max_openers` files for the kernel's attributes): the module
// cannot be loaded here.

#include "extension/QVLoopbackAssignment.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace qv::ext {
namespace {

namespace fs = std::filesystem;

const std::string kDesk = "Quorvi – Desk iPhone of somebody with a long name"; // past the 31-byte card field
const std::string kStudio = "Quorvi – Desk iPhone of somebody with a long name 2";
const std::string kDeskID = "42F06ECA-0CC1-85F6-A048-2BF8D66C2B3A";
const std::string kStudioID = "5D1B2F0C-7E7A-8C51-B3F2-3F6C9E8B1A20";
const std::string kBaseID = "4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0001";

class QVLoopbackAssignmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        fs::create_directories(dev_);
        fs::create_directories(sys_);
    }
    // A node /dev/videoN that v4l2loopback made with `label` (or, with `loopback` false,
    // another driver's node, which has no max_openers attribute).
    void addNode(int n, const std::string& label, bool loopback = true) {
        const std::string name = "video" + std::to_string(n);
        ASSERT_EQ(::mkfifo((dev_ / name).c_str(), 0600), 0);
        fs::create_directories(sys_ / name);
        std::ofstream(sys_ / name / "name") << label << "\n";
        if (loopback) std::ofstream(sys_ / name / "max_openers") << "10\n";
    }
    QVLoopbackAssignment make() const {
        return QVLoopbackAssignment(v4l2::LoopbackDevice::scan(dev_, sys_), state_);
    }
    std::string claimed(QVLoopbackAssignment& a, const std::string& id, const std::string& name) const {
        const auto d = a.claim(id, name, id != kBaseID);
        return d ? d->path.filename().string() + " " + d->card : "none";
    }

    qv::test::TempDir temp_{"quorvi-loopbacks"};
    const fs::path dev_ = temp_ / "dev";
    const fs::path sys_ = temp_ / "sys";
    const fs::path state_ = temp_ / "state" / "v4l2loopback-devices";
};

TEST_F(QVLoopbackAssignmentTest, ScanFindsLoopbackNodesByTheirClassFolderOnly) {
    addNode(0, "Integrated Camera", false);
    addNode(2, "Quorvi 1");
    addNode(10, "Quorvi 2");
    std::ofstream(dev_ / "video3").close(); // a regular file is no device
    const auto found = v4l2::LoopbackDevice::scan(dev_, sys_);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, dev_ / "video10");
    EXPECT_EQ(found[0].card, "Quorvi 2");
    EXPECT_EQ(found[1].path, dev_ / "video2");
    EXPECT_EQ(found[1].card, "Quorvi 1");
}

TEST_F(QVLoopbackAssignmentTest, OnlyThePackagesLabelsCount) {
    struct Case {
        std::string card;
        std::optional<int> number;
    } cases[] = {{"Quorvi 1", 1},
                 {"Quorvi 4", 4},
                 {"Quorvi 12", 12},
                 {"Quorvi", std::nullopt},
                 {"Quorvi 0", std::nullopt},
                 {"Quorvi 01", std::nullopt},
                 {"Quorvi 1a", std::nullopt},
                 {"quorvi 1", std::nullopt},
                 {"Quorvi  1", std::nullopt},
                 {"OBS Virtual Camera", std::nullopt},
                 {"Quorvi 1234", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(QVLoopbackAssignment::packageLabelNumber(c.card), c.number) << c.card;
}

TEST_F(QVLoopbackAssignmentTest, LongNamesGetTheirOwnDevicesAndOtherProgramsDevicesAreLeftAlone) {
    addNode(0, "OBS Virtual Camera");
    addNode(1, "Quorvi 2");
    addNode(2, "Quorvi 1");
    auto a = make();
    // Two names that share their first 31 bytes: never one device for both.
    EXPECT_EQ(claimed(a, kDeskID, kDesk), "video2 Quorvi 1");
    EXPECT_EQ(claimed(a, kStudioID, kStudio), "video1 Quorvi 2");
    EXPECT_EQ(claimed(a, "THIRD", "Quorvi – Third"), "none"); // not OBS's device
    a.release(dev_ / "video2");
    EXPECT_EQ(claimed(a, "THIRD", "Quorvi – Third"), "video2 Quorvi 1");
}

TEST_F(QVLoopbackAssignmentTest, ADeviceLabelledWithTheCamerasNameIsThatCamerasFirst) {
    addNode(0, "Quorvi 1");
    addNode(1, "Quorvi – Studio");
    addNode(2, "Quorvi");
    auto a = make();
    EXPECT_EQ(claimed(a, kStudioID, "Quorvi – Studio"), "video1 Quorvi – Studio");
    EXPECT_EQ(claimed(a, kBaseID, "Quorvi"), "video2 Quorvi");
    EXPECT_EQ(claimed(a, kDeskID, "Quorvi – Desk"), "video0 Quorvi 1");
    // A hand-labelled device is nobody else's.
    a.release(dev_ / "video1");
    EXPECT_EQ(claimed(a, "OTHER", "Quorvi – Other"), "none");
}

TEST_F(QVLoopbackAssignmentTest, EachPhoneKeepsItsDeviceAcrossRestartsWhateverTheOrder) {
    addNode(0, "Quorvi 1");
    addNode(1, "Quorvi 2");
    addNode(2, "Quorvi 3");
    {
        auto first = make();
        EXPECT_EQ(claimed(first, kDeskID, kDesk), "video0 Quorvi 1");
        EXPECT_EQ(claimed(first, kStudioID, kStudio), "video1 Quorvi 2");
    }
    {
        auto again = make(); // the studio phone comes first this time
        EXPECT_EQ(claimed(again, kStudioID, kStudio), "video1 Quorvi 2");
        EXPECT_EQ(claimed(again, "NEW", "Quorvi – New"), "video2 Quorvi 3"); // a label nobody remembers
        EXPECT_EQ(claimed(again, kDeskID, kDesk), "video0 Quorvi 1");
    }
    std::ifstream in(state_);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "Quorvi 1\t" + kDeskID + "\nQuorvi 2\t" + kStudioID + "\nQuorvi 3\tNEW\n");
}

TEST_F(QVLoopbackAssignmentTest, TheBaseCameraMakesRoomForTheFirstPhoneAndIsNotRemembered) {
    addNode(0, "Quorvi 1");
    addNode(1, "Quorvi 2");
    {
        auto a = make();
        EXPECT_EQ(claimed(a, kBaseID, "Quorvi"), "video0 Quorvi 1");
        a.release(dev_ / "video0"); // the phone comes, the base camera goes first
        EXPECT_EQ(claimed(a, kDeskID, kDesk), "video0 Quorvi 1");
    }
    auto restarted = make();
    EXPECT_EQ(restarted.remembered().size(), 1u);
    EXPECT_EQ(claimed(restarted, kBaseID, "Quorvi"), "video0 Quorvi 1"); // the lowest, remembered or not
    // Still read, the base camera stays: the phone takes another device for now, and keeps
    // its own for the next time.
    EXPECT_EQ(claimed(restarted, kDeskID, kDesk), "video1 Quorvi 2");
    EXPECT_EQ(restarted.remembered().at(kDeskID), "Quorvi 1");
}

TEST_F(QVLoopbackAssignmentTest, ABrokenOrMissingStateFileOnlyForgets) {
    addNode(0, "Quorvi 1");
    addNode(1, "Quorvi 2");
    fs::create_directories(state_.parent_path());
    std::ofstream(state_) << "garbage\nQuorvi 2\t" << kDeskID << "\nOBS 1\tX\nQuorvi 9\t\n\tY\n";
    auto a = make();
    EXPECT_EQ(a.remembered(), (std::map<std::string, std::string>{{kDeskID, "Quorvi 2"}}));
    EXPECT_EQ(claimed(a, kDeskID, kDesk), "video1 Quorvi 2");
    // A remembered label whose device is gone (fewer devices loaded) is given up.
    std::ofstream(state_, std::ios::trunc) << "Quorvi 7\t" << kStudioID << "\n";
    auto b = make();
    EXPECT_EQ(claimed(b, kStudioID, kStudio), "video0 Quorvi 1");
    EXPECT_EQ(b.remembered().at(kStudioID), "Quorvi 1");
}

} // namespace
} // namespace qv::ext
