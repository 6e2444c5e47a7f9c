/*
 * Loops pictures from a sink stream back out of a source stream, so that a test can follow a
 * buffer all the way through. Starting the sink sets off a cycle: one buffer is requested, its
 * answer moves to the state queue, is logged, forwarded and reported, and the next request follows
 * until the sink stops. The sink's client and running flag are touched only on that queue, while
 * the phone list has its own lock because property calls use it outside the cycle.
 */
#include "tests/platform/camera/double/TestCameraDevice.h"

#include "platform/camera/CMIOExtensionProperty.h"
#include "platform/media/FourCC.h"
#include "platform/media/HostClock.h"

namespace qv::camera::test {

namespace {
// A custom property key in the platform's form "4cc_<selector>_<scope>_<element>": selector
// 'qvdl', global scope, element 0.
const CMIOExtensionProperty kPhoneList = "4cc_qvdl_glob_0000";
}

std::shared_ptr<TestCameraDevice> TestCameraDevice::create(Options options, std::shared_ptr<TestEventLog> log) {
    std::shared_ptr<TestCameraDevice> d(new TestCameraDevice(std::move(options), std::move(log)));
    // The extension device takes the shared pointer as its source, so it is made here and not in
    // the constructor, where no shared pointer exists yet.
    d->device_ = CMIOExtensionDevice::create(d->options_.name, d->options_.uid, std::nullopt, d);
    // Stream UIDs derive from the device's: "cam" gives "cam.source" and "cam.sink".
    d->source_ = TestCameraStream::create({d->options_.name, d->options_.name + " Video", d->options_.uid + ".source",
                                           CMIOExtensionStream::Direction::source, std::nullopt, 8},
                                          d->log_);
    d->sink_ = TestCameraStream::create({d->options_.name, d->options_.name + " Sink", d->options_.uid + ".sink",
                                         CMIOExtensionStream::Direction::sink, d->options_.allowedSinkClient, 8},
                                        d->log_);
    // The device owns the sink and the sink holds these handlers, so a strong pointer in them
    // would form a cycle that keeps the device alive for ever.
    std::weak_ptr<TestCameraDevice> weak = d;
    d->sink_->onStart = [weak](CMIOExtensionClient::Ptr client) {
        if (auto self = weak.lock())
            self->state_->async([self, client] {
                self->sinkClient_ = client;
                self->sinkRunning_ = true;
                self->requestNext();
            });
    };
    d->sink_->onStop = [weak] {
        if (auto self = weak.lock())
            self->state_->async([self] {
                self->sinkRunning_ = false;
                self->sinkClient_.reset();
            });
    };
    // The streams are added once the handlers are set, so a start through the device cannot miss
    // them.
    d->device_->addStream(d->source_->stream());
    d->device_->addStream(d->sink_->stream());
    return d;
}

TestCameraDevice::TestCameraDevice(Options options, std::shared_ptr<TestEventLog> log)
    : options_(std::move(options)), log_(std::move(log)),
      state_(dispatch::SerialQueue::create("test.camera.state", dispatch::QoS::userInteractive)) {}

std::string TestCameraDevice::phoneList() const {
    std::lock_guard lock(phoneListLock);
    return phoneList_;
}

void TestCameraDevice::requestNext() {
    // Ends the cycle: after a stop, the next call returns without asking again.
    if (!sinkRunning_ || !sinkClient_) return;
    std::weak_ptr<TestCameraDevice> weak = weak_from_this();
    auto ask = [weak] {
        auto self = weak.lock();
        // Checked again because the sink may have stopped during the delay.
        if (!self || !self->sinkRunning_ || !self->sinkClient_) return;
        self->sink_->stream()->consumeSampleBufferFromClient(
            self->sinkClient_, [weak](media::SampleBuffer::Ptr sample, uint64_t sequence,
                                      CMIOExtensionStreamDiscontinuityFlags, bool, std::optional<CMIOExtensionError> error) {
                auto self = weak.lock();
                if (!self) return;
                // The answer may arrive on another thread, so its handling moves to the state
                // queue before it reads the running flag or asks again.
                self->state_->async([self, sample, sequence, error] {
                    if (!sample) {
                        if (error) self->log_->add("consume error " + self->options_.name + ": " + error->description);
                        // No buffer came, so the next request waits 20 ms instead of spinning on
                        // an empty queue or a repeated error.
                        if (self->sinkRunning_)
                            self->state_->asyncAfter(std::chrono::milliseconds(20), [self] { self->requestNext(); });
                        return;
                    }
                    const auto& image = sample->imageBuffer();
                    ++self->consumed_;
                    // A 1280x720 picture with luma 200 and sequence 5 on device "A" logs "consumed
                    // A 5 1280x720 200".
                    self->log_->add("consumed " + self->options_.name + " " + std::to_string(sequence) + " " +
                                    std::to_string(image->width()) + "x" + std::to_string(image->height()) + " " +
                                    std::to_string(int(image->baseAddress()[0])));
                    self->source_->stream()->sendSampleBuffer(sample, CMIOExtensionStreamDiscontinuityFlagNone,
                                                              media::HostClock::nowNanos());
                    self->sink_->stream()->notifyScheduledOutputChanged({sequence, media::HostClock::nowNanos()});
                    // The next request goes out only after this buffer is dealt with, so the cycle
                    // has one request open at a time and keeps the buffers in order.
                    self->requestNext();
                });
            });
    };
    // The delay applies to every request, retries included: with 100 ms, an empty answer is
    // followed by a new request after about 120 ms.
    if (options_.consumeDelay.count() > 0) state_->asyncAfter(options_.consumeDelay, ask);
    else ask();
}

CMIOExtensionPropertySet TestCameraDevice::availableProperties() {
    return {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel, kPhoneList};
}

sys::Result<CMIOExtensionDeviceProperties, CMIOExtensionError>
TestCameraDevice::devicePropertiesForProperties(const CMIOExtensionPropertySet& properties) {
    CMIOExtensionDeviceProperties p;
    if (properties.count(CMIOExtensionPropertyDeviceTransportType))
        p.setTransportType(int64_t(media::FourCC::make("usb ")));
    if (properties.count(CMIOExtensionPropertyDeviceModel)) p.setModel(std::string("Test Model"));
    if (properties.count(kPhoneList))
        p.setPropertyState(kPhoneList, CMIOExtensionPropertyState(CMIOExtensionPropertyValue(phoneList())));
    return p;
}

sys::Result<void, CMIOExtensionError>
TestCameraDevice::setDeviceProperties(const CMIOExtensionDeviceProperties& p) {
    const auto* state = p.propertyState(kPhoneList);
    // A set without the phone list succeeds and changes nothing; other properties in it are
    // ignored.
    if (!state) return {};
    auto text = state->as<std::string>();
    if (!text) return sys::Failure(CMIOExtensionError{"Test", 1, "phone list must be text"});
    {
        // The lock covers only the assignment. Held during the notification, it would deadlock if
        // a listener read the list back on the same thread.
        std::lock_guard lock(phoneListLock);
        phoneList_ = *text;
    }
    log_->add("phone list " + options_.name + " " + *text);
    device_->notifyPropertiesChanged({{kPhoneList, *state}});
    return {};
}

} // namespace qv::camera::test
