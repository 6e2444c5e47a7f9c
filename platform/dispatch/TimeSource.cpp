/*
 * Provides the real clock behind TimeSource, which reads the steady clock and passes delayed work
 * straight to the queue.
 */
#include "platform/dispatch/TimeSource.h"

#include "platform/dispatch/WorkItem.h"

namespace qv::dispatch {

namespace {

class SystemTimeSource final : public TimeSource {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void asyncAfter(std::shared_ptr<Queue> queue, Duration delay, std::shared_ptr<WorkItem> item) override {
        queue->asyncAfter(delay, std::move(item));
    }
};

} // namespace

const std::shared_ptr<TimeSource>& TimeSource::system() {
    static const std::shared_ptr<TimeSource> clock = std::make_shared<SystemTimeSource>();
    return clock;
}

std::shared_ptr<TimeSource> TimeSource::orSystem(std::shared_ptr<TimeSource> time) {
    return time ? std::move(time) : system();
}

std::shared_ptr<Queue> TimeSource::unowned(Queue& queue) {
    // The aliasing constructor with an empty owner gives a non-null pointer that deletes nothing;
    // the queue must outlive it.
    return std::shared_ptr<Queue>(std::shared_ptr<Queue>(), &queue);
}

} // namespace qv::dispatch
