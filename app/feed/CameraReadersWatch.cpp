/*
 * Keeps one merged list of the programs reading the cameras and reports it when it changes.
 * Listener blocks for the device list and for each device's names property lead to the same
 * refresh, which reads everything again, adjusts the set of listened devices and compares the
 * result with the list last told. The state is touched on the serial queue alone, so it needs no
 * lock; only the report goes to the main queue.
 */
#include "app/feed/CameraReadersWatch.h"

#include "platform/dispatch/MainQueue.h"
#include "platform/media/FourCC.h"

#include <algorithm>
#include <variant>

namespace qv::feed {

using namespace qv::camera;

namespace {
CMIOObjectPropertyAddress devicesAddress() {
    return {kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}
} // namespace

CMIOObjectPropertyAddress CameraReadersWatch::readerNamesAddress() {
    return {media::FourCC::make("qvrn"), kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

std::vector<std::string> CameraReadersWatch::parse(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    // The bound is inclusive, so empty text or a trailing newline gives one last empty piece,
    // which is skipped. The lines A, empty, B, A give A and B.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, end - start);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        start = end + 1;
    }
    return names;
}

std::shared_ptr<CameraReadersWatch> CameraReadersWatch::create(std::shared_ptr<CMIOHardware> hardware) {
    if (!hardware) hardware = CMIOHardware::shared();
    // The constructor is private, which rules out make_shared; weak_from_this in start and refresh
    // needs the object to be owned by a shared_ptr.
    return std::shared_ptr<CameraReadersWatch>(new CameraReadersWatch(std::move(hardware)));
}

CameraReadersWatch::CameraReadersWatch(std::shared_ptr<CMIOHardware> hardware)
    : hardware_(std::move(hardware)), queue_(dispatch::SerialQueue::create("com.lantrel.readerswatch")) {}

CameraReadersWatch::~CameraReadersWatch() = default;

void CameraReadersWatch::start() {
    std::weak_ptr<CameraReadersWatch> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        // Checked on the queue, so a second start finds running_ set and registers nothing twice.
        if (!self || self->running_) return;
        self->running_ = true;
        // Holds the watch weakly: a registered block must not keep it alive.
        auto changed = [weak](const auto&) {
            if (auto me = weak.lock()) me->refresh();
        };
        self->devicesBlock_ = std::make_shared<const CMIOHardware::ListenerBlock>(changed);
        self->namesBlock_ = std::make_shared<const CMIOHardware::ListenerBlock>(changed);
        self->hardware_->addPropertyListenerBlock(kCMIOObjectSystemObject, devicesAddress(), self->queue_,
                                                  self->devicesBlock_);
        // Reads the present names once the device listener is in place, so a change in between is
        // not missed.
        self->refresh();
    });
}

void CameraReadersWatch::stop() {
    queue_->sync([this] {
        if (!running_) return;
        // A refresh still waiting on the queue sees this and returns without registering anything
        // again.
        running_ = false;
        removeListeners();
    });
}

void CameraReadersWatch::removeListeners() {
    for (CMIOObjectID device : listened_)
        hardware_->removePropertyListenerBlock(device, readerNamesAddress(), queue_, namesBlock_);
    listened_.clear();
    if (devicesBlock_)
        hardware_->removePropertyListenerBlock(kCMIOObjectSystemObject, devicesAddress(), queue_, devicesBlock_);
    devicesBlock_.reset();
}

void CameraReadersWatch::refresh() {
    if (!running_) return;
    std::vector<CMIOObjectID> devices;
    CMIOPropertyValue value;
    if (hardware_->getPropertyData(kCMIOObjectSystemObject, devicesAddress(), &value) == kCMIOHardwareNoError)
        if (auto* ids = std::get_if<std::vector<CMIOObjectID>>(&value)) devices = *ids;
    std::vector<std::string> names;
    std::set<CMIOObjectID> listened;
    for (CMIOObjectID device : devices) {
        if (!hardware_->hasProperty(device, readerNamesAddress())) continue;
        // A device already listened to is moved over by the erase and not registered twice. One
        // whose registration fails stays out of the set, so the next refresh tries it again; its
        // names are still read below.
        if (listened_.erase(device) ||
            hardware_->addPropertyListenerBlock(device, readerNamesAddress(), queue_, namesBlock_) ==
                kCMIOHardwareNoError)
            listened.insert(device);
        CMIOPropertyValue text;
        if (hardware_->getPropertyData(device, readerNamesAddress(), &text) != kCMIOHardwareNoError) continue;
        if (auto* s = std::get_if<std::string>(&text))
            for (auto& name : parse(*s))
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // Devices that went: their listeners go with them.
    for (CMIOObjectID device : listened_)
        hardware_->removePropertyListenerBlock(device, readerNamesAddress(), queue_, namesBlock_);
    // What the loop left in listened_ was either gone from the device list or without the
    // property; the new set replaces it.
    listened_ = std::move(listened);
    // told_ starts empty, so a first refresh that finds no readers reports nothing. Order counts
    // in the comparison.
    if (names == told_) return;
    told_ = names;
    std::weak_ptr<CameraReadersWatch> weak = weak_from_this();
    dispatch::MainQueue::shared().async([weak, names] {
        auto self = weak.lock();
        if (self && self->onChange) self->onChange(names);
    });
}

} // namespace qv::feed
