#pragma once

#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelTransfer.h"
#include "platform/pipewire/VideoSourceFormat.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pw_core;
struct pw_stream;
struct pw_loop;
struct spa_source;
struct spa_hook;
struct spa_pod;

namespace qv::pipewire {

class PipeWireConnection;

// One camera as a PipeWire node: a driver output stream with media.class "Video/Source",
// media.role "Camera", each format NV12 at a fixed size and rate, shared-memory (MemFd)
// buffers. The node exists while its connection reaches a PipeWire daemon; it is rebuilt
// when the connection comes back.
//
// Pictures are handed over with pushFrame from any thread: the newest one waits in a slot
// (`slotLock`) and an event wakes the context's data thread ("pipewire-data"), which copies
// the picture into a free buffer of the stream and queues it, which starts the graph's round
// in the same turn: one wake-up per picture (and one when the round ends), none on the
// PipeWire thread.
// A reader that has no free buffer loses that picture; nothing waits for a reader.
//
// Threads: pushFrame and the counters from any thread; the picture's round (trigger,
// process, fill) on the data thread; everything else on the connection's PipeWire thread,
// with its loop lock held (the connection does that). onStreaming runs on the PipeWire
// thread: it must not block.
class PipeWireVideoSource {
public:
    // `onStreaming` gets the negotiated format when a reader starts streaming, and nullopt
    // when streaming ends (the reader left, the node was torn down).
    using StreamingHandler = std::function<void(std::optional<VideoSourceFormat>)>;

    PipeWireVideoSource(VideoSourceDescription description, StreamingHandler onStreaming);
    ~PipeWireVideoSource();
    PipeWireVideoSource(const PipeWireVideoSource&) = delete;
    PipeWireVideoSource& operator=(const PipeWireVideoSource&) = delete;

    const VideoSourceDescription& description() const { return description_; }

    // Any thread: the newest NV12 ('420v') picture, captured at `hostNanos`. Pictures of
    // another size than the negotiated one are scaled (letterboxed).
    void pushFrame(std::shared_ptr<media::PixelBuffer> picture, uint64_t hostNanos);

    uint64_t framesSent() const { return framesSent_.load(); }
    uint64_t framesDropped() const { return framesDropped_.load(); }

private:
    friend class PipeWireConnection;

    // PipeWire thread, loop lock held.
    bool attach(pw_core* core);
    void detach();
    bool attached() const { return stream_ != nullptr; }
    // The daemon's id of the node (none before it is registered).
    std::optional<uint32_t> nodeId() const;
    // What a reader asking for another format is told: the formats offered.
    std::string refusalText() const;
    // While a reader streams: the format streamed (NV12, size, rate; a SPA Format pod), and what
    // a second reader accepting none of it is told. Empty otherwise.
    std::vector<uint8_t> busyFormat() const;
    std::string busyRefusalText() const;

    friend struct PipeWireVideoSourceEvents;
    void stateChanged(bool streaming, const char* error);
    void formatChanged(const spa_pod* param);
    void trigger();
    void setStreaming(bool streaming);
    void process();
    bool fill(uint8_t* out, uint32_t capacity, uint32_t stride, const media::PixelBuffer& picture,
              const VideoSourceFormat& f);

    const VideoSourceDescription description_;
    const StreamingHandler onStreaming_;

    // PipeWire thread.
    pw_stream* stream_ = nullptr; // set before the trigger exists, cleared after it is gone
    pw_loop* dataLoop_ = nullptr;
    std::unique_ptr<spa_hook> listener_;
    std::optional<VideoSourceFormat> negotiated_;
    bool streaming_ = false;
    uint64_t droppedAtStart_ = 0; // the counter when streaming last started

    // Data thread.
    uint64_t sequence_ = 0;
    // This stream's rounds were once asked for with pw_stream_trigger_process: from then on
    // libpipewire no longer starts a round when a buffer is queued. Cleared with each new
    // stream (when its trigger is made).
    bool triggerProcessUsed_ = false;
    media::PixelTransfer scaler_;
    std::shared_ptr<media::PixelBuffer> scaled_;

    std::mutex slotLock;
    std::shared_ptr<media::PixelBuffer> pending_;      // guarded by slotLock
    uint64_t pendingNanos_ = 0;                        // guarded by slotLock
    spa_source* trigger_ = nullptr;                    // guarded by slotLock (made and destroyed on the data thread)
    bool wantFrames_ = false;                          // guarded by slotLock
    std::optional<VideoSourceFormat> frameFormat_;     // guarded by slotLock: negotiated_ for the data thread
    uint64_t sentAtStart_ = 0;                         // guarded by slotLock
    std::chrono::steady_clock::time_point streamingSince_; // guarded by slotLock

    std::atomic<uint64_t> framesSent_{0};
    std::atomic<uint64_t> framesDropped_{0};
};

} // namespace qv::pipewire
