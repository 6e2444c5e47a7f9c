/*
 * Routes a stream's traffic to the camera service that currently publishes it. The stream keeps no
 * link to the service: each call goes from the stream to its device and from there to the service,
 * so withdrawing the device or stopping the service takes effect on the next call. Strong
 * references held during a call keep the device and service alive without holding a lock. When a
 * link is missing, outgoing frames and notices are dropped, while requests that expect an answer
 * get an error.
 */
#include "platform/camera/CMIOExtensionStream.h"

#include "platform/camera/CMIOExtensionDevice.h"
#include "platform/camera/CameraService.h"
#include "platform/camera/ObjectIdentifiers.h"
#include "platform/camera/ObjectPropertyAccess.h"
#include "platform/dispatch/GlobalQueue.h"

namespace qv::camera {

std::shared_ptr<CMIOExtensionStream> CMIOExtensionStream::create(std::string localizedName, std::string streamID,
                                                                 Direction direction, ClockType clockType,
                                                                 std::weak_ptr<CMIOExtensionStreamSource> source) {
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr because startLocalReader calls shared_from_this.
    return std::shared_ptr<CMIOExtensionStream>(new CMIOExtensionStream(
        std::move(localizedName), std::move(streamID), direction, clockType, std::move(source)));
}

CMIOExtensionStream::CMIOExtensionStream(std::string localizedName, std::string streamID, Direction direction,
                                         ClockType clockType, std::weak_ptr<CMIOExtensionStreamSource> source)
    : localizedName_(std::move(localizedName)), streamID_(std::move(streamID)), direction_(direction),
      clockType_(clockType), source_(std::move(source)), objectID_(ObjectIdentifiers::next()) {}

void CMIOExtensionStream::setDevice(std::weak_ptr<CMIOExtensionDevice> device) {
    dispatch::MutexLocker lock(deviceLock);
    device_ = std::move(device);
}

std::shared_ptr<CMIOExtensionDevice> CMIOExtensionStream::device() const {
    // Called by the device's addStream with streamsLock held, so deviceLock comes second; code
    // holding deviceLock must not call into the device.
    dispatch::MutexLocker lock(deviceLock);
    return device_.lock();
}

void CMIOExtensionStream::sendSampleBuffer(media::SampleBuffer::Ptr sampleBuffer,
                                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                           uint64_t hostTimeInNanoseconds) {
    send(std::move(sampleBuffer), discontinuity, hostTimeInNanoseconds, false);
}

void CMIOExtensionStream::sendSampleBufferToLocalReaders(media::SampleBuffer::Ptr sampleBuffer,
                                                         CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                                         uint64_t hostTimeInNanoseconds) {
    send(std::move(sampleBuffer), discontinuity, hostTimeInNanoseconds, true);
}

void CMIOExtensionStream::send(media::SampleBuffer::Ptr sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                               uint64_t hostTimeInNanoseconds, bool localReadersOnly) {
    // A sink takes pictures in from a client, so a frame sent on one is ignored without an error.
    if (direction_ != Direction::source) return;
    auto device = this->device();
    // The service is null when the stream has no device, or when its device is unpublished or no
    // service is running. The frame is then dropped, not kept for later.
    auto service = device ? device->service() : nullptr;
    if (service)
        service->sendSourceFrame(objectID_, std::move(sampleBuffer), discontinuity, hostTimeInNanoseconds,
                                 localReadersOnly ? CameraReaderFanOut::Audience::localReadersOnly
                                                  : CameraReaderFanOut::Audience::everyone);
}

sys::Result<void, CMIOExtensionError>
CMIOExtensionStream::startLocalReader(const std::shared_ptr<CMIOExtensionLocalReader>& reader,
                                      bool drivesSource) {
    auto device = this->device();
    auto service = device ? device->service() : nullptr;
    // One error covers four cases: a sink stream, a stream without a device, a device without a
    // running service, and a null reader.
    if (direction_ != Direction::source || !service || !reader)
        return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::notPublishedSource,
                                                       "stream is not a published source"));
    service->startLocalReader(objectID_, shared_from_this(), reader, drivesSource);
    return {};
}

void CMIOExtensionStream::stopLocalReader(const std::shared_ptr<CMIOExtensionLocalReader>& reader) {
    auto device = this->device();
    // Without a service there is nothing to undo here: a reader is no longer registered once its
    // stream has ended.
    if (auto service = device ? device->service() : nullptr) service->stopLocalReader(objectID_, reader);
}

void CMIOExtensionStream::consumeSampleBufferFromClient(const CMIOExtensionClient::Ptr& client,
                                                        ConsumeCompletion completion) {
    if (!completion) return;
    auto device = this->device();
    auto service = device ? device->service() : nullptr;
    if (direction_ == Direction::sink && service) {
        service->consume(objectID_, client, std::move(completion));
        // The completion has been moved into the service, so falling through would pass on an
        // emptied one.
        return;
    }
    // The failure is delivered from another queue, not from inside this call. A caller may
    // therefore hold its own lock here, and a completion that asks again at once does not recurse
    // deeper with each failure.
    dispatch::GlobalQueue::async(dispatch::QoS::userInteractive, [completion = std::move(completion)] {
        completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
                   CMIOExtensionError::camera(CMIOExtensionErrorCode::notPublishedSink, "stream is not a published sink"));
    });
}

void CMIOExtensionStream::notifyScheduledOutputChanged(const CMIOExtensionScheduledOutput& scheduledOutput) {
    auto device = this->device();
    // Nothing is stored for a service that starts later; a notice sent while none is linked is
    // lost.
    if (auto service = device ? device->service() : nullptr) service->scheduledOutput(objectID_, scheduledOutput);
}

void CMIOExtensionStream::notifyPropertiesChanged(
    const std::map<CMIOExtensionProperty, CMIOExtensionPropertyState>& properties) {
    // The service receives addresses made from the keys alone, without the new values.
    CMIOExtensionPropertySet keys;
    for (const auto& [key, state] : properties)
        keys.insert(key);
    auto device = this->device();
    if (auto service = device ? device->service() : nullptr)
        service->propertiesChanged(objectID_, ObjectPropertyAccess::addresses(keys));
}

} // namespace qv::camera
