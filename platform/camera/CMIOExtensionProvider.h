#pragma once

#include "platform/camera/CMIOExtensionDevice.h"
#include "platform/camera/CMIOExtensionError.h"
#include "platform/camera/CMIOExtensionProviderSource.h"
#include "platform/camera/ClientIdentityResolver.h"
#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/sys/Result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace qv::camera {

class CameraService;

// The extension's entry into the camera service: the set of published devices and the
// source that answers for the provider. startService publishes them to every client of the
// user's camera service socket (see CameraServiceAddress); only one service runs per user.
//
// Callbacks to the provider, device and stream sources all arrive on the client queue, one at
// a time. addDevice/removeDevice and the other methods may be called from any thread.
class CMIOExtensionProvider : public std::enable_shared_from_this<CMIOExtensionProvider> {
public:
    // Without a client queue the provider makes its own ("camera.client").
    static std::shared_ptr<CMIOExtensionProvider>
    create(std::weak_ptr<CMIOExtensionProviderSource> source,
           std::shared_ptr<dispatch::SerialQueue> clientQueue = nullptr);
    ~CMIOExtensionProvider();

    std::shared_ptr<CMIOExtensionProviderSource> source() const { return source_.lock(); }
    const std::shared_ptr<dispatch::SerialQueue>& clientQueue() const { return clientQueue_; }

    // Publishes a device (clients see it at once and their device-list listeners fire). Error
    // when it is already published (here or by another provider).
    sys::Result<void, CMIOExtensionError> addDevice(const std::shared_ptr<CMIOExtensionDevice>& device);
    // Withdraws a device; streams of it that clients were driving or reading are stopped.
    sys::Result<void, CMIOExtensionError> removeDevice(const std::shared_ptr<CMIOExtensionDevice>& device);
    std::vector<std::shared_ptr<CMIOExtensionDevice>> devices() const;

    // Called after each successful addDevice and removeDevice, on the thread that made the
    // change, with no lock held (read devices() for the new set). One observer; set it before
    // the first change it must see.
    void setDevicesObserver(std::function<void()> observer);

    // How a client's signing identifier is found (default: none for every client). Set it
    // before starting the service.
    void setClientIdentityResolver(ClientIdentityResolver resolver);

    // Binds the service socket at CameraServiceAddress::socketPath() (or `socketPath`) and
    // serves clients on background queues until stopService or the process ends. Fails when
    // another camera service of this user is running, or the socket cannot be bound.
    static sys::Result<void, CMIOExtensionError>
    startService(const std::shared_ptr<CMIOExtensionProvider>& provider);
    static sys::Result<void, CMIOExtensionError>
    startService(const std::shared_ptr<CMIOExtensionProvider>& provider,
                 const std::filesystem::path& socketPath);
    // Closes every connection (stopping the streams they drove), unbinds and releases the
    // one-service lock. Returns once done.
    static void stopService(const std::shared_ptr<CMIOExtensionProvider>& provider);

private:
    CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source,
                          std::shared_ptr<dispatch::SerialQueue> clientQueue);

    const std::weak_ptr<CMIOExtensionProviderSource> source_;
    const std::shared_ptr<dispatch::SerialQueue> clientQueue_;

    mutable dispatch::Mutex devicesLock;
    std::vector<std::shared_ptr<CMIOExtensionDevice>> devices_ GUARDED_BY(devicesLock);
    std::shared_ptr<CameraService> service_ GUARDED_BY(devicesLock);
    ClientIdentityResolver resolver_ GUARDED_BY(devicesLock);
    std::function<void()> devicesObserver_ GUARDED_BY(devicesLock);
};

} // namespace qv::camera
