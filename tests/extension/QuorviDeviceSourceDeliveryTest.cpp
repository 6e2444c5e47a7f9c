// A camera's live pictures on their way to its readers: a producer feeding the sink through the
// camera service socket, readers in this process (as the system outputs are) and on the socket.
// What is checked is whose memory each reader is handed: the producer's own buffer, sent on
// without a copy, or a copy in the camera's memory.

#include "extension/QVSinkClientCheck.h"
#include "extension/QuorviDeviceSource.h"
#include "platform/camera/CMIOExtensionProvider.h"
#include "platform/camera/CMIOExtensionProviderSource.h"
#include "platform/log/MemorySink.h"
#include "tests/platform/camera/double/CameraTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

namespace qv::ext {
namespace {

using namespace std::chrono_literals;
using qv::test::eventually;

const char* const kApp = "com.example.producer";
const char* const kUID = "AAAAAAAA-1111-2222-3333-444444444444";
constexpr uint8_t kLiveLuma = 180;

uint64_t inodeOf(const media::PixelBuffer& picture) {
    struct stat st {};
    if (!picture.surface() || ::fstat(picture.surface()->fd(), &st) != 0) return 0;
    return uint64_t(st.st_ino);
}

int centreLuma(const media::PixelBuffer& picture) {
    return picture.baseAddressOfPlane(0)[size_t(picture.height() / 2) * picture.bytesPerRowOfPlane(0) +
                                         size_t(picture.width() / 2)];
}

class Provider final : public camera::CMIOExtensionProviderSource {
public:
    sys::Result<void, camera::CMIOExtensionError> connectClient(const camera::CMIOExtensionClient::Ptr&) override {
        return {};
    }
    void disconnectClient(const camera::CMIOExtensionClient::Ptr&) override {}
    camera::CMIOExtensionPropertySet availableProperties() override { return {}; }
    sys::Result<camera::CMIOExtensionProviderProperties, camera::CMIOExtensionError>
    providerPropertiesForProperties(const camera::CMIOExtensionPropertySet&) override {
        return camera::CMIOExtensionProviderProperties{};
    }
    sys::Result<void, camera::CMIOExtensionError> setProviderProperties(const camera::CMIOExtensionProviderProperties&) override {
        return {};
    }
};

// A reader in this process that keeps the newest picture it was handed, as a system output
// keeps one until its own thread has copied it, and notes what each picture was.
class KeepingReader final : public camera::CMIOExtensionLocalReader {
public:
    struct Seen {
        uint64_t inode = 0;
        int width = 0, height = 0, luma = 0;
        std::optional<std::string> matrix;
    };
    void sourceFrame(const media::SampleBuffer::Ptr& sample, uint64_t) override {
        std::lock_guard lock(mutex_);
        kept_ = sample->imageBuffer();
        seen_.push_back({inodeOf(*kept_), kept_->width(), kept_->height(), centreLuma(*kept_),
                         kept_->attachmentString(media::attachment::yCbCrMatrix)});
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    void letGo() {
        std::lock_guard lock(mutex_);
        kept_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<media::PixelBuffer> kept_;
    std::vector<Seen> seen_;
};

// Feeds the camera's sink at 60 pictures a second from its own thread until stopped, and
// remembers which memory files it sent and which of its buffers the camera still holds.
class Producer {
public:
    Producer(const std::filesystem::path& socket, int width, int height) {
        camera::test::PeerArgs args;
        args.values = {{"--socket", socket.string()}, {"--uid", kUID}};
        sink_ = camera::test::StartedStream::start(args, camera::kCMIOStreamDirectionSink);
        pool_ = camera::test::makePool(width, height);
        thread_ = std::thread([this] { run(); });
    }
    ~Producer() { stop(); }
    bool started() const { return sink_.started; }
    // Stops feeding, then stops the sink stream.
    void stop() {
        if (!thread_.joinable()) return;
        running_ = false;
        thread_.join();
        sink_.stop();
    }
    std::set<uint64_t> inodes() const {
        std::lock_guard lock(mutex_);
        return inodes_;
    }
    // How many of the pictures it sent are still held somewhere (by the service, the camera or
    // a reader); a picture comes back to the pool only once nobody holds it.
    size_t held() const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& sent : sent_)
            n += !sent.expired();
        return n;
    }

private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        while (running_ && sink_.started) {
            if (sink_.queue->count() < sink_.queue->capacity())
                if (auto frame = camera::test::makeSample(*pool_, kLiveLuma, media::CMTime::make(1, 60))) {
                    // Another matrix than the camera's, so that the camera is seen to set its own.
                    frame->imageBuffer()->setAttachment(media::attachment::yCbCrMatrix,
                                                        std::string(media::attachment::itu_R_601_4));
                    {
                        std::lock_guard lock(mutex_);
                        inodes_.insert(inodeOf(*frame->imageBuffer()));
                        sent_.push_back(frame->imageBuffer());
                    }
                    sink_.queue->enqueue(frame);
                }
            next += 16ms;
            std::this_thread::sleep_until(next);
        }
    }

    camera::test::StartedStream sink_;
    std::shared_ptr<media::PixelBufferPool> pool_;
    std::atomic<bool> running_{true};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::set<uint64_t> inodes_;
    std::vector<std::weak_ptr<media::PixelBuffer>> sent_;
};

class DeviceSourceDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        provider = camera::CMIOExtensionProvider::create(providerSource);
        provider->setClientIdentityResolver([](const camera::ClientProcess&) { return std::optional<std::string>(kApp); });
        device = QuorviDeviceSource::create({"Delivery", kUID, "AAAAAAAA-1111-2222-3333-444444444445",
                                             "AAAAAAAA-1111-2222-3333-444444444446", "waiting", false},
                                            check);
        ASSERT_TRUE(provider->addDevice(device->device()));
        auto started = camera::CMIOExtensionProvider::startService(provider, folder.socket());
        ASSERT_TRUE(started) << started.error().description;
    }
    void TearDown() override {
        device->sourceStream()->stream()->stopLocalReader(reader);
        producer.reset();
        camera::CMIOExtensionProvider::stopService(provider);
        device->shutDown();
    }
    void startLocalReader() {
        ASSERT_TRUE(device->sourceStream()->stream()->startLocalReader(reader));
        ASSERT_TRUE(eventually([&] { return device->isSourceStreaming(); }));
    }
    void startProducer(int width, int height) {
        producer = std::make_unique<Producer>(folder.socket(), width, height);
        ASSERT_TRUE(producer->started());
    }
    // Waits for `n` more live pictures at the reader; what they were.
    std::vector<KeepingReader::Seen> nextLivePictures(size_t n) {
        const size_t from = reader->count();
        std::vector<KeepingReader::Seen> live;
        eventually(
            [&] {
                live.clear();
                auto seen = reader->seen();
                for (size_t i = from; i < seen.size(); ++i)
                    // A scaled picture's matrix is converted too, which may move the luma a step.
                    if (std::abs(seen[i].luma - kLiveLuma) <= 2) live.push_back(seen[i]);
                return live.size() >= n;
            },
            10s);
        return live;
    }

    log::MemorySink logs;
    camera::test::TempFolder folder;
    QVSinkClientCheck check{kApp, "TEAM", nullptr};
    std::shared_ptr<Provider> providerSource = std::make_shared<Provider>();
    std::shared_ptr<camera::CMIOExtensionProvider> provider;
    std::shared_ptr<QuorviDeviceSource> device;
    std::shared_ptr<KeepingReader> reader = std::make_shared<KeepingReader>();
    std::unique_ptr<Producer> producer;
};

// Read only in this process, a picture of the camera's own size is handed on in the memory the
// producer sent it in; any other size is letterboxed into a copy. Either way the reader sees
// the camera's colour description.
TEST_F(DeviceSourceDeliveryTest, OnlyAPictureOfTheCamerasSizeGoesOnInTheProducersMemory) {
    struct Case {
        int width, height;
        bool producersMemory;
    };
    for (const Case c : {Case{1920, 1080, true}, Case{1280, 720, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        reader = std::make_shared<KeepingReader>();
        startLocalReader();
        startProducer(c.width, c.height);
        const auto live = nextLivePictures(10);
        ASSERT_EQ(live.size(), 10u);
        const auto sent = producer->inodes();
        for (const auto& picture : live) {
            EXPECT_EQ(sent.count(picture.inode) == 1, c.producersMemory);
            EXPECT_EQ(picture.width, 1920);
            EXPECT_EQ(picture.height, 1080);
            EXPECT_EQ(picture.matrix, std::string(media::attachment::itu_R_709_2));
        }
        // Once the feed stopped, the camera holds none of the producer's pictures; the reader
        // held the last one it was given, and lets it go.
        producer->stop();
        reader->letGo();
        EXPECT_TRUE(eventually([&] { return producer->held() == 0; }, 10s)) << producer->held() << " still held";
        device->sourceStream()->stream()->stopLocalReader(reader);
        ASSERT_TRUE(eventually([&] { return !device->isSourceStreaming(); }));
        producer.reset();
    }
}

// A socket reader is lent only the camera's own memory: while one reads, the readers in this
// process get copies too, and once it has gone (its stream stopped, or its connection closed)
// they get the producer's pictures again.
TEST_F(DeviceSourceDeliveryTest, WhileASocketReaderReadsEveryPictureIsACopy) {
    startLocalReader();
    startProducer(1920, 1080);
    auto inProducersMemory = [&](const std::vector<KeepingReader::Seen>& pictures) {
        const auto sent = producer->inodes();
        size_t n = 0;
        for (const auto& p : pictures)
            n += sent.count(p.inode);
        return n;
    };
    ASSERT_EQ(inProducersMemory(nextLivePictures(5)), 5u);

    for (const bool closeConnection : {false, true}) {
        SCOPED_TRACE(closeConnection ? "connection closed" : "stream stopped");
        camera::test::PeerArgs args;
        args.values = {{"--socket", folder.socket().string()}, {"--uid", kUID}};
        auto socketReader = camera::test::StartedStream::start(args, camera::kCMIOStreamDirectionSource);
        ASSERT_TRUE(socketReader.started);
        // The reader counts from the moment the service registered it; a picture or two on
        // the way may still be the producer's.
        ASSERT_TRUE(eventually([&] { return inProducersMemory(nextLivePictures(1)) == 0; }, 10s));
        EXPECT_EQ(inProducersMemory(nextLivePictures(10)), 0u);
        media::SampleBuffer::Ptr lent;
        ASSERT_TRUE(eventually([&] { return (lent = socketReader.queue->dequeue()) != nullptr; }, 10s));
        EXPECT_EQ(centreLuma(*lent->imageBuffer()), kLiveLuma);
        lent.reset();

        if (closeConnection) {
            socketReader.queue.reset();
            socketReader.hardware.reset();
        } else {
            socketReader.stop();
        }
        ASSERT_TRUE(eventually([&] { return inProducersMemory(nextLivePictures(1)) == 1; }, 10s));
        EXPECT_EQ(inProducersMemory(nextLivePictures(5)), 5u);
    }
}

// When the producer stops feeding, the camera repeats its last picture for a second: from a
// copy, so that the producer has all its memory back at once while the reader keeps getting
// pictures.
TEST_F(DeviceSourceDeliveryTest, WhenTheFeedStopsTheRepeatsComeFromACopyAndTheProducerHasItsMemoryBack) {
    startLocalReader();
    startProducer(1920, 1080);
    ASSERT_EQ(nextLivePictures(5).size(), 5u);
    const auto sent = producer->inodes();
    producer->stop();
    ASSERT_TRUE(eventually([&] { return !device->counters().sinkStreaming; }));
    reader->letGo();
    // A picture sent just before the stop may still be on its way; the repeats after it are
    // copies.
    ASSERT_TRUE(eventually([&] {
        auto next = nextLivePictures(1);
        return !next.empty() && sent.count(next.front().inode) == 0;
    }, 10s));
    const auto repeats = nextLivePictures(3);
    ASSERT_EQ(repeats.size(), 3u);
    for (const auto& picture : repeats)
        EXPECT_EQ(sent.count(picture.inode), 0u);
    reader->letGo();
    EXPECT_TRUE(eventually([&] { return producer->held() == 0; }, 10s)) << producer->held() << " still held";
}

} // namespace
} // namespace qv::ext
