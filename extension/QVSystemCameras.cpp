/*
 * Mirrors the provider's device set into PipeWire nodes and loopback devices. Observer calls and
 * streaming reports hop onto one serial queue, where devicesChanged() compares the devices with
 * the camera table and adds or removes entries. Pictures take another path: the camera's stream
 * hands them to a local reader, whose handler pushes them straight to the node or the loopback
 * writer. A node's reader runs while PipeWire streams it, a loopback's reader from attach to
 * detach. stop() must empty the table before the PipeWire connection goes.
 */
#include "extension/QVSystemCameras.h"

#include "extension/QuorviDeviceSource.h"
#include "extension/QuorviProviderSource.h"
#include "platform/camera/CMIOExtensionStreamProperties.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace qv::ext {

std::shared_ptr<QVSystemCameras> QVSystemCameras::start(std::shared_ptr<camera::CMIOExtensionProvider> provider) {
    return start(std::move(provider), LoopbackSetup{});
}

std::shared_ptr<QVSystemCameras> QVSystemCameras::start(std::shared_ptr<camera::CMIOExtensionProvider> provider,
                                                        const LoopbackSetup& loopbacks) {
    std::shared_ptr<QVSystemCameras> self(new QVSystemCameras(provider));
    // The loopback table and the PipeWire connection are both set before the first block is
    // queued, because addCamera() uses them without checking for null.
    self->loopbacks_ = std::make_unique<QVLoopbackAssignment>(
        v4l2::LoopbackDevice::scan(loopbacks.deviceFolder, loopbacks.classFolder), loopbacks.stateFile);
    if (self->loopbacks_->devices().empty())
        self->log_.info("v4l2loopback: no loopback device — for V4L2 cameras as well: modprobe v4l2loopback "
                        "devices=4 exclusive_caps=1,1,1,1 card_label=\"Quorvi 1\",\"Quorvi 2\",\"Quorvi 3\","
                        "\"Quorvi 4\"");
    self->pipewire_ = std::make_unique<pipewire::PipeWireConnection>("Quorvi camera extension");
    // The provider is given a weak reference, so its observer does not keep this object alive. The
    // object is looked up again when the queued block runs, since it may be gone by then.
    provider->setDevicesObserver([weak = std::weak_ptr<QVSystemCameras>(self)] {
        if (auto me = weak.lock())
            me->queue_->async([weak] {
                if (auto again = weak.lock()) again->devicesChanged();
            });
    });
    // Picks up the cameras that were published before the observer was set. A change reported in
    // between just causes a second comparison, which finds nothing left to do.
    self->queue_->async([weak = std::weak_ptr<QVSystemCameras>(self)] {
        if (auto me = weak.lock()) me->devicesChanged();
    });
    return self;
}

QVSystemCameras::QVSystemCameras(std::shared_ptr<camera::CMIOExtensionProvider> provider)
    : provider_(provider), clientQueue_(provider->clientQueue()),
      queue_(dispatch::SerialQueue::create("com.lantrel.extension.systemcameras", dispatch::QoS::userInteractive)) {}

QVSystemCameras::~QVSystemCameras() { stop(); }

void QVSystemCameras::stop() {
    // The observer goes first, so that no new change is scheduled; a block already queued finds
    // stopped_ set and returns.
    if (auto provider = provider_.lock()) provider->setDevicesObserver(nullptr);
    queue_->sync([this] {
        // The destructor calls stop() again after an explicit stop, and the second pass ends here.
        if (stopped_) return;
        stopped_ = true;
        // The identifiers are copied because removeCamera() erases from the map that this loop
        // walks.
        std::vector<std::string> ids;
        for (const auto& [id, camera] : cameras_)
            ids.push_back(id);
        for (const auto& id : ids)
            removeCamera(id);
    });
    // Released last, since removeCamera() still needs the connection to withdraw its node.
    pipewire_.reset();
}

std::string QVSystemCameras::nodeName(const std::string& deviceID) {
    std::string lower = deviceID;
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return "quorvi.camera." + lower;
}

std::vector<pipewire::VideoSourceFormat>
QVSystemCameras::nodeFormats(const std::vector<camera::CMIOExtensionStreamFormat>& formats) {
    std::vector<pipewire::VideoSourceFormat> out;
    // The rate is the outer loop, so sizes A and B offered at 30, 50 and 60 give A@30, B@30, A@60,
    // B@60. The 50 fps rate is not passed on to PipeWire.
    for (int rate : {30, 60}) {
        for (const auto& f : formats) {
            if (!f.formatDescription) continue;
            const bool offered = std::any_of(f.validFrameDurations.begin(), f.validFrameDurations.end(),
                                             [&](const media::CMTime& d) {
                                                 // A duration of 1/30 gives 30 / 1 = 30 and matches;
                                                 // 1001/30000 gives about 29.97 and does not, as the
                                                 // comparison is exact.
                                                 return d.isValid() && d.value() > 0 &&
                                                        double(d.timescale()) / double(d.value()) == double(rate);
                                             });
            if (offered) out.push_back({f.formatDescription->width(), f.formatDescription->height(), rate});
        }
    }
    return out;
}

std::vector<std::string> QVSystemCameras::nodeNames() const {
    return queue_->syncResult([this] {
        std::vector<std::string> names;
        for (const auto& [id, camera] : cameras_)
            names.push_back(camera.node->description().nodeName);
        return names;
    });
}

// MARK: - Queue

void QVSystemCameras::devicesChanged() {
    if (stopped_) return;
    auto provider = provider_.lock();
    if (!provider) return;
    const auto devices = provider->devices();
    std::set<std::string> present;
    for (const auto& device : devices)
        present.insert(device->deviceID());
    // Withdrawn cameras first, so that a camera that takes another's place (the first phone
    // after the base camera) can have its loopback device.
    std::vector<std::string> gone;
    for (const auto& [id, camera] : cameras_)
        if (!present.count(id)) gone.push_back(id);
    for (const auto& id : gone)
        removeCamera(id);
    // Cameras are matched by identifier alone, so one that is already in the table keeps its node,
    // its readers and its loopback device.
    for (const auto& device : devices)
        if (!cameras_.count(device->deviceID())) addCamera(device);
}

void QVSystemCameras::addCamera(const std::shared_ptr<camera::CMIOExtensionDevice>& device) {
    std::shared_ptr<camera::CMIOExtensionStream> source;
    for (const auto& stream : device->streams())
        if (stream->direction() == camera::CMIOExtensionStream::Direction::source) source = stream;
    auto streamSource = source ? source->source() : nullptr;
    // A device without a source stream gets no entry, so the next change of the device set tries
    // it again.
    if (!streamSource) return;
    Camera camera;
    camera.device = device;
    camera.stream = source;
    camera.formats = streamSource->formats();
    // BT.601, re-encoded as the node copies each picture out: browsers decode every picture
    // with BT.601, whatever the node says (the socket's readers keep the camera's BT.709).
    pipewire::VideoSourceDescription description{nodeName(device->deviceID()), device->localizedName(),
                                                 nodeFormats(camera.formats), pipewire::VideoSourceMatrix::bt601};
    const std::string id = device->deviceID();
    auto weak = weak_from_this();
    // The streaming report names its node, so that a report of a withdrawn node is ignored.
    auto cell = std::make_shared<std::weak_ptr<pipewire::PipeWireVideoSource>>();
    // The callback has to name a node that does not exist until this call returns, so it reads the
    // node from a cell filled right afterwards. The cell is weak, or the node would own itself
    // through its own callback.
    camera.node = std::make_shared<pipewire::PipeWireVideoSource>(
        description, [weak, id, cell](std::optional<pipewire::VideoSourceFormat> format) {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([weak, id, cell, format] {
                auto me = weak.lock();
                auto node = cell->lock();
                if (me && node) me->nodeStreaming(id, node, format);
            });
        });
    *cell = camera.node;
    camera.reader = std::make_shared<QVSystemCameraReader>(
        [node = camera.node](std::shared_ptr<media::PixelBuffer> picture, uint64_t nanos) {
            node->pushFrame(std::move(picture), nanos);
        },
        [weak, id] {
        // I/O queue of the camera service: the stream ended under the reader.
        auto self = weak.lock();
        if (!self) return;
        // The table belongs to the queue, so the flag is cleared there, and the camera is looked
        // up anew because it may have been withdrawn meanwhile.
        self->queue_->async([weak, id] {
            auto me = weak.lock();
            if (!me) return;
            auto it = me->cameras_.find(id);
            if (it != me->cameras_.end()) it->second.reading = false;
        });
    });
    log_.info("system camera " + device->localizedName() + " → PipeWire node " + description.nodeName);
    // A streaming report may arrive before the entry is in the table. It is queued behind this
    // call, which itself runs on the queue, and so finds the camera.
    pipewire_->addVideoSource(camera.node);
    attachLoopback(camera);
    cameras_[id] = std::move(camera);
}

void QVSystemCameras::removeCamera(const std::string& deviceID) {
    auto it = cameras_.find(deviceID);
    if (it == cameras_.end()) return;
    // Moved out of the table, so that the node, stream and readers live until the steps below are
    // done.
    Camera camera = std::move(it->second);
    cameras_.erase(it);
    pipewire_->removeVideoSource(camera.node); // no streaming report follows
    if (camera.reading) camera.stream->stopLocalReader(camera.reader);
    detachLoopback(camera);
    log_.info("system camera " + camera.device->localizedName() + " withdrawn from PipeWire");
}

void QVSystemCameras::nodeStreaming(const std::string& deviceID,
                                    const std::shared_ptr<pipewire::PipeWireVideoSource>& node,
                                    std::optional<pipewire::VideoSourceFormat> format) {
    auto it = cameras_.find(deviceID);
    // A camera that left and came back under the same identifier has a new node, and a late report
    // of the old one must not touch it.
    if (it == cameras_.end() || it->second.node != node) return;
    it->second.streamingFormat = format;
    // An empty format means that streaming ended; the camera then keeps the format it has and just
    // the reading stops.
    if (format) applyFormat(it->second, *format);
    updateReading(it->second);
}

void QVSystemCameras::updateReading(Camera& camera) {
    const bool want = camera.streamingFormat.has_value();
    if (want == camera.reading) return;
    if (want) {
        if (auto started = camera.stream->startLocalReader(camera.reader); !started) {
            log_.error("system camera " + camera.device->localizedName() +
                       " cannot be read: " + started.error().description);
            // The reading flag stays false, so the next streaming report tries to start the reader
            // again.
            return;
        }
    } else {
        camera.stream->stopLocalReader(camera.reader);
    }
    camera.reading = want;
}

// The reader's choice becomes the camera's output format, as an application's would.
void QVSystemCameras::applyFormat(Camera& camera, const pipewire::VideoSourceFormat& format) {
    std::optional<int64_t> index;
    for (size_t i = 0; i < camera.formats.size(); ++i) {
        const auto& d = camera.formats[i].formatDescription;
        // Size alone decides the index; the rate travels separately as the frame duration, so 60
        // fps becomes 1/60.
        if (d && d->width() == format.width && d->height() == format.height) index = int64_t(i);
    }
    if (!index) return;
    camera::CMIOExtensionStreamProperties properties;
    properties.setActiveFormatIndex(index);
    properties.setFrameDuration(media::CMTime::make(1, format.rate));
    // The block holds its own reference to the stream, because the camera may leave the table
    // before the client queue gets to it.
    clientQueue_->async([stream = camera.stream, properties] {
        if (auto source = stream->source()) source->setStreamProperties(properties);
    });
}

// The camera's loopback device, as QVLoopbackAssignment chooses it.
void QVSystemCameras::attachLoopback(Camera& camera) {
    if (loopbacks_->devices().empty()) return;
    const std::string& name = camera.device->localizedName();
    const std::string& id = camera.device->deviceID();
    // The base camera passes false for remembering, so its claim leaves the label list unchanged.
    const auto chosen = loopbacks_->claim(id, name, id != QuorviProviderSource::kBaseDeviceID);
    if (!chosen) {
        log_.info("v4l2loopback: no free device labelled \"Quorvi <n>\" or \"" + name + "\" — " + name +
                  " has none");
        return;
    }
    auto opened = v4l2::LoopbackWriter::open(chosen->path, kLoopbackWidth, kLoopbackHeight);
    if (!opened) {
        log_.error("v4l2loopback: " + opened.error());
        // The claim has to be given back here: without a writer detachLoopback() returns early,
        // and the path would stay marked as in use.
        loopbacks_->release(chosen->path);
        return;
    }
    camera.loopback = std::shared_ptr<v4l2::LoopbackWriter>(std::move(opened.value()));
    // A second reader beside the PipeWire one, so either can start or stop without the other. It
    // has no end handler, as there is no reading flag to clear for it.
    camera.loopbackReader = std::make_shared<QVSystemCameraReader>(
        [writer = camera.loopback](std::shared_ptr<media::PixelBuffer> picture, uint64_t) {
            writer->push(std::move(picture));
        },
        nullptr);
    if (auto device = std::dynamic_pointer_cast<QuorviDeviceSource>(camera.device->source()))
        device->setKeepProducing(true);
    camera.stream->startLocalReader(camera.loopbackReader, false);
    log_.info("v4l2loopback: " + name + " → " + chosen->path.string() + " (\"" + chosen->card + "\", I420 " +
              std::to_string(kLoopbackWidth) + "x" + std::to_string(kLoopbackHeight) + ")");
}

void QVSystemCameras::detachLoopback(Camera& camera) {
    if (!camera.loopback) return;
    // Undoes attachLoopback(): first the reader, then the constant production, then the claim. The
    // path comes from the writer, so it is read before the writer is dropped.
    camera.stream->stopLocalReader(camera.loopbackReader);
    if (auto device = std::dynamic_pointer_cast<QuorviDeviceSource>(camera.device->source()))
        device->setKeepProducing(false);
    loopbacks_->release(camera.loopback->path());
    camera.loopback.reset();
}

} // namespace qv::ext
