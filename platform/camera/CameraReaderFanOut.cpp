/*
 * Keeps the register of who reads which source stream and passes pictures on to those readers. One
 * set per stream holds the ids of local and socket readers alike, and two maps keyed by the same
 * ids tell which kind an id is and hold its state. Lending to a socket reader is booked in
 * sendFrame; frameReleased, reclaimExpiredLeases and connectionGone undo the booking in whole or
 * in part. Nothing here locks, so the calls must all come from one queue.
 */
#include "platform/camera/CameraReaderFanOut.h"

#include "platform/camera/FrameTransfer.h"
#include "platform/sys/Timing.h"

namespace qv::camera {

using namespace message;

CameraReaderFanOut::CameraReaderFanOut(const log::Logger& logger, ChannelOf channelOf,
                                       SocketReadersChanged socketReadersChanged)
    : logger_(logger), channelOf_(std::move(channelOf)), socketReadersChanged_(std::move(socketReadersChanged)) {}

// Counts only the ids that are also in socketReaders_: with readers {4, 7, 9} of which 7 is local,
// the answer is 2.
size_t CameraReaderFanOut::socketReaderCount(CMIOObjectID stream) const {
    auto r = readers_.find(stream);
    if (r == readers_.end()) return 0;
    size_t count = 0;
    for (auto id : r->second)
        count += socketReaders_.count(id);
    return count;
}

void CameraReaderFanOut::noteSocketReaders(CMIOObjectID stream) {
    if (socketReadersChanged_) socketReadersChanged_(stream, socketReaderCount(stream));
}

void CameraReaderFanOut::addSocketReader(CMIOObjectID stream, uint64_t reader) {
    readers_[stream].insert(reader);
    socketReaders_[reader].reading.insert(stream);
    noteSocketReaders(stream);
}

// The reader's own entry stays even when it reads nothing more, because pictures lent to it
// earlier can still be released or reach the end of their lease.
void CameraReaderFanOut::removeSocketReader(CMIOObjectID stream, uint64_t reader) {
    auto it = socketReaders_.find(reader);
    if (it != socketReaders_.end() && it->second.reading.erase(stream)) readers_[stream].erase(reader);
    noteSocketReaders(stream);
}

bool CameraReaderFanOut::isReading(uint64_t reader) const {
    auto it = socketReaders_.find(reader);
    return it != socketReaders_.end() && !it->second.reading.empty();
}

// The set of streams is moved out first, since erasing the entry destroys it. The counts are told
// last, when the reader is in neither map and is no longer counted.
void CameraReaderFanOut::connectionGone(uint64_t reader) {
    auto it = socketReaders_.find(reader);
    if (it == socketReaders_.end()) return;
    const std::set<CMIOObjectID> streams = std::move(it->second.reading);
    for (auto stream : streams) {
        auto r = readers_.find(stream);
        if (r != readers_.end()) r->second.erase(reader);
    }
    socketReaders_.erase(it);
    for (auto stream : streams)
        noteSocketReaders(stream);
}

// An unknown reader or frame id is ignored, so releasing the same frame twice lowers the stream's
// count once.
void CameraReaderFanOut::frameReleased(uint64_t reader, uint32_t frameId) {
    auto found = socketReaders_.find(reader);
    if (found == socketReaders_.end()) return;
    auto& socket = found->second;
    auto it = socket.lent.find(frameId);
    if (it == socket.lent.end()) return;
    auto& held = socket.lentPerStream[it->second.stream];
    if (held > 0) --held;
    socket.lent.erase(it);
}

// Only the sample is let go. The entry and the per-stream count stay until the reader releases the
// frame or its connection goes, so a reader sitting on three expired frames is still skipped.
void CameraReaderFanOut::reclaimExpiredLeases() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, socket] : socketReaders_)
        for (auto& [frameId, lent] : socket.lent)
            if (lent.sample && lent.due <= now) lent.sample.reset();
}

bool CameraReaderFanOut::hasLocalReader(CMIOObjectID stream,
                                        const std::shared_ptr<CMIOExtensionLocalReader>& reader) const {
    for (const auto& [id, local] : localReaders_)
        if (local.stream == stream && local.reader == reader) return true;
    return false;
}

void CameraReaderFanOut::addLocalReader(uint64_t id, CMIOObjectID stream,
                                        std::shared_ptr<CMIOExtensionLocalReader> reader, bool drivesSource) {
    localReaders_[id] = {stream, std::move(reader), drivesSource};
}

bool CameraReaderFanOut::hasLocalReader(uint64_t id) const {
    return localReaders_.count(id) > 0;
}

void CameraReaderFanOut::startReading(CMIOObjectID stream, uint64_t id) {
    readers_[stream].insert(id);
}

std::shared_ptr<CMIOExtensionLocalReader> CameraReaderFanOut::takeLocalReader(uint64_t id) {
    auto it = localReaders_.find(id);
    if (it == localReaders_.end()) return nullptr;
    auto reader = std::move(it->second.reader);
    localReaders_.erase(it);
    return reader;
}

// The id goes back to the caller because the source's drivers are kept elsewhere under that id;
// for a reader that drove the source they must be updated too.
std::optional<std::pair<uint64_t, bool>>
CameraReaderFanOut::removeLocalReader(CMIOObjectID stream, const std::shared_ptr<CMIOExtensionLocalReader>& reader) {
    for (auto it = localReaders_.begin(); it != localReaders_.end(); ++it) {
        if (it->second.stream != stream || it->second.reader != reader) continue;
        const uint64_t id = it->first;
        const bool drives = it->second.drivesSource;
        localReaders_.erase(it);
        if (auto r = readers_.find(stream); r != readers_.end()) r->second.erase(id);
        return std::make_pair(id, drives);
    }
    return std::nullopt;
}

// Reaches only readers that are reading. A local reader still waiting for its source to start is
// not in readers_, so whoever started it must end it.
std::set<uint64_t> CameraReaderFanOut::streamEnded(CMIOObjectID stream) {
    std::set<uint64_t> sockets;
    auto r = readers_.find(stream);
    if (r == readers_.end()) return sockets;
    for (auto id : r->second) {
        if (auto local = localReaders_.find(id); local != localReaders_.end()) {
            auto reader = std::move(local->second.reader);
            localReaders_.erase(local);
            reader->sourceEnded();
            continue;
        }
        sockets.insert(id);
        if (auto s = socketReaders_.find(id); s != socketReaders_.end()) s->second.reading.erase(stream);
    }
    readers_.erase(r);
    noteSocketReaders(stream);
    return sockets;
}

void CameraReaderFanOut::clear() {
    std::set<CMIOObjectID> read; // by socket readers, to be told they have none now
    for (const auto& [id, socket] : socketReaders_)
        read.insert(socket.reading.begin(), socket.reading.end());
    // Emptied before anyone is told, so the count reported for each stream is 0. The local readers
    // are moved out likewise, so one that calls back from sourceEnded finds nothing registered.
    readers_.clear();
    socketReaders_.clear();
    for (auto stream : read)
        noteSocketReaders(stream);
    auto locals = std::move(localReaders_);
    localReaders_.clear();
    for (auto& [id, local] : locals)
        local.reader->sourceEnded();
}

void CameraReaderFanOut::sendFrame(CMIOObjectID stream, const media::SampleBuffer::Ptr& sample, uint32_t discontinuity,
                                   uint64_t hostTimeNanos, Audience audience) {
    auto r = readers_.find(stream);
    if (r == readers_.end() || r->second.empty()) return;
    // A copy, so that both loops stay valid if a reader's call changes the register.
    const std::set<uint64_t> readers = r->second;
    bool socketReaders = false;
    for (auto id : readers) {
        if (auto local = localReaders_.find(id); local != localReaders_.end()) {
            local->second.reader->sourceFrame(sample, hostTimeNanos);
            continue;
        }
        socketReaders = true;
    }
    if (!socketReaders || audience == Audience::localReadersOnly) return;
    auto frame = FrameTransfer::describe(*sample);
    if (!frame) {
        if (!reportedUnsharedFrame_) logger_.error("camera service: a frame without shared memory cannot be sent — dropped");
        reportedUnsharedFrame_ = true;
        return;
    }
    const int fd = sample->imageBuffer()->surface()->fd();
    const auto due = std::chrono::steady_clock::now() + sys::Timing::scaled(kFrameLease);
    for (auto id : readers) {
        auto channel = channelOf_(id);
        auto found = socketReaders_.find(id);
        if (!channel || found == socketReaders_.end()) continue;
        auto& socket = found->second;
        // Counted per stream: three unreleased frames of one stream do not stop the reader from
        // getting pictures of another.
        auto& held = socket.lentPerStream[stream];
        if (held >= kReaderFramesInFlight || channel->queuedDescriptors() >= 2) {
            ++socket.framesSkipped;
            continue;
        }
        uint32_t frameId = socket.nextFrameId++;
        // Frame id 0 is never lent. When the counter wraps, 4294967295 is followed by 0, which is
        // passed over, and the frame gets 1.
        if (frameId == 0) frameId = socket.nextFrameId++;
        socket.lent[frameId] = Lent{sample, stream, due};
        ++held;
        channel->send(SourceFrame{stream, frameId, discontinuity, hostTimeNanos, *frame}, fd, sample);
    }
}

} // namespace qv::camera
