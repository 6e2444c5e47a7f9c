#pragma once

#include "platform/camera/CMIOHardware.h"
#include "platform/dispatch/SerialQueue.h"

#include <functional>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace qv::feed {

// Follows which programs read Quorvi's cameras: the camera extension publishes, per camera, the
// names of the programs reading its system outputs (the reader-names property 'qvrn', one name
// a line). The watch reads it on every device that has it, listens to it there and to the
// device list, and tells the names of all cameras together, each once, in device order.
//
// Threads: everything but create and onChange runs on queue() ("com.lantrel.readerswatch");
// the camera calls block that queue until the service answers. onChange runs on the main
// thread, after each change. stop() returns once no listener block can run any more.
class CameraReadersWatch : public std::enable_shared_from_this<CameraReadersWatch> {
public:
    // `hardware`: the camera device layer; the process's shared one when null.
    static std::shared_ptr<CameraReadersWatch> create(std::shared_ptr<camera::CMIOHardware> hardware = nullptr);
    ~CameraReadersWatch();
    CameraReadersWatch(const CameraReadersWatch&) = delete;
    CameraReadersWatch& operator=(const CameraReadersWatch&) = delete;

    static camera::CMIOObjectPropertyAddress readerNamesAddress();
    // The names of a reader-names text, each once, empty lines left out.
    static std::vector<std::string> parse(const std::string& text);

    // Main thread, set before start.
    std::function<void(const std::vector<std::string>& names)> onChange;

    // Any thread: starts listening (on the queue).
    void start();
    // Any thread but the queue: stops listening; waits for the queue.
    void stop();

    const std::shared_ptr<dispatch::SerialQueue>& queue() const { return queue_; }

private:
    explicit CameraReadersWatch(std::shared_ptr<camera::CMIOHardware> hardware);
    // Queue.
    void refresh();
    void removeListeners();

    const std::shared_ptr<camera::CMIOHardware> hardware_;
    const std::shared_ptr<dispatch::SerialQueue> queue_;

    // Queue.
    bool running_ = false;
    camera::CMIOHardware::ListenerBlockRef devicesBlock_;
    camera::CMIOHardware::ListenerBlockRef namesBlock_;
    std::set<camera::CMIOObjectID> listened_; // the devices whose reader names are listened to
    std::vector<std::string> told_;
};

} // namespace qv::feed
