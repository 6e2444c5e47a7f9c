#pragma once

#include "extension/QVFrameConverter.h"
#include "extension/QVFramePacer.h"
#include "extension/QVSinkClientCheck.h"
#include "extension/QuorviSinkStream.h"
#include "extension/QuorviSourceStream.h"
#include "platform/camera/CMIOExtensionDevice.h"
#include "platform/camera/CMIOExtensionDeviceSource.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/log/Logger.h"
#include "platform/media/CMTime.h"
#include "platform/media/SampleBuffer.h"
#include "platform/sys/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::ext {

// One published camera: the platform device with its source stream ("Quorvi Video") and
// sink stream ("Quorvi Sink"). Frames the application enqueues into the sink are pulled one
// by one, paced to the output frame duration, converted into the active format and sent to
// every reader; while the source runs and no live frame came for a second, a placeholder
// picture (a dark frame with the waiting text) goes out 15 times a second instead. Within that
// second, a pause in the live frames is filled with the last one at the placeholder's pace, so
// that readers never see the output stop. A live picture already of the active format's size
// and pixel format, while the camera is read only by readers in this process (its system
// outputs), goes out as the producer sent it, in the producer's memory, without a copy: the
// producer gets that memory back once the readers let go of it and a newer picture took its
// place, or at once when its feed stops (the picture kept for repeats is copied then). Socket
// readers are lent only the camera's own buffers, so while one reads every picture is copied.
// The device also carries the phone-list property ("4cc_qvdl_glob_0000") and, read-only, the
// names of the programs reading its system outputs ("4cc_qvrn_glob_0000": one name a line,
// empty while none reads), which listeners are told of when they change.
//
// Threads: the property operations run on the provider's client queue and touch only the
// phone list; the stream operations (startSource ... stopSink) only schedule work on
// `stateQueue` ("com.lantrel.extension.state"), which owns every streaming field, the pacer
// and the converter. isSourceStreaming() waits for the state queue; nothing on the state
// queue ever waits for another queue.
class QuorviDeviceSource final : public camera::CMIOExtensionDeviceSource,
                                 public std::enable_shared_from_this<QuorviDeviceSource> {
public:
    static inline const std::string kModel = "Quorvi iPhone Camera";
    static inline const camera::CMIOExtensionProperty kPhoneListProperty = "4cc_qvdl_glob_0000";
    static inline const camera::CMIOExtensionProperty kReaderNamesProperty = "4cc_qvrn_glob_0000";
    static constexpr size_t kMaxPhoneListCharacters = 4096;
    static constexpr uint64_t kLiveHoldNanos = 1'000'000'000;

    struct Identity {
        std::string localizedName;
        std::string deviceID;
        std::string sourceStreamID;
        std::string sinkStreamID;
        std::string waitingText;
        bool acceptsPhoneList = true;
    };

    // The device, its two streams added to it (a failure is logged: "addStream failed: ...").
    static std::shared_ptr<QuorviDeviceSource>
    create(Identity identity, const QVSinkClientCheck& check = QVSinkClientCheck::standard());
    ~QuorviDeviceSource() override;

    const std::shared_ptr<camera::CMIOExtensionDevice>& device() const { return device_; }
    const std::shared_ptr<QuorviSourceStream>& sourceStream() const { return sourceStream_; }
    const std::shared_ptr<QuorviSinkStream>& sinkStream() const { return sinkStream_; }
    const std::shared_ptr<dispatch::SerialQueue>& stateQueue() const { return stateQueue_; }
    const std::string& waitingText() const { return identity_.waitingText; }
    bool acceptsPhoneList() const { return identity_.acceptsPhoneList; }

    // Set once by the owner before the device is published. onPhoneList gets the canonical
    // list text after each accepted write (client queue); onSourceStopped runs on the state
    // queue after the source stream stopped.
    std::function<void(const std::string&)> onPhoneList;
    std::function<void()> onSourceStopped;

    // Device-source protocol (client queue).
    camera::CMIOExtensionPropertySet availableProperties() override;
    sys::Result<camera::CMIOExtensionDeviceProperties, camera::CMIOExtensionError>
    devicePropertiesForProperties(const camera::CMIOExtensionPropertySet& properties) override;
    // Takes a text phone list: its first 4096 user-perceived characters, parsed and stored in
    // canonical form, then onPhoneList. Anything else is ignored. Never fails.
    sys::Result<void, camera::CMIOExtensionError>
    setDeviceProperties(const camera::CMIOExtensionDeviceProperties& p) override;
    // Writing the phone list decides which cameras exist: only a client the sink client
    // check allows (the application) may write it. Logs a refusal.
    bool authorizedToSetPropertiesForClient(const camera::CMIOExtensionClient::Ptr& client) override;
    // Client queue.
    std::string phoneListValue() const { return phoneListValue_; }
    // Client queue: the programs reading the camera's system outputs now, in the order they
    // came; listeners of the reader-names property are told when the list changed.
    void setReaderNames(const std::vector<std::string>& names);
    std::string readerNamesValue() const { return readerNamesValue_; }

    // From the streams (any thread): each schedules itself on the state queue.
    void startSource();
    void stopSource();
    void applySourceFormat(int index, media::CMTime frameDuration);
    void startSink(camera::CMIOExtensionClient::Ptr client);
    void stopSink();

    // Any thread → state queue. While set, the source sends pictures (live and placeholder)
    // as if it were read, for a system device that must be written all the time
    // (v4l2loopback). It does not count as a reader: isSourceStreaming and onSourceStopped
    // concern the stream's readers only, so a camera is still withdrawn when its phone goes.
    void setKeepProducing(bool on);

    // Any thread but the state queue; waits for it. Ends the source's work for good: the
    // placeholder timer is cancelled, the sink's consume chain ends and nothing starts them
    // again, so once it returns no picture is made or sent on the state queue. For the end of
    // the process, before what the pictures use is torn down.
    void shutDown();

    // Waits for the state queue: whether the source stream runs.
    bool isSourceStreaming() const;

    struct Counters {
        bool sourceStreaming = false;
        bool sinkStreaming = false;
        uint64_t sequence = 0;
        uint64_t pacedDrops = 0;
        uint64_t convertFailures = 0;
        int activeSourceFormatIndex = 0;
        media::CMTime activeFrameDuration;
        int placeholderDrawCount = 0;
    };
    // Waits for the state queue: the streaming state and counters.
    Counters counters() const;

    // The placeholder picture: a (0.11, 0.11, 0.13) background and `text` in grey 0.85,
    // bold sans at height / 18, centred on one line.
    static void drawPlaceholder(media::BitmapContext& context, std::string_view text);

private:
    explicit QuorviDeviceSource(Identity identity);

    // State queue.
    void startSourceNow();
    void stopSourceNow();
    void applySourceFormatNow(int index, media::CMTime frameDuration);
    void startSinkNow(camera::CMIOExtensionClient::Ptr client);
    void stopSinkNow();
    void startPlaceholderTimer();
    void stopPlaceholderTimer();
    bool producing() const { return !shutDown_ && (sourceStreaming_ || keepProducing_); }
    void placeholderTick();
    // `producersMemory`: the pixels are the producer's own buffer, for readers in this process only.
    void sendPicture(const std::shared_ptr<media::PixelBuffer>& pixels, media::CMTime presentationTime,
                     uint64_t now, bool producersMemory = false);
    // Whether a live picture can go out as it came: the active format's size and pixel format.
    bool passesUnconverted(const media::PixelBuffer& image) const;
    // The kept live picture copied into the camera's own memory, when it is the producer's;
    // false (and nothing kept) when the copy cannot be made.
    bool ownLastLivePicture();
    void requestNextSinkBuffer(uint64_t chain);
    void handleConsumedBuffer(uint64_t chain, media::SampleBuffer::Ptr buffer, uint64_t sequenceNumber,
                              std::optional<camera::CMIOExtensionError> error);
    void forwardLiveFrame(const media::SampleBuffer::Ptr& buffer);
    // The "forwarded live frame" line, for the first picture the source sent and every 300th.
    void logForwarded(const media::PixelBuffer& image, int index);
    media::SampleBuffer::Ptr makeSampleBuffer(const std::shared_ptr<media::PixelBuffer>& pixels, int index,
                                              media::CMTime presentationTime);

    const Identity identity_;
    const QVSinkClientCheck* check_ = nullptr;
    std::shared_ptr<camera::CMIOExtensionDevice> device_;
    std::shared_ptr<QuorviSourceStream> sourceStream_;
    std::shared_ptr<QuorviSinkStream> sinkStream_;

    // State queue only.
    QVFrameConverter converter_;
    int activeSourceFormatIndex_ = 0;
    media::CMTime activeFrameDuration_;
    QVFramePacer pacer_;
    uint64_t pacedDrops_ = 0;
    uint64_t convertFailures_ = 0;
    const std::shared_ptr<dispatch::SerialQueue> stateQueue_;
    bool sourceStreaming_ = false;
    bool keepProducing_ = false;
    bool sinkStreaming_ = false;
    bool shutDown_ = false;
    camera::CMIOExtensionClient::Ptr sinkClient_;
    // Each sink start begins a new chain of consume requests; completions and retries of an
    // older chain end there, so a stop and restart never leaves two chains running.
    uint64_t sinkChain_ = 0;
    std::shared_ptr<dispatch::TimerSource> placeholderTimer_;
    uint64_t lastLiveFrameNanos_ = 0;
    uint64_t lastSentNanos_ = 0;                            // of any picture
    std::shared_ptr<media::PixelBuffer> lastLivePixels_;   // as last sent; kept for the live second
    bool lastLiveIsProducers_ = false;                      // lastLivePixels_ is the producer's memory
    uint64_t lastLiveRepeats_ = 0;
    uint64_t sequence_ = 0;

    // Client queue only.
    std::string phoneListValue_;
    std::string readerNamesValue_;

    log::Logger log_{"com.lantrel.QuorviMac.Extension", "extension"};
};

} // namespace qv::ext
