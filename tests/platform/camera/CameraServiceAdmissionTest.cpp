#include "platform/camera/CameraServiceAdmission.h"
#include "platform/log/MemorySink.h"
#include "tests/support/ManualTimeSource.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::camera {
namespace {

using namespace std::chrono_literals;
using Activity = CameraServiceAdmission::Activity;

class CameraServiceAdmissionTest : public ::testing::Test {
protected:
    // Connection `id` of process `pid`, taken as far as greeted.
    void greet(uint64_t id, pid_t pid) {
        ASSERT_TRUE(admission.accept(id, pid, ::geteuid()));
        ASSERT_TRUE(admission.identified(id, false, activityOf).admitted);
        admission.greeted(id);
    }
    std::vector<uint64_t> sweepIds() {
        std::vector<uint64_t> ids;
        for (const auto& e : admission.sweep(activityOf))
            ids.push_back(e.id);
        return ids;
    }

    log::MemorySink logs;
    std::shared_ptr<test::ManualTimeSource> clock = std::make_shared<test::ManualTimeSource>();
    CameraServiceAdmission admission{log::Logger("test", "admission"), nullptr, clock};
    std::map<uint64_t, Activity> activities;
    CameraServiceAdmission::ActivityOf activityOf = [this](uint64_t id) -> std::optional<Activity> {
        auto it = activities.find(id);
        if (it == activities.end()) return Activity{};
        return it->second;
    };
};

TEST_F(CameraServiceAdmissionTest, OnlyASinkClientTakesThePlaceOfTheOldestIdleConnection) {
    // 64 connections of four processes; the first two are busy and signed, the third is busy.
    uint64_t id = 1;
    for (pid_t pid = 100; pid < 104; ++pid)
        for (size_t i = 0; i < CameraServiceAdmission::kMaxConnectionsPerProcess; ++i)
            greet(id++, pid);
    ASSERT_TRUE(admission.full());
    activities[1] = {.busy = false, .signedProgram = true};
    activities[2] = {.busy = true};

    // A reader finds no room; refused at identification, after being let in to be identified.
    ASSERT_TRUE(admission.accept(100, 200, ::geteuid()));
    EXPECT_FALSE(admission.identified(100, false, activityOf).admitted);
    EXPECT_EQ(logs.countContaining("refusing connection — already 64 clients"), 1);

    // A sink client takes connection 3's place.
    ASSERT_TRUE(admission.accept(101, 300, ::geteuid()));
    const auto verdict = admission.identified(101, true, activityOf);
    EXPECT_TRUE(verdict.admitted);
    EXPECT_EQ(verdict.evicted, std::optional<uint64_t>(3));
    EXPECT_EQ(admission.admittedCount(), CameraServiceAdmission::kMaxConnections);

    // With none idle, a sink client is refused too.
    for (uint64_t other = 1; other <= 64; ++other)
        activities[other].busy = true;
    clock->advance(2s); // a line a second at most
    ASSERT_TRUE(admission.accept(102, 301, ::geteuid()));
    EXPECT_FALSE(admission.identified(102, true, activityOf).admitted);
    EXPECT_EQ(logs.countContaining("refusing connection — already 64 clients, none of them idle"), 1);
}

TEST_F(CameraServiceAdmissionTest, RefusesOtherUsersAndMoreThanItsShareToOneProcess) {
    EXPECT_FALSE(admission.accept(1, 100, ::geteuid() + 1));
    for (uint64_t id = 2; id < 2 + CameraServiceAdmission::kMaxConnectionsPerProcess; ++id)
        EXPECT_TRUE(admission.accept(id, 100, ::geteuid()));
    EXPECT_FALSE(admission.accept(99, 100, ::geteuid()));
    EXPECT_TRUE(admission.accept(100, 101, ::geteuid()));
    // Beyond the limit only so many may wait to be identified.
    uint64_t id = 200;
    pid_t pid = 1000;
    size_t accepted = 0;
    while (admission.accept(id++, pid++, ::geteuid()))
        ++accepted;
    EXPECT_EQ(accepted + CameraServiceAdmission::kMaxConnectionsPerProcess + 1,
              CameraServiceAdmission::kMaxConnections + CameraServiceAdmission::kMaxBeingIdentifiedBeyond);
}

// Each row: the connection's state, what it does over time, and when it is closed.
TEST_F(CameraServiceAdmissionTest, DeadlinesOfEachStage) {
    ASSERT_TRUE(admission.accept(1, 100, ::geteuid())); // never identified
    ASSERT_TRUE(admission.accept(2, 100, ::geteuid())); // identified, never greets
    ASSERT_TRUE(admission.identified(2, false, activityOf).admitted);
    greet(3, 100); // greeted, then idle: stays
    greet(4, 100); // holds 5 bytes of a message
    greet(5, 100); // a message that keeps arriving in pieces, each completing the one before
    activities[4] = {.incompleteBytes = 5};
    activities[5] = {.incompleteBytes = 3, .receivedMessages = 1};
    EXPECT_TRUE(sweepIds().empty());
    for (int step = 1; step <= 4; ++step) {
        clock->advance(1s);
        activities[5].receivedMessages++;
        EXPECT_TRUE(sweepIds().empty()) << step;
    }
    clock->advance(1s);
    activities[5].receivedMessages++;
    const auto expired = admission.sweep(activityOf);
    ASSERT_EQ(expired.size(), 3u);
    EXPECT_EQ(expired[0].id, 1u);
    EXPECT_EQ(expired[0].why, "not identified within 5 seconds");
    EXPECT_FALSE(expired[0].identified);
    EXPECT_EQ(expired[1].id, 2u);
    EXPECT_EQ(expired[1].why, "no hello within 5 seconds");
    EXPECT_EQ(expired[2].id, 4u);
    EXPECT_EQ(expired[2].why, "an incomplete message (5 bytes) held for 5 seconds");
    clock->advance(60s);
    activities[5].receivedMessages++;
    EXPECT_TRUE(sweepIds().empty());
    EXPECT_EQ(admission.admittedCount(), 2u);
}

} // namespace
} // namespace qv::camera
