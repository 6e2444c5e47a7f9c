#pragma once

#include "platform/camera/CMIOExtensionLocalReader.h"
#include "platform/camera/CMIOObjectPropertyAddress.h"
#include "platform/camera/MessageChannel.h"
#include "platform/log/Logger.h"
#include "platform/media/SampleBuffer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace qv::camera {

// The camera service's reader fan-out: every picture of a source stream goes to each reader of
// the stream. A reader in the extension's own process (local) is called directly; a client's
// connection (a socket reader) is lent the picture's memory: at most kReaderFramesInFlight at a
// time per stream, each until it releases it or its lease of kFrameLease runs out (then the
// service may reuse the memory). A socket reader that holds too many, or whose connection has
// descriptors waiting, skips the picture. A picture sent for local readers only never reaches
// a socket reader (its memory is not the service's to lend).
//
// Readers are named by ids the service gives (a connection's, or one drawn for a local reader).
// Runs on the service's I/O queue (every call).
class CameraReaderFanOut {
public:
    // Frames a reader may hold (received or on the way, not yet released).
    static constexpr uint32_t kReaderFramesInFlight = 3;
    // How long a reader may hold a frame before the service reclaims the memory for reuse.
    static constexpr std::chrono::milliseconds kFrameLease{1000};

    // A socket reader's channel; null when it has none (any more).
    using ChannelOf = std::function<std::shared_ptr<MessageChannel>(uint64_t reader)>;
    // How many socket readers a stream has now, told after each change of its socket readers.
    using SocketReadersChanged = std::function<void(CMIOObjectID stream, size_t count)>;

    enum class Audience { everyone, localReadersOnly };

    CameraReaderFanOut(const log::Logger& logger, ChannelOf channelOf,
                       SocketReadersChanged socketReadersChanged = nullptr);

    // Socket readers.
    void addSocketReader(CMIOObjectID stream, uint64_t reader);
    void removeSocketReader(CMIOObjectID stream, uint64_t reader);
    // The connection closed: it reads nothing, and the pictures lent to it are taken back.
    void connectionGone(uint64_t reader);
    // The connection reads some stream now.
    bool isReading(uint64_t reader) const;
    void frameReleased(uint64_t reader, uint32_t frameId);
    // Drops the memory of the pictures whose lease ran out.
    void reclaimExpiredLeases();

    // Local readers. A registered local reader receives pictures only once reading (at once
    // unless it drives the source, which must start first).
    bool hasLocalReader(CMIOObjectID stream, const std::shared_ptr<CMIOExtensionLocalReader>& reader) const;
    void addLocalReader(uint64_t id, CMIOObjectID stream, std::shared_ptr<CMIOExtensionLocalReader> reader,
                        bool drivesSource);
    bool hasLocalReader(uint64_t id) const;
    void startReading(CMIOObjectID stream, uint64_t id);
    // Unregisters the local reader `id` and hands it back.
    std::shared_ptr<CMIOExtensionLocalReader> takeLocalReader(uint64_t id);
    // Unregisters that reader of that stream; its id and whether it drove the source, if it was
    // registered.
    std::optional<std::pair<uint64_t, bool>> removeLocalReader(CMIOObjectID stream,
                                                               const std::shared_ptr<CMIOExtensionLocalReader>& reader);

    // The stream went away: its local readers hear of it (sourceEnded) and are unregistered; the
    // socket readers it had, to be told.
    std::set<uint64_t> streamEnded(CMIOObjectID stream);
    // Every reader let go (the service stops); local readers hear sourceEnded.
    void clear();

    // A picture of the stream, to every reader of it (or to its local readers only).
    void sendFrame(CMIOObjectID stream, const media::SampleBuffer::Ptr& sample, uint32_t discontinuity,
                   uint64_t hostTimeNanos, Audience audience = Audience::everyone);

private:
    struct Lent {
        media::SampleBuffer::Ptr sample; // dropped when the lease runs out
        CMIOObjectID stream = 0;
        std::chrono::steady_clock::time_point due;
    };
    struct SocketReader {
        std::set<CMIOObjectID> reading;
        std::map<uint32_t, Lent> lent;
        std::map<CMIOObjectID, uint32_t> lentPerStream;
        uint32_t nextFrameId = 1;
        uint64_t framesSkipped = 0;
    };
    struct LocalReader {
        CMIOObjectID stream = 0;
        std::shared_ptr<CMIOExtensionLocalReader> reader;
        bool drivesSource = true;
    };

    // How many socket readers read the stream.
    size_t socketReaderCount(CMIOObjectID stream) const;
    // Tells socketReadersChanged_ the stream's count.
    void noteSocketReaders(CMIOObjectID stream);

    const log::Logger& logger_;
    const ChannelOf channelOf_;
    const SocketReadersChanged socketReadersChanged_;
    std::map<CMIOObjectID, std::set<uint64_t>> readers_; // socket and local readers
    std::map<uint64_t, SocketReader> socketReaders_;
    std::map<uint64_t, LocalReader> localReaders_;
    bool reportedUnsharedFrame_ = false;
};

} // namespace qv::camera
