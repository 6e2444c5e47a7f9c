// Wrapping pictures into sample buffers for the sink.

#include "app/feed/SampleWrapper.h"
#include "platform/media/FourCC.h"
#include "platform/media/HostClock.h"

#include <gtest/gtest.h>

namespace qv::feed {
namespace {

std::shared_ptr<media::PixelBuffer> picture(int w, int h) {
    return media::PixelBuffer::create(w, h, media::kPixelFormat420v).value();
}

TEST(SampleWrapperTest, SamplesCarryTheDurationAndAHostClockTimeAndShareADescriptionWhileTheyMatch) {
    SampleWrapper wrapper;
    // Read before wrapping, so it is a lower bound for the first sample's presentation time.
    const uint64_t before = media::HostClock::nowNanos();
    auto first = wrapper.wrap(picture(1280, 720), media::CMTime::make(33, 1000));
    auto second = wrapper.wrap(picture(1280, 720), media::CMTime::make(1, 30));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->duration(), media::CMTime::make(33, 1000));
    EXPECT_EQ(second->duration(), media::CMTime::make(1, 30));
    EXPECT_FALSE(first->timing().decodeTimeStamp.isValid());
    // A timescale of one billion means the value counts nanoseconds, which is what allows the
    // direct comparison with the clock reading below.
    EXPECT_EQ(first->presentationTimeStamp().timescale(), 1000000000);
    EXPECT_GE(uint64_t(first->presentationTimeStamp().value()), before);
    // Equality is allowed, since two wraps may fall on the same clock reading.
    EXPECT_LE(first->presentationTimeStamp().value(), second->presentationTimeStamp().value());
    // Compares pointers: equal contents in two separate descriptions would not pass.
    EXPECT_EQ(first->formatDescription(), second->formatDescription()); // the same object

    // A new size must not get the description kept from the 1280x720 pictures.
    auto larger = wrapper.wrap(picture(1920, 1080), media::CMTime::make(1, 30));
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->formatDescription()->width(), 1920);
}

TEST(SampleWrapperTest, PicturesOfOneSizeWithOtherAttachmentsStillWrap) {
    // A decoded frame passed through (chroma siting attached) then a conformed copy of the
    // same size (no siting): one description cannot serve both.
    SampleWrapper wrapper;
    auto decoded = picture(1920, 1080);
    decoded->setAttachment(media::attachment::chromaLocationTopField, std::string("Left"));
    auto copy = picture(1920, 1080);
    ASSERT_TRUE(wrapper.wrap(decoded, media::CMTime::make(1, 30)));
    // Width, height and format equal those of the decoded picture, so a wrapper that compared only
    // these would reuse a description that does not match.
    auto wrapped = wrapper.wrap(copy, media::CMTime::make(1, 30));
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(wrapped->formatDescription()->matchesImageBuffer(*copy));
    // Wrapping the first picture again covers the switch in the other direction.
    EXPECT_TRUE(wrapper.wrap(decoded, media::CMTime::make(1, 30)));
}

} // namespace
} // namespace qv::feed
