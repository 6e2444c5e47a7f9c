/*
 * Produces one camera's pictures: live frames that a client feeds into the sink stream, repeats of
 * the last one during short gaps, and a placeholder otherwise. Public calls hop onto the state
 * queue, where the methods ending in Now change the state. A consume chain pulls buffers from the
 * sink one at a time and passes them to forwardLiveFrame(), while a timer drives
 * placeholderTick(). Both paths end in sendPicture(), and they share the last live picture and its
 * timestamps. shutDown() is final: neither stream can start again after it.
 */
#include "extension/QuorviDeviceSource.h"

#include "extension/QVStreamFormat.h"
#include "platform/media/FourCC.h"
#include "platform/media/HostClock.h"
#include "shared/QVPhoneIdentity.h"

#include <cstdarg>
#include <cstdio>

namespace qv::ext {

namespace {

// Fifteen ticks a second; the integer division gives 66,666,666 ns.
constexpr auto kPlaceholderInterval = std::chrono::nanoseconds(1'000'000'000LL / 15); // 0.0666… s
constexpr auto kConsumeRetry = std::chrono::milliseconds(20);

// The attribute lets the compiler check arguments against the pattern. The buffer holds 512 bytes,
// so longer text is cut after 511 characters.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char line[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(line, sizeof line, pattern, args);
    va_end(args);
    return line;
}

// Output index i describes table entry i. The streams, the converter and applySourceFormat() all
// speak in these indices, so the order must not change and no entry may be left out.
std::vector<camera::CMIOExtensionStreamFormat> makeStreamFormats(const QVFrameConverter& converter) {
    std::vector<camera::CMIOExtensionStreamFormat> out;
    const auto& table = streamFormatTable();
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& rates = table[i].frameRates;
        camera::CMIOExtensionStreamFormat format;
        format.formatDescription = converter.formatDescription(static_cast<int>(i));
        int32_t slowest = 30, fastest = 30;
        if (!rates.empty()) {
            slowest = *std::min_element(rates.begin(), rates.end());
            fastest = *std::max_element(rates.begin(), rates.end());
        }
        // Durations are the inverse of rates, so the slowest rate gives the longest one: 30, 50
        // and 60 fps give a maximum of 1/30 and a minimum of 1/60. A format without rates is
        // described as 30 fps.
        format.maxFrameDuration = media::CMTime::make(1, slowest);
        format.minFrameDuration = media::CMTime::make(1, fastest);
        for (int32_t rate : rates)
            format.validFrameDurations.push_back(media::CMTime::make(1, rate));
        out.push_back(std::move(format));
    }
    return out;
}

} // namespace

std::shared_ptr<QuorviDeviceSource> QuorviDeviceSource::create(Identity identity,
                                                               const QVSinkClientCheck& check) {
    // Built in two steps because the device and both streams are given a shared pointer to this
    // object, which does not exist inside the constructor.
    std::shared_ptr<QuorviDeviceSource> self(new QuorviDeviceSource(std::move(identity)));
    self->check_ = &check;
    self->device_ = camera::CMIOExtensionDevice::create(self->identity_.localizedName,
                                                        self->identity_.deviceID, std::nullopt, self);
    auto formats = makeStreamFormats(self->converter_);
    self->sourceStream_ = QuorviSourceStream::create(self->identity_.sourceStreamID, formats, self);
    self->sinkStream_ = QuorviSinkStream::create(self->identity_.sinkStreamID, formats, self, check);
    // The sink is added after the source has been accepted. A failure is logged and the object is
    // returned all the same.
    if (auto added = self->device_->addStream(self->sourceStream_->stream()); !added) {
        self->log_.error("addStream failed: " + added.error().description);
    } else if (auto sinkAdded = self->device_->addStream(self->sinkStream_->stream()); !sinkAdded) {
        self->log_.error("addStream failed: " + sinkAdded.error().description);
    }
    return self;
}

// The pacer is initialised from activeFrameDuration_, so that member has to be declared before it
// in the class, whatever the order of this list.
QuorviDeviceSource::QuorviDeviceSource(Identity identity)
    : identity_(std::move(identity)),
      converter_([](media::BitmapContext& context, std::string_view text) { drawPlaceholder(context, text); }),
      activeFrameDuration_(media::CMTime::make(1, defaultFrameRate(streamFormatTable().front()))),
      pacer_(QVFramePacer::withFrameDuration(activeFrameDuration_)),
      stateQueue_(
          dispatch::SerialQueue::create("com.lantrel.extension.state", dispatch::QoS::userInteractive)) {}

QuorviDeviceSource::~QuorviDeviceSource() {
    if (placeholderTimer_) placeholderTimer_->cancel();
}

// MARK: - Properties (client queue)

camera::CMIOExtensionPropertySet QuorviDeviceSource::availableProperties() {
    camera::CMIOExtensionPropertySet set{camera::CMIOExtensionPropertyDeviceTransportType,
                                         camera::CMIOExtensionPropertyDeviceModel, kReaderNamesProperty};
    // Announced just by a device that accepts the list; reads and writes of the property test the
    // same flag.
    if (identity_.acceptsPhoneList) set.insert(kPhoneListProperty);
    return set;
}

sys::Result<camera::CMIOExtensionDeviceProperties, camera::CMIOExtensionError>
QuorviDeviceSource::devicePropertiesForProperties(const camera::CMIOExtensionPropertySet& properties) {
    // Answers the requested properties and leaves the others unset. The transport type is a
    // four-character code, so the blank in "usb " belongs to it.
    camera::CMIOExtensionDeviceProperties out;
    if (properties.count(camera::CMIOExtensionPropertyDeviceTransportType))
        out.setTransportType(static_cast<int64_t>(media::FourCC::make("usb ")));
    if (properties.count(camera::CMIOExtensionPropertyDeviceModel)) out.setModel(kModel);
    if (identity_.acceptsPhoneList && properties.count(kPhoneListProperty))
        out.setPropertyState(kPhoneListProperty, camera::CMIOExtensionPropertyState(
                                                     camera::CMIOExtensionPropertyValue(phoneListValue_)));
    if (properties.count(kReaderNamesProperty))
        out.setPropertyState(kReaderNamesProperty, camera::CMIOExtensionPropertyState(
                                                       camera::CMIOExtensionPropertyValue(readerNamesValue_)));
    return out;
}

// Publishes the names as one text with a line per name. Control characters become blanks first, so
// "B\nC" is sent as "B C" and does not read as two names.
void QuorviDeviceSource::setReaderNames(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        std::string line = name;
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20) c = ' '; // one name, one line
        text += (text.empty() ? "" : "\n") + line;
    }
    // Clients are notified of real changes; setting the same names again ends here.
    if (text == readerNamesValue_) return;
    readerNamesValue_ = text;
    if (device_)
        device_->notifyPropertiesChanged(
            {{kReaderNamesProperty, camera::CMIOExtensionPropertyState(camera::CMIOExtensionPropertyValue(text))}});
}

sys::Result<void, camera::CMIOExtensionError>
QuorviDeviceSource::setDeviceProperties(const camera::CMIOExtensionDeviceProperties& p) {
    // A write that does not apply here (no phone list on this device, property absent, value not a
    // string) is ignored and still reported as a success.
    if (!identity_.acceptsPhoneList) return {};
    const auto* state = p.propertyState(kPhoneListProperty);
    if (!state) return {};
    const auto text = state->as<std::string>();
    if (!text) return {};
    // The text is cut to the limit before it is parsed, which bounds the work a long value can
    // cause. What is stored and handed to onPhoneList is the list encoded again from the parsed
    // entries, not the client's own text.
    const std::string kept = shared::QVPhoneIdentity::graphemePrefix(*text, kMaxPhoneListCharacters);
    phoneListValue_ = shared::QVPhoneIdentity::encodePhoneList(shared::QVPhoneIdentity::parsePhoneList(kept));
    if (onPhoneList) onPhoneList(phoneListValue_);
    return {};
}

// Where a phone list is accepted, the writer must pass the same check as a client that feeds the
// sink, and a missing client is refused. Other devices let every write through, since
// setDeviceProperties() ignores it there.
bool QuorviDeviceSource::authorizedToSetPropertiesForClient(const camera::CMIOExtensionClient::Ptr& client) {
    if (!identity_.acceptsPhoneList) return true;
    if (client && check_ && check_->sinkClientAllowed(*client)) return true;
    const auto id = client ? client->signingID() : std::nullopt;
    log_.error("phone list write refused for " + (id && !id->empty() ? *id : std::string("unknown")) + " (pid " +
               std::to_string(client ? client->pid() : 0) + ")");
    return false;
}

// MARK: - Stream operations (any thread → state queue)

void QuorviDeviceSource::startSource() {
    // The block holds a weak reference, so queued work does not keep the device alive and does
    // nothing once it is gone. The other stream operations work the same way.
    stateQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startSourceNow();
    });
}

void QuorviDeviceSource::stopSource() {
    stateQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stopSourceNow();
    });
}

void QuorviDeviceSource::applySourceFormat(int index, media::CMTime frameDuration) {
    stateQueue_->async([weak = weak_from_this(), index, frameDuration] {
        if (auto self = weak.lock()) self->applySourceFormatNow(index, frameDuration);
    });
}

void QuorviDeviceSource::startSink(camera::CMIOExtensionClient::Ptr client) {
    stateQueue_->async([weak = weak_from_this(), client = std::move(client)] {
        if (auto self = weak.lock()) self->startSinkNow(client);
    });
}

void QuorviDeviceSource::stopSink() {
    stateQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stopSinkNow();
    });
}

void QuorviDeviceSource::setKeepProducing(bool on) {
    stateQueue_->async([weak = weak_from_this(), on] {
        auto self = weak.lock();
        if (!self || self->keepProducing_ == on || self->shutDown_) return;
        // The timer is touched just when producing() changes. A loopback device that attaches
        // while the source already streams therefore leaves the running timer and the last live
        // picture alone.
        const bool was = self->producing();
        self->keepProducing_ = on;
        if (!was && self->producing()) self->startPlaceholderTimer();
        if (was && !self->producing()) self->stopPlaceholderTimer();
    });
}

void QuorviDeviceSource::shutDown() {
    // Runs synchronously, so on return the timer is stopped and the flag is set. The flag comes
    // first; the start methods and setKeepProducing() test it.
    stateQueue_->sync([this] {
        shutDown_ = true;
        stopSinkNow(); // completions and retries of the chain find it stopped
        stopPlaceholderTimer();
    });
}

bool QuorviDeviceSource::isSourceStreaming() const {
    return stateQueue_->syncResult([this] { return sourceStreaming_; });
}

QuorviDeviceSource::Counters QuorviDeviceSource::counters() const {
    // All values are read in one block on the state queue, so they belong to the same moment.
    return stateQueue_->syncResult([this] {
        return Counters{sourceStreaming_,
                        sinkStreaming_,
                        sequence_,
                        pacedDrops_,
                        convertFailures_,
                        activeSourceFormatIndex_,
                        activeFrameDuration_,
                        converter_.placeholderDrawCount()};
    });
}

// MARK: - State queue

void QuorviDeviceSource::startSourceNow() {
    if (sourceStreaming_ || shutDown_) return;
    sourceStreaming_ = true;
    // Numbering starts over with each source start, which also makes logForwarded() report the
    // first live frame again if it is the first picture sent.
    sequence_ = 0;
    // When a loopback device already keeps the timer running, it is left alone, so that device
    // sees no break in its pictures.
    if (!keepProducing_ || !placeholderTimer_) startPlaceholderTimer();
    log_.info("source stream started");
}

void QuorviDeviceSource::stopSourceNow() {
    if (!sourceStreaming_) return;
    sourceStreaming_ = false;
    // A loopback device still needs pictures after the last application has left, so the timer
    // goes on for it.
    if (!keepProducing_) stopPlaceholderTimer();
    log_.info("source stream stopped");
    if (onSourceStopped) onSourceStopped();
}

void QuorviDeviceSource::startPlaceholderTimer() {
    // Cancels the earlier timer, so that two never tick side by side. With no initial delay the
    // first tick comes at once, and a new reader need not wait 67 ms for a picture.
    if (placeholderTimer_) placeholderTimer_->cancel();
    dispatch::TimerSource::Options options;
    options.interval = kPlaceholderInterval;
    options.initialDelay = dispatch::Duration(0);
    options.strict = true;
    placeholderTimer_ = dispatch::TimerSource::create(stateQueue_, options, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->placeholderTick();
    });
    placeholderTimer_->start();
}

void QuorviDeviceSource::stopPlaceholderTimer() {
    lastLivePixels_.reset(); // nothing goes out any more
    if (!placeholderTimer_) return;
    placeholderTimer_->cancel();
    placeholderTimer_.reset();
}

void QuorviDeviceSource::placeholderTick() {
    if (!producing()) return;
    const uint64_t now = media::HostClock::nowNanos();
    if (now - lastLiveFrameNanos_ < kLiveHoldNanos) {
        // Live frames hold the placeholder off for a second; when they pause for longer than a
        // tick (a phone gone quiet, a dropped link) the last one goes out again in their place.
        // A tenth of a tick of slack keeps a timer's jitter from repeating between live frames
        // that come on time.
        const uint64_t tick = uint64_t(kPlaceholderInterval.count());
        // The tick is 66,666,666 ns, less a tenth 60,000,000, so a repeat needs 60 ms without a
        // picture sent. Live frames at 30 fps come about 33 ms apart and are not interleaved with
        // repeats.
        if (lastLivePixels_ && now - lastSentNanos_ >= tick - tick / 10) {
            // A socket reader that came meanwhile is lent only the camera's own memory.
            if (lastLiveIsProducers_ && sourceStream_->stream()->hasSocketReaders() && !ownLastLivePicture())
                return;
            // The invalid time makes makeSampleBuffer() stamp the repeat with the current time;
            // the old frame's timestamp would stand still.
            sendPicture(lastLivePixels_, media::CMTime::invalid(), now, lastLiveIsProducers_);
            ++lastLiveRepeats_;
        }
        return;
    }
    // The hold has run out. Dropping the picture here also makes the log line appear once for each
    // pause and not on every tick.
    if (lastLivePixels_) {
        log_.info(format("live frames stopped: last frame repeated %llu times, then the placeholder",
                         static_cast<unsigned long long>(lastLiveRepeats_)));
        lastLivePixels_.reset();
        lastLiveRepeats_ = 0;
    }
    auto frame = converter_.placeholderFrame(activeSourceFormatIndex_, identity_.waitingText);
    // Without a placeholder this tick sends nothing, and the next one tries again.
    if (!frame) return;
    sendPicture(*frame, media::CMTime::invalid(), now);
}

void QuorviDeviceSource::sendPicture(const std::shared_ptr<media::PixelBuffer>& pixels,
                                     media::CMTime presentationTime, uint64_t now, bool producersMemory) {
    // A picture that cannot be wrapped in a sample is dropped before sequence_ moves. Since
    // nothing is returned, forwardLiveFrame() compares sequence_ before and after to learn whether
    // it went out.
    auto sample = makeSampleBuffer(pixels, activeSourceFormatIndex_, presentationTime);
    if (!sample) return;
    const auto& stream = sourceStream_->stream();
    // A picture in the producer's memory goes to the readers inside this process; one in the
    // camera's own memory goes to socket readers as well.
    if (producersMemory)
        stream->sendSampleBufferToLocalReaders(sample, camera::CMIOExtensionStreamDiscontinuityFlagNone, now);
    else
        stream->sendSampleBuffer(sample, camera::CMIOExtensionStreamDiscontinuityFlagNone, now);
    // placeholderTick() measures its gap from here, so repeats and placeholders push the next
    // repeat back just as live frames do.
    lastSentNanos_ = now;
    ++sequence_;
}

bool QuorviDeviceSource::passesUnconverted(const media::PixelBuffer& image) const {
    const QVStreamFormat& f = streamFormatTable()[static_cast<size_t>(activeSourceFormatIndex_)];
    // Pixel format and size must both equal the active format; a 1280x720 picture is converted
    // while 1920x1080 is active, even if its pixel format fits.
    return image.pixelFormat() == media::kPixelFormat420v && image.width() == f.width && image.height() == f.height;
}

// Replaces the kept picture with a copy in the camera's own memory if it still lies in the
// producer's. True also when there is nothing to copy. After a failed copy the picture is dropped
// and repeats pause until the next live frame is kept.
bool QuorviDeviceSource::ownLastLivePicture() {
    if (!lastLivePixels_ || !lastLiveIsProducers_) return true;
    lastLiveIsProducers_ = false;
    auto copied = converter_.convert(*lastLivePixels_, activeSourceFormatIndex_);
    if (!copied) {
        ++convertFailures_;
        lastLivePixels_.reset();
        return false;
    }
    lastLivePixels_ = std::move(*copied);
    return true;
}

void QuorviDeviceSource::applySourceFormatNow(int index, media::CMTime frameDuration) {
    const int old = activeSourceFormatIndex_;
    const int i = clampFormatIndex(index); // the source stream passes only valid indices
    activeSourceFormatIndex_ = i;
    activeFrameDuration_ = frameDuration;
    // The pacer follows the new duration at once, also when the size stays the same and just the
    // rate changes.
    pacer_.retime(frameDuration);
    if (i != old) {
        lastLivePixels_.reset(); // of the old size
        // Buffers of the sizes no longer in use are given up; those of the new index stay for the
        // next conversion.
        converter_.flushPoolsExcept(i);
    }
    const QVStreamFormat& f = streamFormatTable()[static_cast<size_t>(i)];
    const double seconds = frameDuration.seconds();
    log_.info(format("source format → [%d] %dx%d @ %.2f fps", i, f.width, f.height,
                     seconds > 0 ? 1.0 / seconds : 0.0));
    // The restarted timer ticks at once, so with no live frames coming a placeholder in the new
    // size goes out without delay.
    if (producing()) startPlaceholderTimer();
}

void QuorviDeviceSource::startSinkNow(camera::CMIOExtensionClient::Ptr client) {
    // While one client feeds the sink, a second start changes nothing and the first client stays.
    if (sinkStreaming_ || shutDown_) return;
    sinkStreaming_ = true;
    sinkClient_ = std::move(client);
    // Each start opens a new chain number. If the sink stops and starts again while a request of
    // chain 1 is open, its follow-up compares 1 with 2 and ends, so two chains do not pull buffers
    // side by side.
    ++sinkChain_;
    const auto& id = sinkClient_ ? sinkClient_->signingID() : std::nullopt;
    log_.info("sink stream started by " + (id && !id->empty() ? *id : std::string("?")));
    requestNextSinkBuffer(sinkChain_);
}

void QuorviDeviceSource::stopSinkNow() {
    if (!sinkStreaming_) return;
    sinkStreaming_ = false;
    sinkClient_.reset();
    // Done at the stop and not at the next tick, because the kept picture may still lie in the
    // producer's memory.
    ownLastLivePicture(); // the producer may free its memory now; the repeats go on from a copy
    log_.info("sink stream stopped");
}

void QuorviDeviceSource::requestNextSinkBuffer(uint64_t chain) {
    if (chain != sinkChain_ || !sinkStreaming_ || !sinkClient_) return;
    // One request per chain is open at a time; the next follows when the answer has been handled,
    // so buffers do not pile up on the state queue.
    sinkStream_->stream()->consumeSampleBufferFromClient(
        sinkClient_,
        [weak = weak_from_this(), chain](media::SampleBuffer::Ptr buffer, uint64_t sequenceNumber,
                                         camera::CMIOExtensionStreamDiscontinuityFlags, bool,
                                         std::optional<camera::CMIOExtensionError> error) {
            auto self = weak.lock();
            if (!self) return;
            // The answer is moved to the state queue before any state is touched. The lambda is
            // mutable so that the buffer can be moved on, leaving no extra reference to the
            // producer's memory behind in the block.
            self->stateQueue_->async([weak, chain, buffer = std::move(buffer), sequenceNumber,
                                      error = std::move(error)]() mutable {
                if (auto me = weak.lock())
                    me->handleConsumedBuffer(chain, std::move(buffer), sequenceNumber, error);
            });
        });
}

void QuorviDeviceSource::handleConsumedBuffer(uint64_t chain, media::SampleBuffer::Ptr buffer,
                                              uint64_t sequenceNumber,
                                              std::optional<camera::CMIOExtensionError> error) {
    if (buffer) {
        forwardLiveFrame(buffer);
        // The producer's memory goes back before it hears of the output, unless the picture
        // went out in it (then it goes back once the readers and the repeats let go of it).
        buffer.reset();
        // The producer hears of the output after the picture was forwarded, paced out or dropped;
        // the notice says that the buffer was dealt with, not that readers got it.
        sinkStream_->stream()->notifyScheduledOutputChanged({sequenceNumber, media::HostClock::nowNanos()});
        requestNextSinkBuffer(chain);
        return;
    }
    if (error) log_.error("consumeSampleBuffer error: " + error->description);
    // An error and an empty answer are treated alike: ask again after 20 ms, so an idle sink costs
    // at most about 50 requests a second. A chain that has ended is not asked again.
    if (chain != sinkChain_ || !sinkStreaming_) return;
    stateQueue_->asyncAfter(kConsumeRetry, [weak = weak_from_this(), chain] {
        if (auto self = weak.lock()) self->requestNextSinkBuffer(chain);
    });
}

void QuorviDeviceSource::forwardLiveFrame(const media::SampleBuffer::Ptr& buffer) {
    const uint64_t now = media::HostClock::nowNanos();
    // Set before any test, so a frame that is paced out or that nobody reads still counts as a
    // sign of life. A source that starts while the phone is sending therefore waits for its next
    // picture and does not flash the placeholder.
    lastLiveFrameNanos_ = now;
    if (!producing()) return;
    // Pacing comes before the conversion, so frames beyond the active rate cost no copying or
    // scaling.
    if (!pacer_.shouldEmit(now)) {
        ++pacedDrops_;
        return;
    }
    const int index = activeSourceFormatIndex_;
    const QVStreamFormat& f = streamFormatTable()[static_cast<size_t>(index)];
    const auto& image = buffer->imageBuffer();
    if (!image) return;
    // Both conditions are needed: the picture must fit the active format as it is, and no socket
    // reader may be present, since those are lent just the camera's own memory.
    if (passesUnconverted(*image) && !sourceStream_->stream()->hasSocketReaders()) {
        // Read only in this process: the readers (the system outputs, each copying into its
        // own device's memory) take the producer's picture as it is, saving a copy per picture.
        QVFrameConverter::applyColorAttachments(*image);
        const uint64_t before = sequence_;
        sendPicture(image, buffer->presentationTimeStamp(), now, true);
        // Not sent, so it is not kept either; the previous picture stays the one to repeat.
        if (sequence_ == before) return;
        lastLivePixels_ = image;
        // Marks the picture as borrowed. ownLastLivePicture() copies it when the sink stops or
        // when a socket reader turns up before a repeat.
        lastLiveIsProducers_ = true;
        lastLiveRepeats_ = 0;
        logForwarded(*image, index);
        return;
    }
    auto converted = converter_.convert(*image, index);
    if (!converted) {
        const uint64_t before = convertFailures_++;
        // Logs the first failure and then failures 60, 120 and so on, so a producer whose pictures
        // all fail does not flood the log.
        if (before == 0 || convertFailures_ % 60 == 0)
            log_.error(format("forwardLiveFrame: copy/scale %dx%d → %dx%d failed (%s) ×%llu", image->width(),
                              image->height(), f.width, f.height, converted.error().description().c_str(),
                              static_cast<unsigned long long>(convertFailures_)));
        return;
    }
    const uint64_t before = sequence_;
    sendPicture(*converted, buffer->presentationTimeStamp(), now);
    if (sequence_ == before) return;
    // The kept picture is the converted one, so a repeat needs no second conversion and may go to
    // every reader.
    lastLivePixels_ = std::move(*converted);
    lastLiveIsProducers_ = false;
    lastLiveRepeats_ = 0;
    logForwarded(*image, index);
}

void QuorviDeviceSource::logForwarded(const media::PixelBuffer& image, int index) {
    // sequence_ counts repeats and placeholders too, so a line appears when a live frame happens
    // to be number 1, 300, 600 and so on. At a steady 30 fps that is one line in ten seconds.
    if (sequence_ != 1 && sequence_ % 300 != 0) return;
    const QVStreamFormat& f = streamFormatTable()[static_cast<size_t>(index)];
    const double seconds = activeFrameDuration_.seconds();
    log_.info(format("forwarded live frame #%llu (%dx%d → format[%d] %dx%d @ %.2f fps, paced=%llu "
                     "convertFail=%llu)",
                     static_cast<unsigned long long>(sequence_), image.width(), image.height(), index, f.width,
                     f.height, seconds > 0 ? 1.0 / seconds : 0.0, static_cast<unsigned long long>(pacedDrops_),
                     static_cast<unsigned long long>(convertFailures_)));
}

media::SampleBuffer::Ptr
QuorviDeviceSource::makeSampleBuffer(const std::shared_ptr<media::PixelBuffer>& pixels, int index,
                                     media::CMTime presentationTime) {
    const auto& description = converter_.formatDescription(clampFormatIndex(index));
    // A mismatch is logged but does not end the call; the creation below decides whether a sample
    // comes out.
    if (!description->matchesImageBuffer(*pixels))
        log_.error(format("makeSampleBuffer: format desc does not match image buffer (%dx%d fmt=%u)",
                          pixels->width(), pixels->height(), pixels->pixelFormat()));
    // Duration, presentation time and decode time. Repeats and placeholders pass an invalid
    // presentation time and get the current host time; the decode time is left invalid for all
    // pictures.
    media::SampleTimingInfo timing{activeFrameDuration_,
                                   presentationTime.isValid() ? presentationTime : media::HostClock::now(),
                                   media::CMTime::invalid()};
    auto made = media::SampleBuffer::createReadyWithImageBuffer(pixels, description, timing);
    if (!made) {
        log_.error(format("makeSampleBuffer failed status=%d (%dx%d fmt=%u)", made.error(), pixels->width(),
                          pixels->height(), pixels->pixelFormat()));
        return nullptr;
    }
    return std::move(made).value();
}

// MARK: - Placeholder picture

void QuorviDeviceSource::drawPlaceholder(media::BitmapContext& context, std::string_view text) {
    // All measures follow from the context's size, so the picture looks alike in every format: the
    // font is 60 units high at 1080, 40 at 720 and 120 at 2160.
    const double width = context.width(), height = context.height();
    context.setFillColor(0.11, 0.11, 0.13, 1.0);
    context.fillRect(0, 0, width, height);

    context.selectBoldSansFont(height / 18.0);
    context.setFillColor(0.85, 0.85, 0.85, 1.0);
    // Typographic bounds of the line: its advance, and ascent plus descent. The baseline sits
    // (height - lineHeight) / 2 above the bottom edge, as text is laid out upwards from it.
    const auto font = context.fontMetrics();
    const double lineWidth = context.textAdvance(text);
    const double lineHeight = font.ascent + font.descent;
    const double x = (width - lineWidth) * 0.5;
    const double baselineFromBottom = (height - lineHeight) * 0.5;
    // showText() is given the baseline from the top edge. With a height of 1080 and a line height
    // of 70 it lies (1080 - 70) / 2 = 505 above the bottom, which is 575 from the top.
    context.showText(x, height - baselineFromBottom, text);
}

} // namespace qv::ext
