/*
 * Builds the blocking and work-item forms of submission on the async, asyncAfter and isCurrent
 * that each concrete queue supplies.
 */
#include "platform/dispatch/Queue.h"

#include "platform/dispatch/WorkItem.h"

#include <future>

namespace qv::dispatch {

std::shared_ptr<WorkItem> Queue::asyncAfter(Duration delay, Task task) {
    auto item = WorkItem::make(std::move(task));
    asyncAfter(delay, item);
    return item;
}

void Queue::sync(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing locals by reference works because this frame stays alive until set_value ends the
    // wait below.
    async([&] {
        task();
        done.set_value();
    });
    finished.wait();
}

void Queue::async(std::shared_ptr<WorkItem> item) {
    async([item = std::move(item)] { item->perform(); });
}

} // namespace qv::dispatch
