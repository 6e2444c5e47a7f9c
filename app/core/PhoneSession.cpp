/*
 * Runs one phone's pipeline: payloads from the tunnel client enter the decoder, and decoded
 * pictures are counted, then pushed to the sink writer, the preview and onFrame. Control flows the
 * other way, as preview actions and the decoder's keyframe requests become tunnel commands.
 * create() wires the parts before start() opens the tunnel. stop() is final: start(),
 * disconnectByUser() and connectAgain() return at once after it.
 */
#include "app/core/PhoneSession.h"

#include "app/core/CommandParameters.h"
#include "app/ui/model/PhoneStatus.h"
#include "shared/QVPhoneIdentity.h"

#include <cmath>

namespace qv::core {

namespace {
const std::string kPreviewTitlePrefix = "Quorvi Preview — ";
}

// Depends on the serial alone, so a phone keeps its camera identifier when it is renamed or
// attached again under another device ID.
std::string PhoneSession::sinkDeviceUID(const std::string& serial) {
    return shared::QVPhoneIdentity::stableIdentifier(shared::QVPhoneIdentity::deviceKey(serial)).text();
}

// Wiring waits until a shared_ptr owns the session, because weak_from_this() in the constructor
// would be empty and no callback would find its session.
std::shared_ptr<PhoneSession> PhoneSession::create(uint32_t deviceID, std::string serial,
                                                   std::string provisionalName, int order) {
    auto session = std::shared_ptr<PhoneSession>(
        new PhoneSession(deviceID, std::move(serial), std::move(provisionalName), order));
    session->wire();
    return session;
}

// Members initialise in declaration order, which the list relies on: device_ and name_ must exist
// before sink_ uses them, and preview_ before previewFeed_.
PhoneSession::PhoneSession(uint32_t deviceID, std::string serial, std::string name, int order)
    : device_{deviceID, std::move(serial)}, name_(shared::QVPhoneIdentity::sanitizedName(name)),
      mux_(link::USBMuxClient::create(deviceID)), decoder_(video::VideoDecoder::create()),
      sink_(feed::CameraSinkWriter::create(sinkDeviceUID(device_.serial), name_)),
      fps_(std::make_unique<video::FPSCounter>()), preview_(ui::PreviewWindowController::create()),
      previewFeed_(preview_->sharedPictureFeed()), order_(order) {}

PhoneSession::~PhoneSession() { stop(); }

// The session owns these parts, so their callbacks hold it weakly; a strong capture would form a
// cycle and keep the destructor from running.
void PhoneSession::wire() {
    std::weak_ptr<PhoneSession> weak = weak_from_this();
    mux_->setDelegate(weak);
    decoder_->setDelegate(weak);
    mux_->setOnTunnelClosed([weak] {
        if (auto self = weak.lock()) self->decoder_->reset();
    });
    decoder_->onKeyframeNeeded = [weak] {
        if (auto self = weak.lock()) self->mux_->sendCommand("requestKeyframe");
    };
    preview_->setTitle(kPreviewTitlePrefix + name_);
    preview_->onDigitalCrop = [weak](const ui::DigitalCrop& crop) {
        if (auto self = weak.lock()) self->sendCommand(ui::CameraCommand::setDigitalCrop(crop));
    };
    preview_->onCommand = [weak](const ui::CameraCommand& command) {
        auto self = weak.lock();
        if (!self) return;
        bool ok = self->sendCommand(command);
        self->log_.standard("QuorviMac: [" + self->name_ + "] preview cmd=" + command.name +
                            " ok=" + (ok ? "true" : "false"));
    };
}

// Also false when a parameter has a kind that commandParameters() refuses; the tunnel client is
// then not called.
bool PhoneSession::sendCommand(const ui::CameraCommand& command) {
    auto params = commandParameters(command.parameters);
    if (!params) return false;
    return mux_->sendCommand(command.name, *params);
}

void PhoneSession::rename(const std::string& name) {
    name_ = shared::QVPhoneIdentity::sanitizedName(name);
    preview_->setTitle(kPreviewTitlePrefix + name_);
}

int PhoneSession::roundedFPS() const { return int(std::lround(fps_->fps())); }

// The connection flag outranks the user's choice: after disconnectByUser() the line still reads as
// connected until the tunnel reports its drop. A width of zero means there is no picture size to
// show yet.
std::string PhoneSession::statusLine() const {
    if (!isConnected_ && disconnectedByUser_) return "⏸ " + name_ + " — disconnected";
    if (!isConnected_) return "⏳ " + name_ + " — open Quorvi on the iPhone";
    if (decoder_->width() > 0)
        return "📱 " + name_ + " — " + std::to_string(decoder_->width()) + "×" + std::to_string(decoder_->height()) +
               " @ " + std::to_string(roundedFPS()) + "fps";
    return "📱 " + name_ + " — connected";
}

void PhoneSession::start() {
    if (stopped_) return;
    mux_->start();
}

void PhoneSession::disconnectByUser() {
    if (stopped_) return;
    disconnectedByUser_ = true;
    std::weak_ptr<link::USBMuxClient> weakClient = mux_;
    // The close runs on the client's own queue, and the weak pointer keeps a waiting block from
    // prolonging the client's life. The change reported below may precede the actual drop, which
    // muxClientDidDisconnect() reports again.
    mux_->queue()->async([weakClient] {
        if (auto client = weakClient.lock()) client->disconnect();
    });
    notifyChange();
}

void PhoneSession::connectAgain() {
    // Acts only after a disconnect by the user, so a repeated call does not start the client
    // again.
    if (stopped_ || !disconnectedByUser_) return;
    disconnectedByUser_ = false;
    log_.standard("QuorviMac: [" + name_ + "] connecting again");
    mux_->start();
    notifyChange();
}

void PhoneSession::stop() {
    if (stopped_) return;
    stopped_ = true;
    // The order follows the pipeline: the tunnel ends first so that no new payload reaches the
    // decoder, then the decoder drains so that no late picture reaches the sink writer, which
    // stops last.
    mux_->stop();
    // Wait for the stop to be applied, so that no tunnel, read loop or retry outlives the session.
    mux_->queue()->sync([] {});
    decoder_->reset();
    // And for the decoder's queue to run dry: a configuration or picture it took before the
    // reset holds the decoder while it runs, and nothing of it may run once stop() returned
    // (onFrame included), nor outlive the process's shutdown.
    decoder_->queue()->sync([] {});
    auto sink = sink_;
    sink->queue()->sync([sink] { sink->stop(); });
}

void PhoneSession::notifyChange() {
    if (onChange) onChange(*this);
}

void PhoneSession::muxClientDidConnect(link::USBMuxClient&) {
    isConnected_ = true;
    // Emptying the counter keeps the pause between two connections out of the frame rate.
    fps_->reset();
    preview_->setConnected(true);
    mux_->sendCommand("getStatus");
    log_.standard("QuorviMac: [" + name_ + "] iPhone stream connected");
    notifyChange();
}

void PhoneSession::muxClientDidDisconnect(link::USBMuxClient&) {
    // Cleared before the observers run, so that statusLine() and isConnected() already give the
    // new state when they ask.
    isConnected_ = false;
    sink_->linkDropped();
    fps_->reset();
    preview_->setConnected(false);
    preview_->setDigitalZoomAvailable(false);
    aeafLocked_ = false;
    log_.standard("QuorviMac: [" + name_ + "] iPhone stream disconnected");
    if (onDisconnected) onDisconnected(*this);
    notifyChange();
}

void PhoneSession::muxClientDidReceiveParameterSets(link::USBMuxClient&, std::vector<uint8_t> payload,
                                                    bool isHEVC) {
    decoder_->handleConfig(std::move(payload), isHEVC);
}

void PhoneSession::muxClientDidReceiveNALUnit(link::USBMuxClient&, std::vector<uint8_t> payload,
                                              uint32_t timestampMs, bool isHEVC) {
    decoder_->decode(std::move(payload), timestampMs, isHEVC);
}

void PhoneSession::muxClientDidReceiveStatus(link::USBMuxClient&, std::vector<uint8_t> payload) {
    // The view borrows the payload's bytes and is valid only during this call.
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    preview_->applyStatus(text);
    if (auto status = ui::PhoneStatus::parseObject(text)) {
        // A status without the lock flag leaves the last known value, whereas one without a crop
        // turns digital zoom off. Text that does not parse as an object changes neither, yet
        // observers are still notified.
        if (auto locked = ui::PhoneStatus::flag(*status, "aeafLocked")) aeafLocked_ = *locked;
        if (auto crop = ui::PhoneStatus::readPhoneCropObject(*status)) {
            if (!preview_->digitalZoomAvailable()) preview_->setDigitalZoomAvailable(true);
            preview_->applyPhoneCrop(*crop);
        } else {
            preview_->setDigitalZoomAvailable(false);
        }
    }
    notifyChange();
}

void PhoneSession::didDecodeFrame(std::shared_ptr<media::PixelBuffer> frame, uint32_t timestampMs) {
    // Counted first, so that an onFrame observer reading the rate finds this picture included.
    fps_->tick();
    // The virtual camera first: the preview's conversion must not delay its picture.
    sink_->push(frame, timestampMs);
    previewFeed_->displayFrame(frame);
    if (onFrame) onFrame(*this, frame, timestampMs);
}

void PhoneSession::didChangeSize() { notifyChange(); }

int64_t PhoneSession::droppedFrames() const {
    return decoder_->decodeErrorCount() + decoder_->noSessionDrops() + decoder_->backpressureDrops();
}

void PhoneSession::refreshPreviewStatistics() {
    // Skipped while disconnected, when the counter has been reset and its figure would describe no
    // stream.
    if (isConnected_) preview_->setStreamStatistics(roundedFPS(), droppedFrames());
}

} // namespace qv::core
