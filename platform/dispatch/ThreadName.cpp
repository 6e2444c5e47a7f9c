/*
 * Gives the calling thread a kernel name made from the queue's label and, for the two lower QoS
 * classes, a nice value.
 */
#include "platform/dispatch/ThreadName.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::dispatch {

std::string ThreadName::shortened(const std::string& label) {
    constexpr size_t kMax = 15;
    std::string name = label;
    for (const char* prefix : {"com.lantrel.", "com.apple."}) {
        std::string p(prefix);
        // A label that is nothing but the prefix stays whole, so stripping never leaves an empty
        // name.
        if (name.size() > p.size() && name.compare(0, p.size(), p) == 0) {
            name.erase(0, p.size());
            break;
        }
    }
    if (name.size() > kMax) name.resize(kMax);
    return name;
}

void ThreadName::apply(const std::string& label, QoS qos) {
    pthread_setname_np(pthread_self(), shortened(label).c_str());
    int nice = 0;
    switch (qos) {
    case QoS::background: nice = 10; break;
    case QoS::utility: nice = 5; break;
    default: break;
    }
    // Linux keeps the nice value per thread, so the thread id limits the change to the caller.
    if (nice != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

} // namespace qv::dispatch
