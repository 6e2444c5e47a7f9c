/*
 * Publishes the set of cameras and keeps it in step with the phone list: one camera per listed
 * serial up to a limit, and a base camera while no phone camera is present. A list written to a
 * camera arrives on the client queue and is handed to the device queue, where applyPhoneList
 * compares it with the published set and updateBaseDevice then settles the base camera. A camera
 * that is being read is only marked for removal; its stop callback comes from its state queue and
 * finishes the job on the device queue. After creation, the device set and both pending marks
 * belong to the device queue.
 */
#include "extension/QuorviProviderSource.h"

#include "platform/sys/FatalSignalLog.h"

namespace qv::ext {

using shared::QVPhoneIdentity;

namespace {
std::string signingIDOf(const camera::CMIOExtensionClient::Ptr& client) {
    return client && client->signingID() ? *client->signingID() : std::string("?");
}
} // namespace

std::shared_ptr<QuorviProviderSource>
QuorviProviderSource::create(std::shared_ptr<dispatch::SerialQueue> clientQueue,
                             const QVSinkClientCheck& check) {
    std::shared_ptr<QuorviProviderSource> self(new QuorviProviderSource(check));
    self->provider_ = camera::CMIOExtensionProvider::create(self, std::move(clientQueue));
    // Has to wait until a shared pointer owns the object: the callbacks wired here take
    // weak_from_this(), which would be empty inside the constructor.
    self->deviceSource_ = self->makeBaseDevice();
    if (auto added = self->provider_->addDevice(self->deviceSource_->device()); !added) {
        self->log_.error("addDevice failed: " + added.error().description);
    } else {
        self->baseDevicePresent_ = true;
    }
    self->log_.info("Quorvi extension provider started");
    return self;
}

QuorviProviderSource::QuorviProviderSource(const QVSinkClientCheck& check)
    : deviceQueue_(dispatch::SerialQueue::create("com.lantrel.extension.devices")), check_(check) {}

QuorviDeviceSource::Identity QuorviProviderSource::baseIdentity() {
    return {kBaseName, kBaseDeviceID, kBaseSourceStreamID, kBaseSinkStreamID, kBaseWaitingText, true};
}

// The three identifiers derive from the serial alone, so a renamed phone keeps them; the suffixes
// give device, source and sink different inputs.
QuorviDeviceSource::Identity QuorviProviderSource::phoneIdentity(const QVPhoneIdentity::Entry& entry) {
    const std::string key = QVPhoneIdentity::deviceKey(entry.serial);
    return {kPhoneNamePrefix + QVPhoneIdentity::sanitizedName(entry.name),
            QVPhoneIdentity::stableIdentifier(key).text(),
            QVPhoneIdentity::stableIdentifier(key + ".source").text(),
            QVPhoneIdentity::stableIdentifier(key + ".sink").text(),
            kPhoneWaitingPrefix + entry.name,
            true};
}

// MARK: - Provider-source protocol (client queue)

sys::Result<void, camera::CMIOExtensionError>
QuorviProviderSource::connectClient(const camera::CMIOExtensionClient::Ptr& client) {
    log_.info("client connected: " + signingIDOf(client) + " (pid " +
              std::to_string(client ? client->pid() : 0) + ")");
    return {};
}

void QuorviProviderSource::disconnectClient(const camera::CMIOExtensionClient::Ptr& client) {
    log_.info("client disconnected: " + signingIDOf(client));
}

camera::CMIOExtensionPropertySet QuorviProviderSource::availableProperties() {
    return {camera::CMIOExtensionPropertyProviderManufacturer};
}

sys::Result<camera::CMIOExtensionProviderProperties, camera::CMIOExtensionError>
QuorviProviderSource::providerPropertiesForProperties(const camera::CMIOExtensionPropertySet& properties) {
    camera::CMIOExtensionProviderProperties out;
    if (properties.count(camera::CMIOExtensionPropertyProviderManufacturer))
        out.setManufacturer(std::string("Quorvi"));
    return out;
}

// MARK: - Device set (device queue)

void QuorviProviderSource::connectPhoneList(QuorviDeviceSource& device) {
    // Held weakly because the provider owns the device and the device owns this callback; a strong
    // pointer would keep both alive forever.
    device.onPhoneList = [weak = weak_from_this()](const std::string& text) {
        auto self = weak.lock();
        if (!self) return;
        self->deviceQueue_->async([weak, text] {
            if (auto me = weak.lock()) me->applyPhoneList(QVPhoneIdentity::parsePhoneList(text));
        });
    };
}

std::shared_ptr<QuorviDeviceSource> QuorviProviderSource::makeBaseDevice() {
    auto device = QuorviDeviceSource::create(baseIdentity(), check_);
    connectPhoneList(*device);
    device->onSourceStopped = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Must not wait here: the device queue itself waits for this state queue in
        // isSourceStreaming(), so a synchronous call could deadlock.
        self->deviceQueue_->async([weak] {
            auto me = weak.lock();
            // Looked at again on the device queue, since an empty list may have cancelled the
            // removal in the meantime.
            if (me && me->baseRemovalPending_) me->removeBaseDevice();
        });
    };
    return device;
}

// Takes the whole list, not a change to it. With A and B published, the list B, C removes A (or
// marks it), leaves B's device untouched and adds C. Matching is by serial, so a new name for a
// published phone changes nothing.
void QuorviProviderSource::applyPhoneList(const std::vector<QVPhoneIdentity::Entry>& entries) {
    std::set<std::string> wanted;
    for (const auto& entry : entries)
        wanted.insert(entry.serial);

    // A copy, because removePhoneDevice erases from phoneDevices_ during the loop.
    const auto published = phoneDevices_;
    for (const auto& [serial, device] : published) {
        if (wanted.count(serial)) continue;
        // If the source stops just after this answer, its callback's task still queues behind this
        // one and finds the mark.
        if (device->isSourceStreaming())
            pendingRemoval_.insert(serial);
        else
            removePhoneDevice(serial);
    }

    for (const auto& entry : entries) {
        // A phone listed again before its reader stopped keeps its camera.
        pendingRemoval_.erase(entry.serial);
        if (phoneDevices_.count(entry.serial)) continue;
        // Cameras waiting for removal are still in the map and count towards the limit.
        if (phoneDevices_.size() >= kPhoneCameraLimit) {
            log_.error("phone camera limit (" + std::to_string(kPhoneCameraLimit) +
                       ") reached — not adding another");
            break;
        }
        auto device = QuorviDeviceSource::create(phoneIdentity(entry), check_);
        connectPhoneList(*device);
        device->onSourceStopped = [weak = weak_from_this(), serial = entry.serial] {
            auto self = weak.lock();
            if (!self) return;
            self->deviceQueue_->async([weak, serial] {
                auto me = weak.lock();
                if (!me || !me->pendingRemoval_.count(serial)) return;
                me->removePhoneDevice(serial);
                // No new list follows a late removal, so the base camera is brought back from here
                // once the last phone camera is gone.
                me->updateBaseDevice(me->phoneDevices_.empty());
            });
        };
        if (auto added = provider_->addDevice(device->device()); !added) {
            log_.error("addDevice (phone) failed: " + added.error().description);
            // The serial stays out of the map, so the next list that names it tries again.
            continue;
        }
        phoneDevices_[entry.serial] = device;
        log_.info("added phone camera " + device->device()->localizedName());
    }

    // Comes after the additions, so the base camera goes only once a phone camera is in place, and
    // stays if every addition failed.
    updateBaseDevice(phoneDevices_.empty());
    // What a crash's line names as the last state.
    std::string state = std::to_string(phoneDevices_.size()) + " phone camera(s)";
    for (const auto& [serial, device] : phoneDevices_)
        state += (state.back() == ')' ? ": " : ", ") + device->device()->localizedName();
    sys::FatalSignalLog::noteState(state);
}

void QuorviProviderSource::removePhoneDevice(const std::string& serial) {
    pendingRemoval_.erase(serial);
    auto it = phoneDevices_.find(serial);
    if (it == phoneDevices_.end()) return;
    // Keeps the device alive past the erase, for the provider call and the log line.
    auto device = it->second;
    phoneDevices_.erase(it);
    if (auto removed = provider_->removeDevice(device->device()); !removed)
        log_.error("removeDevice failed: " + removed.error().description);
    else
        log_.info("removed phone camera " + device->device()->localizedName());
}

void QuorviProviderSource::updateBaseDevice(bool noPhones) {
    if (noPhones) {
        // Phones left before the base camera's reader stopped: the pending removal is dropped and
        // the same device stays published.
        baseRemovalPending_ = false;
        if (baseDevicePresent_) return;
        deviceSource_ = makeBaseDevice();
        if (auto added = provider_->addDevice(deviceSource_->device()); !added) {
            log_.error("addDevice (base) failed: " + added.error().description);
            return;
        }
        baseDevicePresent_ = true;
        log_.info("no phone cameras — re-added Quorvi");
        return;
    }
    if (!baseDevicePresent_) return;
    if (deviceSource_ && deviceSource_->isSourceStreaming())
        baseRemovalPending_ = true;
    else
        removeBaseDevice();
}

void QuorviProviderSource::removeBaseDevice() {
    baseRemovalPending_ = false;
    if (!baseDevicePresent_ || !deviceSource_) return;
    if (auto removed = provider_->removeDevice(deviceSource_->device()); !removed) {
        log_.error("removeDevice (base) failed: " + removed.error().description);
        // The base camera still counts as present, so the next list with phones tries the removal
        // again.
        return;
    }
    baseDevicePresent_ = false;
    log_.info("phone camera present — removed Quorvi");
}

// Waits for the device queue, so calling it from that queue would deadlock. After a removal, the
// base device returned is the withdrawn one until a new one replaces it.
QuorviProviderSource::Snapshot QuorviProviderSource::snapshot() const {
    return deviceQueue_->syncResult([this] {
        return Snapshot{baseDevicePresent_, baseRemovalPending_, deviceSource_, phoneDevices_,
                        pendingRemoval_};
    });
}

// Works on a copy so that the device queue is not held while each shutDown() waits for its
// camera's state queue. Cameras pending removal are included.
void QuorviProviderSource::shutDownDevices() const {
    const Snapshot devices = snapshot();
    if (devices.baseDevice) devices.baseDevice->shutDown();
    for (const auto& [serial, device] : devices.phoneDevices)
        device->shutDown();
}

} // namespace qv::ext
