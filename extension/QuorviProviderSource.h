#pragma once

#include "extension/QVSinkClientCheck.h"
#include "extension/QuorviDeviceSource.h"
#include "platform/camera/CMIOExtensionProvider.h"
#include "platform/camera/CMIOExtensionProviderSource.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/log/Logger.h"
#include "platform/sys/Result.h"
#include "shared/QVPhoneIdentity.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qv::ext {

// The extension's provider and the set of cameras it publishes: the base camera "Quorvi"
// while no phone is listed, otherwise one camera "Quorvi – <name>" per listed phone (at most
// four). A camera being read is never withdrawn under its reader: its removal waits until
// its source stream stops.
//
// Threads: the provider-source operations run on the provider's client queue; every change
// of the device set runs on `deviceQueue` ("com.lantrel.extension.devices"), which may wait
// for a device's state queue (to read whether its source runs), never the reverse.
class QuorviProviderSource final : public camera::CMIOExtensionProviderSource,
                                   public std::enable_shared_from_this<QuorviProviderSource> {
public:
    static inline const std::string kBaseName = "Quorvi";
    static inline const std::string kBaseDeviceID = "4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0001";
    static inline const std::string kBaseSourceStreamID = "4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0002";
    static inline const std::string kBaseSinkStreamID = "4C6F7E1A-2B3C-4D5E-8F90-C0DECAFE0003";
    static inline const std::string kBaseWaitingText = "Quorvi — waiting for iPhone";
    static inline const std::string kPhoneNamePrefix = "Quorvi – ";
    static inline const std::string kPhoneWaitingPrefix = "Quorvi — waiting for ";
    static constexpr size_t kPhoneCameraLimit = 4;

    // Creates the platform provider (with this client queue, or its own) and publishes the
    // base camera. Logs "Quorvi extension provider started".
    static std::shared_ptr<QuorviProviderSource>
    create(std::shared_ptr<dispatch::SerialQueue> clientQueue = nullptr,
           const QVSinkClientCheck& check = QVSinkClientCheck::standard());

    const std::shared_ptr<camera::CMIOExtensionProvider>& provider() const { return provider_; }
    const std::shared_ptr<dispatch::SerialQueue>& deviceQueue() const { return deviceQueue_; }

    // The identities of a phone's camera for a phone-list entry.
    static QuorviDeviceSource::Identity phoneIdentity(const shared::QVPhoneIdentity::Entry& entry);
    static QuorviDeviceSource::Identity baseIdentity();

    // Provider-source protocol (client queue).
    sys::Result<void, camera::CMIOExtensionError>
    connectClient(const camera::CMIOExtensionClient::Ptr& client) override;
    void disconnectClient(const camera::CMIOExtensionClient::Ptr& client) override;
    camera::CMIOExtensionPropertySet availableProperties() override;
    sys::Result<camera::CMIOExtensionProviderProperties, camera::CMIOExtensionError>
    providerPropertiesForProperties(const camera::CMIOExtensionPropertySet& properties) override;
    sys::Result<void, camera::CMIOExtensionError>
    setProviderProperties(const camera::CMIOExtensionProviderProperties&) override {
        return {};
    }

    // Device queue: reconcile the phone cameras with a parsed list.
    void applyPhoneList(const std::vector<shared::QVPhoneIdentity::Entry>& entries);

    // A snapshot of the device set, taken on the device queue (waits for it).
    struct Snapshot {
        bool baseDevicePresent = false;
        bool baseRemovalPending = false;
        std::shared_ptr<QuorviDeviceSource> baseDevice;
        std::map<std::string, std::shared_ptr<QuorviDeviceSource>> phoneDevices;
        std::set<std::string> pendingRemoval;
    };
    Snapshot snapshot() const;

    // Any thread but the device queue and the cameras' state queues; waits for them. Ends every
    // camera's work for good (`QuorviDeviceSource::shutDown`): once it returns, no camera makes
    // or sends a picture. For the end of the process, after the service stopped.
    void shutDownDevices() const;

private:
    explicit QuorviProviderSource(const QVSinkClientCheck& check);

    // Device queue (and the initialization).
    std::shared_ptr<QuorviDeviceSource> makeBaseDevice();
    void connectPhoneList(QuorviDeviceSource& device);
    void removePhoneDevice(const std::string& serial);
    void updateBaseDevice(bool noPhones);
    void removeBaseDevice();

    std::shared_ptr<camera::CMIOExtensionProvider> provider_;
    std::shared_ptr<QuorviDeviceSource> deviceSource_;
    std::map<std::string, std::shared_ptr<QuorviDeviceSource>> phoneDevices_;
    std::set<std::string> pendingRemoval_;
    const std::shared_ptr<dispatch::SerialQueue> deviceQueue_;
    bool baseDevicePresent_ = false;
    bool baseRemovalPending_ = false;
    const QVSinkClientCheck& check_;
    log::Logger log_{"com.lantrel.QuorviMac.Extension", "extension"};
};

} // namespace qv::ext
