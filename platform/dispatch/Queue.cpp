#include "platform/dispatch/Queue.h"

#include "platform/dispatch/WorkItem.h"

namespace qv::dispatch {

std::shared_ptr<WorkItem> Queue::asyncAfter(Duration delay, Task task) {
    auto item = WorkItem::make(std::move(task));
    asyncAfter(delay, item);
    return item;
}

void Queue::async(std::shared_ptr<WorkItem> item) {
    async([item = std::move(item)] { item->perform(); });
}

} // namespace qv::dispatch
