/*
 * Keeps the devices a provider offers and connects them to a camera service while one runs. Each
 * device holds a weak link to that service, empty while none runs; startService and stopService
 * refresh it on the devices present, and addDevice sets it on a newcomer. Locks are taken in the
 * order devicesLock, publishedLock, then the device's own lock inside setService. The service and
 * the observer are called only after these are released.
 */
#include "platform/camera/CMIOExtensionProvider.h"

#include "platform/camera/CameraService.h"
#include "platform/camera/CameraServiceAddress.h"
#include "platform/dispatch/Mutex.h"

#include <algorithm>

namespace qv::camera {

namespace {

// Devices published by any provider of this process (a device belongs to one at a time).
// Never destroyed: a provider held by a static object may be destroyed after it at exit.
dispatch::Mutex publishedLock;
std::vector<const CMIOExtensionDevice*>& published() REQUIRES(publishedLock) {
    static auto* devices = new std::vector<const CMIOExtensionDevice*>;
    return *devices;
}
} // namespace

std::shared_ptr<CMIOExtensionProvider>
CMIOExtensionProvider::create(std::weak_ptr<CMIOExtensionProviderSource> source,
                              std::shared_ptr<dispatch::SerialQueue> clientQueue) {
    if (!clientQueue) clientQueue = dispatch::SerialQueue::create("camera.client", dispatch::QoS::userInteractive);
    return std::shared_ptr<CMIOExtensionProvider>(new CMIOExtensionProvider(std::move(source), std::move(clientQueue)));
}

CMIOExtensionProvider::CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source,
                                             std::shared_ptr<dispatch::SerialQueue> clientQueue)
    : source_(std::move(source)), clientQueue_(std::move(clientQueue)) {}

CMIOExtensionProvider::~CMIOExtensionProvider() {
    std::shared_ptr<CameraService> service;
    {
        dispatch::MutexLocker lock(devicesLock);
        // Moving the pointer out lets stop() run below with no lock held, so a thread that needs
        // devicesLock meanwhile is not held up by it.
        service = std::move(service_);
        dispatch::MutexLocker all(publishedLock);
        for (const auto& d : devices_) {
            d->setService({});
            // The list holds bare addresses, so an entry must go before its device can be freed.
            // Otherwise a new device that happened to get the same address would be refused as
            // already published.
            std::erase(published(), d.get());
        }
    }
    if (service) service->stop();
}

sys::Result<void, CMIOExtensionError>
CMIOExtensionProvider::addDevice(const std::shared_ptr<CMIOExtensionDevice>& device) {
    if (!device)
        return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::noDevice, "no device"));
    std::shared_ptr<CameraService> service;
    std::function<void()> observer;
    {
        dispatch::MutexLocker lock(devicesLock);
        dispatch::MutexLocker all(publishedLock);
        // Devices are compared by object address, not by deviceID. The search and the insertion
        // share one hold of publishedLock, so two providers adding the same device at once cannot
        // both succeed.
        if (std::find(published().begin(), published().end(), device.get()) != published().end())
            return sys::Failure(
                CMIOExtensionError::camera(CMIOExtensionErrorCode::deviceAlreadyPublished,
                                           "device " + device->localizedName() + " is already published"));
        published().push_back(device.get());
        devices_.push_back(device);
        // Before the service starts this link is empty; startService fills it in later.
        device->setService(service_);
        service = service_;
        // The copy lets the observer run without the lock, so it may call devices(). An observer
        // replaced just after this point can still get this one call.
        observer = devicesObserver_;
    }
    if (service) service->devicesChanged();
    if (observer) observer();
    return {};
}

sys::Result<void, CMIOExtensionError>
CMIOExtensionProvider::removeDevice(const std::shared_ptr<CMIOExtensionDevice>& device) {
    std::shared_ptr<CameraService> service;
    std::function<void()> observer;
    {
        dispatch::MutexLocker lock(devicesLock);
        // A null device ends here as well, since addDevice never stores one.
        auto it = std::find(devices_.begin(), devices_.end(), device);
        if (it == devices_.end())
            return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::deviceNotPublished,
                                                           "device is not published by this provider"));
        devices_.erase(it);
        device->setService({});
        dispatch::MutexLocker all(publishedLock);
        std::erase(published(), device.get());
        service = service_;
        observer = devicesObserver_;
    }
    if (service) service->devicesChanged();
    if (observer) observer();
    return {};
}

std::vector<std::shared_ptr<CMIOExtensionDevice>> CMIOExtensionProvider::devices() const {
    dispatch::MutexLocker lock(devicesLock);
    return devices_;
}

void CMIOExtensionProvider::setClientIdentityResolver(ClientIdentityResolver resolver) {
    dispatch::MutexLocker lock(devicesLock);
    resolver_ = std::move(resolver);
}

sys::Result<void, CMIOExtensionError>
CMIOExtensionProvider::startService(const std::shared_ptr<CMIOExtensionProvider>& provider) {
    auto path = CameraServiceAddress::socketPath();
    if (!path)
        return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::noSocketPath, path.error()));
    return startService(provider, *path);
}

sys::Result<void, CMIOExtensionError>
CMIOExtensionProvider::startService(const std::shared_ptr<CMIOExtensionProvider>& provider,
                                    const std::filesystem::path& socketPath) {
    if (!provider)
        return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::noProvider, "no provider"));
    ClientIdentityResolver resolver;
    {
        dispatch::MutexLocker lock(provider->devicesLock);
        if (provider->service_)
            return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::serviceAlreadyRunning,
                                                           "the service is already running"));
        // The resolver is copied, not moved, so a start after stopService uses it again.
        resolver = provider->resolver_;
    }
    // Runs without devicesLock, so devices can be added or removed while the service starts. On
    // failure service_ stays empty and startService may be called again.
    auto started = CameraService::start(provider, provider->clientQueue_, std::move(resolver), socketPath);
    if (!started) return sys::Failure(started.error());
    auto service = std::move(started).value();
    {
        dispatch::MutexLocker lock(provider->devicesLock);
        provider->service_ = service;
        // Reaches the devices added before the start and also those added during it, which were
        // given an empty link.
        for (const auto& d : provider->devices_)
            d->setService(service);
    }
    // These devices have not been announced yet: addDevice found no service to tell.
    service->devicesChanged();
    return {};
}

void CMIOExtensionProvider::stopService(const std::shared_ptr<CMIOExtensionProvider>& provider) {
    if (!provider) return;
    std::shared_ptr<CameraService> service;
    {
        dispatch::MutexLocker lock(provider->devicesLock);
        // The move leaves service_ empty, so a second stopService does nothing and a later
        // startService is accepted. The devices stay in devices_ and are served again by that next
        // start.
        service = std::move(provider->service_);
        for (const auto& d : provider->devices_)
            d->setService({});
    }
    if (service) service->stop();
}

} // namespace qv::camera

namespace qv::camera {

void CMIOExtensionProvider::setDevicesObserver(std::function<void()> observer) {
    dispatch::MutexLocker lock(devicesLock);
    devicesObserver_ = std::move(observer);
}

} // namespace qv::camera
