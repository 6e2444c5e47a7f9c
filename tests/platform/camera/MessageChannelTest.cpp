// A message channel over a socket pair: messages sent from a thread other than the loop's go
// out in the order of the calls, through a full socket too, and none is written once the
// channel is closed.

#include "platform/dispatch/IoLoop.h"
#include "platform/camera/MessageChannel.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace qv::camera {
namespace {

using namespace std::chrono_literals;
using qv::test::eventually;

struct Pair {
    io::UniqueFd a, b;
};

Pair socketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return {io::UniqueFd(fds[0]), io::UniqueFd(fds[1])};
}

// A numbered message with some text, so that a small socket buffer fills after a few.
message::Reply numbered(uint32_t n) { return message::Reply{n, 0, std::string(3000, char('a' + n % 26))}; }

// The far end: a channel on its own loop that notes the numbers it receives.
class Receiver {
public:
    explicit Receiver(io::UniqueFd fd) : loop_(dispatch::IoLoop::create("test.receiver")) {
        channel_ = MessageChannel::create(loop_, std::move(fd));
    }
    ~Receiver() {
        loop_->sync([this] { channel_->close("test over", true); });
        loop_->stop();
    }
    void start() {
        loop_->sync([this] {
            channel_->start({[this](CameraMessage&& m, std::vector<io::UniqueFd>&&) {
                                 std::lock_guard lock(mutex_);
                                 if (auto* r = std::get_if<message::Reply>(&m)) received_.push_back(r->requestId);
                             },
                             [this](const MessageChannel::Close& c) {
                                 std::lock_guard lock(mutex_);
                                 closed_ = c.reason;
                             }});
        });
    }
    std::vector<uint32_t> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::string closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::shared_ptr<dispatch::IoLoop> loop_;
    std::shared_ptr<MessageChannel> channel_;
    mutable std::mutex mutex_;
    std::vector<uint32_t> received_;
    std::string closed_;
};

class MessageChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = socketPair();
        const int small = 4096; // a few messages fill it
        ASSERT_EQ(::setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        loop = dispatch::IoLoop::create("test.sender");
        channel = MessageChannel::create(loop, std::move(pair.a));
        loop->sync([this] { channel->start({}); });
        receiver = std::make_unique<Receiver>(std::move(pair.b));
    }
    void TearDown() override {
        receiver.reset();
        loop->sync([this] { channel->close("test over", true); });
        loop->stop();
    }

    std::shared_ptr<dispatch::IoLoop> loop;
    std::shared_ptr<MessageChannel> channel;
    std::unique_ptr<Receiver> receiver;
};

TEST_F(MessageChannelTest, MessagesFromAnotherThreadAndTheLoopKeepTheirOrderThroughAFullSocket) {
    // Half before the far end reads (the socket fills, the rest waits in the channel), half
    // while it reads (writes from this thread race the loop's writes of what waits).
    constexpr uint32_t kCount = 400;
    auto sendOne = [&](uint32_t n) {
        bool sent = false;
        if (n % 3 == 0) loop->sync([&] { sent = channel->send(numbered(n)); });
        else sent = channel->send(numbered(n));
        return sent;
    };
    for (uint32_t n = 0; n < kCount / 2; ++n)
        ASSERT_TRUE(sendOne(n)) << n;
    EXPECT_GT(channel->queuedMessages(), 0u) << "the socket never filled: the fallback went untested";
    receiver->start();
    for (uint32_t n = kCount / 2; n < kCount; ++n)
        ASSERT_TRUE(sendOne(n)) << n;

    ASSERT_TRUE(eventually([&] { return receiver->received().size() == kCount; }, 10s))
        << receiver->received().size() << " of " << kCount << " arrived; " << receiver->closed();
    const auto received = receiver->received();
    for (uint32_t n = 0; n < kCount; ++n)
        ASSERT_EQ(received[n], n);
    EXPECT_TRUE(eventually([&] { return channel->queuedMessages() == 0; }));
}

TEST_F(MessageChannelTest, NothingIsWrittenOnceTheChannelIsClosed) {
    receiver->start();
    // Another thread keeps sending while the loop closes the channel.
    std::atomic<uint32_t> accepted{0};
    std::thread sender([&] {
        for (uint32_t n = 0; channel->send(numbered(n)); ++n)
            accepted = n + 1;
    });
    ASSERT_TRUE(eventually([&] { return accepted.load() > 20; }));
    loop->sync([&] { channel->close("closed by the test", true); });
    sender.join();
    EXPECT_FALSE(channel->isOpen());

    // The closed socket's number goes to a new one, which must never see the old channel's bytes.
    auto reused = socketPair();
    for (uint32_t n = 0; n < 10; ++n)
        EXPECT_FALSE(channel->send(numbered(n)));
    loop->sync([&] { EXPECT_FALSE(channel->send(numbered(0))); });
    uint8_t byte;
    EXPECT_LT(::recv(reused.a.get(), &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_LT(::recv(reused.b.get(), &byte, 1, MSG_DONTWAIT), 0);

    // What the far end got is a prefix of what was accepted, in order.
    ASSERT_TRUE(eventually([&] { return !receiver->closed().empty(); }));
    const auto received = receiver->received();
    EXPECT_LE(received.size(), size_t(accepted.load()) + 1);
    for (size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], i);
}

} // namespace
} // namespace qv::camera
