/*
 * Plays the phone's end of the tunnel: each accepted socket gets a sender thread for parameter
 * sets, frames, statuses and faults, and a reader thread for commands. Commands change the one
 * shared camera and raise version counters; each sender compares these with the versions it last
 * saw and catches up on its next turn. A control thread handles timed restarts and reopening.
 * lock_ guards the shared state and changed_ wakes the waiting threads, but sockets are written
 * and threads joined without lock_, so a slow peer delays only its own connection.
 */
#include "tools/quorvi-sim/SimPhoneApp.h"

#include "platform/log/Logger.h"
#include "platform/sys/Clock.h"
#include "tools/quorvi-sim/SimTunnelWire.h"

#include <algorithm>
#include <cmath>
#include <poll.h>

namespace qv::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Frame = SimTunnelWire::Frame;
using namespace std::chrono_literals;

const log::Logger& simLogger() {
    static const log::Logger logger("com.lantrel.quorvi-sim", "phone");
    return logger;
}

// Measured on the steady clock, so setting the system time does not disturb it. The 32-bit count
// wraps after about 49.7 days.
uint32_t elapsedMs(Clock::time_point start) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

// Both threads work on this object through a plain reference, so it must stay alive until they are
// joined; reap() is where that happens. Whichever side finishes first sets done, which makes the
// other thread leave too.
struct SimPhoneApp::Connection {
    int number = 0;
    net::Socket socket;
    std::thread senderThread;
    std::thread readerThread;
    std::atomic<bool> done{false};
    std::atomic<int> running{2}; // sender and reader; the last one out closes the socket
    // Guarded by the application's lock.
    bool statusRequested = false;
    bool keyframeRequested = false;
    // Bytes to be written as they are, without a frame header, in the order they were queued.
    std::vector<std::vector<uint8_t>> injected;

    std::mutex socketLock; // end() from other threads against the close

    void end() {
        std::lock_guard<std::mutex> lock(socketLock);
        // The exchange lets only the first caller shut the socket down. Shutting down wakes a
        // thread blocked in a read or write but keeps the descriptor reserved; closing here could
        // let its number be reused while the other thread still works with it.
        if (!done.exchange(true) && socket.valid()) socket.shutdownBoth();
    }

    // Called by each thread as it finishes.
    void leave() {
        end();
        // fetch_sub returns the value before the subtraction: 2 for the first thread to leave, 1
        // for the last. Only the last one closes, when nobody reads or writes any more.
        if (running.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lock(socketLock);
            socket.close();
        }
    }
};

void SimPhoneApp::logInfo(const std::string& line) const {
    simLogger().info(logPrefix_ + line);
}

void SimPhoneApp::logError(const std::string& line) const {
    simLogger().error(logPrefix_ + line);
}

SimPhoneApp::SimPhoneApp(Options options)
    : options_(std::move(options)), camera_(options_.camera), listening_(options_.listening),
      silent_(options_.silent), readsCommands_(options_.readsCommands),
      logPrefix_("quorvi-sim[phone]: " +
                 (options_.label.empty() ? std::string() : "[" + options_.label + "] ")) {
    if (!options_.replayFile.empty()) {
        auto loaded = ReplayRecording::load(options_.replayFile, options_.codec, camera_.framesPerSecond());
        if (loaded) {
            // Stored without recordingLock_, as no other thread of this object exists yet.
            recording_ = std::move(loaded).value();
            logInfo("replaying " + std::to_string(recording_->units().size()) + " frames of " +
                    options_.replayFile);
        } else {
            // A file that fails to load does not fail the construction. Each connection that
            // should show video then ends when replayRecording() reports the file as unusable.
            logError("replay file: " + loaded.error());
        }
    } else if (options_.replayFrames > 0) {
        // Recorded now, so that the first connection does not wait for the encoder.
        const auto eo = encoderOptions(camera_.width(), camera_.height(), camera_.framesPerSecond());
        if (auto recording = replayRecording(eo); !recording) logError("encoder: " + recording.error());
    }
    // Started last, after the recording is in place.
    control_ = std::thread([this] { runControl(); });
}

int SimPhoneApp::phoneBitrateKbps(int width, int height, int framesPerSecond) {
    // The load relative to 1080p at 30 frames, so that case gives exactly 10000 kbit/s. 3840x2160
    // at 60 is 8 times the load, and 8^0.6 is about 3.48, giving about 34800. Starting from a
    // double matters: 8192 x 8192 x 240 would overflow an int.
    const double pixelRate = double(width) * height * framesPerSecond / (1920.0 * 1080 * 30);
    return std::max(100, int(std::lround(10000 * std::pow(pixelRate, 0.6))));
}

TestPatternEncoder::Options SimPhoneApp::encoderOptions(int width, int height, int framesPerSecond) const {
    TestPatternEncoder::Options eo;
    eo.codec = options_.codec;
    eo.width = width;
    eo.height = height;
    eo.framesPerSecond = framesPerSecond;
    eo.keyframeInterval = options_.keyframeInterval;
    eo.content = options_.content;
    eo.wavefront = options_.wavefront;
    eo.slices = options_.slices;
    eo.bitrateKbps = options_.bitrateKbps;
    // 0 means that no rate was chosen. Only camera content gets a derived rate; other content
    // passes the 0 on to the encoder.
    if (eo.bitrateKbps == 0 && eo.content == TestPatternPicture::Content::camera)
        eo.bitrateKbps = phoneBitrateKbps(width, height, framesPerSecond);
    return eo;
}

sys::Result<std::shared_ptr<const ReplayRecording>>
SimPhoneApp::replayRecording(const TestPatternEncoder::Options& options) {
    // Held while recording as well: a second connection that wants the same pictures waits here
    // and then finds them ready, instead of encoding them again.
    std::lock_guard lock(recordingLock_);
    if (recording_ && recording_->matches(options)) return recording_;
    // A file cannot be encoded anew for another size or rate, so a recording that is absent or no
    // longer matches is an error here, while --replay simply records again.
    if (!options_.replayFile.empty()) return sys::Failure("the replay file " + options_.replayFile + " is unusable");
    auto made = ReplayRecording::record(options, options_.replayFrames);
    if (!made) return made;
    recording_ = std::move(made).value();
    return recording_;
}

SimPhoneApp::~SimPhoneApp() {
    // The threads use this object and must be joined before its members go; destroying a joinable
    // std::thread would also terminate the program.
    stop();
}

bool SimPhoneApp::isListening() const {
    std::lock_guard<std::mutex> lock(lock_);
    return listening_ && !stopped_;
}

void SimPhoneApp::setListening(bool listening) {
    std::lock_guard<std::mutex> lock(lock_);
    listening_ = listening;
    // Cancels the reopening that a restart has planned, so an explicit "closed" is not undone when
    // the downtime ends. Open connections are left alone.
    reopenAt_.reset();
}

bool SimPhoneApp::serve(net::Socket connection) {
    // Joins the threads of connections that have ended. It takes lock_ itself and must therefore
    // run before the lock below.
    reap(false);
    std::lock_guard<std::mutex> lock(lock_);
    if (stopped_ || !listening_) {
        logInfo("refused a connection (not listening)");
        return false;
    }
    auto c = std::make_shared<Connection>();
    c->number = ++connectionsServed_;
    c->socket = std::move(connection);
    Connection* raw = c.get();
    // Both threads soon need lock_, which is held here, so neither gets going before the
    // connection is in the list.
    c->senderThread = std::thread([this, raw] { sender(*raw); });
    c->readerThread = std::thread([this, raw] { reader(*raw); });
    connections_.push_back(std::move(c));
    logInfo("connection " + std::to_string(raw->number) + " accepted");
    return true;
}

void SimPhoneApp::stop() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (stopped_ && !control_.joinable() && connections_.empty()) return;
        // From here on serve() refuses, so no connection can be added between this block and the
        // final reap().
        stopped_ = true;
        for (auto& c : connections_)
            c->end();
    }
    changed_.notify_all();
    // Joined without lock_, which the control thread needs in order to wake up and see stopped_.
    if (control_.joinable()) control_.join();
    reap(true);
}

void SimPhoneApp::reap(bool all) {
    std::vector<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Moves the connections to keep to the front in their old order; the rest, from split on,
        // are taken out of the list. With all set, that is the whole list.
        auto split = std::stable_partition(connections_.begin(), connections_.end(),
                                           [&](const auto& c) { return !(all || c->done.load()); });
        finished.assign(std::make_move_iterator(split), std::make_move_iterator(connections_.end()));
        connections_.erase(split, connections_.end());
    }
    for (auto& c : finished)
        c->end();
    if (!finished.empty()) wakeAll();
    // lock_ must be free here: a thread that is finishing still takes it in wakeAll(), so joining
    // under the lock would deadlock.
    for (auto& c : finished) {
        if (c->senderThread.joinable()) c->senderThread.join();
        if (c->readerThread.joinable()) c->readerThread.join();
    }
}

// The caller must not hold lock_, which is not recursive.
void SimPhoneApp::wakeAll() {
    // Taking the lock orders this after any waiter's check of a flag set without it (a
    // connection's `done`), so the wake-up cannot fall between check and wait.
    { std::lock_guard<std::mutex> lock(lock_); }
    changed_.notify_all();
}

// Silence holds back only the sender. Commands are still read and applied, and because a silent
// turn leaves the seen versions untouched, the resulting status goes out once the silence ends.
void SimPhoneApp::setSilent(bool silent) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        silent_ = silent;
    }
    wakeAll();
}

// A reader that is already inside a frame finishes it; the change takes effect before the next
// one.
void SimPhoneApp::setReadingCommands(bool reading) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        readsCommands_ = reading;
    }
    wakeAll();
}

void SimPhoneApp::injectBytes(std::vector<uint8_t> bytes) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Each open connection gets its own copy, which its sender writes between two frames.
        for (auto& c : connections_)
            if (!c->done) c->injected.push_back(bytes);
    }
    wakeAll();
}

void SimPhoneApp::dropConnections() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The ended connections stay in the list until the next serve() or stop() reaps them.
        // Listening goes on, so the peer can connect again at once.
        for (auto& c : connections_)
            c->end();
    }
    wakeAll();
}

void SimPhoneApp::restart(std::chrono::milliseconds downtime) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        logInfo("restarting");
        listening_ = false;
        reopenAt_ = Clock::now() + downtime;
        for (auto& c : connections_)
            c->end();
        // No version is raised for this reset: the open connections have just been ended, and a
        // new one starts from the current versions.
        camera_ = SimCamera(options_.camera); // a fresh start forgets the camera settings
    }
    wakeAll();
}

void SimPhoneApp::runControl() {
    std::unique_lock<std::mutex> lock(lock_);
    constexpr auto kNever = Clock::time_point::max();
    auto nextRestart = options_.restartEvery.count() > 0 ? Clock::now() + options_.restartEvery : kNever;
    while (!stopped_) {
        // The hour only caps the wait and keeps time_point::max() out of wait_until. Waking with
        // nothing due just goes round the loop, which also picks up a reopenAt_ set meanwhile.
        auto wakeAt = Clock::now() + 1h;
        if (reopenAt_) wakeAt = std::min(wakeAt, *reopenAt_);
        wakeAt = std::min(wakeAt, nextRestart);
        changed_.wait_until(lock, wakeAt);
        if (stopped_) break;
        const auto now = Clock::now();
        if (reopenAt_ && now >= *reopenAt_) {
            reopenAt_.reset();
            listening_ = true;
            logInfo("listening again");
        }
        if (now >= nextRestart) {
            nextRestart = now + options_.restartEvery;
            // restart() takes lock_ itself, so it has to be released around the call.
            lock.unlock();
            restart(options_.restartDowntime);
            lock.lock();
        }
    }
}

SimPhoneApp::Versions SimPhoneApp::versions() const {
    std::lock_guard<std::mutex> lock(lock_);
    return {statusVersion_, encodingVersion_, keyframeVersion_};
}

// Sleeps until this connection has something to send or a time is due, then moves everything
// pending into one turn. No turn means that the connection must end.
std::optional<SimPhoneApp::SenderTurn> SimPhoneApp::awaitTurn(Connection& c, Versions& seen,
                                                              Clock::time_point nextFrame,
                                                              Clock::time_point nextPing,
                                                              Clock::time_point dropAt, bool hasPictures) {
    std::unique_lock<std::mutex> lock(lock_);
    auto due = options_.video && !silent_ ? nextFrame : nextPing;
    // While silent, requests do not end the wait, because they stay pending and would make the
    // sender spin. A short wait lets it notice dropAt and the end of the silence.
    if (silent_) due = Clock::now() + 50ms;
    due = std::min(due, dropAt);
    changed_.wait_until(lock, due, [&] {
        if (stopped_ || c.done) return true;
        if (silent_) return false;
        return c.statusRequested || c.keyframeRequested || !c.injected.empty() || statusVersion_ != seen.status ||
               keyframeVersion_ != seen.keyframe || encodingVersion_ != seen.encoding;
    });
    if (stopped_ || c.done) return std::nullopt;
    if (Clock::now() >= dropAt) {
        logInfo("dropping connection " + std::to_string(c.number));
        return std::nullopt;
    }
    SenderTurn turn;
    if (silent_) {
        turn.silent = true;
        return turn;
    }
    // A changed version concerns every connection, a request only this one. Several changes since
    // the last turn collapse into a single status: going from version 3 to 6 sends one.
    if (statusVersion_ != seen.status || c.statusRequested) {
        turn.sendStatus = true;
        turn.status = camera_.status().dump();
    }
    seen.status = statusVersion_;
    c.statusRequested = false;
    turn.keyframe = c.keyframeRequested || keyframeVersion_ != seen.keyframe;
    c.keyframeRequested = false;
    seen.keyframe = keyframeVersion_;
    // True on the first turn, when there are no pictures yet, and after a change of the encoding.
    // Without video no encoder is ever opened.
    turn.rebuild = options_.video && (!hasPictures || encodingVersion_ != seen.encoding);
    seen.encoding = encodingVersion_;
    turn.injected.swap(c.injected);
    turn.width = camera_.width();
    turn.height = camera_.height();
    turn.fps = camera_.framesPerSecond();
    turn.framing = camera_.framing();
    return turn;
}

sys::Result<std::unique_ptr<SimPictureSource>> SimPhoneApp::openPictures(const SenderTurn& turn) {
    const auto eo = encoderOptions(turn.width, turn.height, turn.fps);
    // A replay shares one recording between connections; otherwise each connection runs an encoder
    // of its own.
    if (options_.replayFrames > 0 || !options_.replayFile.empty()) {
        auto recording = replayRecording(eo);
        if (!recording) return sys::Failure(recording.error());
        return std::make_unique<SimPictureSource>(std::move(recording).value());
    }
    auto created = TestPatternEncoder::create(eo);
    if (!created) return sys::Failure(created.error());
    return std::make_unique<SimPictureSource>(std::move(created).value());
}

bool SimPhoneApp::sendFrame(Connection& c, SimPictureSource& pictures, bool keyframe, int64_t frameNumber,
                            const SimFaultInjector& faults, Clock::time_point start) {
    auto encoded = pictures.next(keyframe);
    if (!encoded) {
        logError("encoder: " + encoded.error());
        return false;
    }
    const auto& unit = encoded.value();
    const auto fault = faults.beforeFrame(frameNumber);
    // Written before the clock is read, so the time spent on fault bytes does not count towards
    // the frame's latency.
    if (!fault.empty() && !c.socket.writeAll(fault.data(), fault.size())) return false;
    // Taken before the write: the frame's last byte cannot reach the Mac any earlier, so a
    // latency measured from it is never too short.
    const uint64_t writeStart = sys::Clock::hostTimeNanoseconds();
    const bool hevc = options_.codec == TestPatternEncoder::Codec::hevc;
    const uint32_t type = hevc ? Frame::kTypeHEVCFrame : Frame::kTypeH264Frame;
    const auto write = options_.splitFrames ? SimTunnelWire::writeInPieces : SimTunnelWire::write;
    if (!write(c.socket, type, elapsedMs(start), unit.bytes)) return false;
    // Logged only once the whole frame is written, so a frame cut off by a closing connection
    // leaves no line.
    if (options_.frameTimes) options_.frameTimes->record(options_.label, unit.frameIndex, writeStart);
    framesSent_.fetch_add(1);
    if (unit.keyframe) keyframesSent_.fetch_add(1);
    return true;
}

void SimPhoneApp::sender(Connection& c) {
    const auto start = Clock::now();
    const SimFaultInjector faults({options_.corruptEvery, options_.corruptBytes, options_.implausibleEvery,
                                   options_.dropAfter});
    const auto dropAt = faults.dropAt(start);
    const bool hevc = options_.codec == TestPatternEncoder::Codec::hevc;
    std::unique_ptr<SimPictureSource> pictures;
    Versions seen = versions();
    int64_t frameCount = 0;
    auto nextFrame = start;
    auto nextPing = start;
    bool ok = true;

    while (ok && !c.done) {
        auto turn = awaitTurn(c, seen, nextFrame, nextPing, dropAt, pictures != nullptr);
        if (!turn) break;
        if (turn->silent) continue;
        if (turn->rebuild) {
            // Frees the old encoder before the next one is opened, so that the two never exist
            // side by side.
            pictures.reset();
            auto opened = openPictures(*turn);
            if (!opened) {
                logError("encoder: " + opened.error());
                break;
            }
            pictures = std::move(opened).value();
            ok = SimTunnelWire::write(c.socket, hevc ? Frame::kTypeHEVCParameterSets : Frame::kTypeH264ParameterSets,
                                      elapsedMs(start), pictures->parameterSets());
            // Opening can take a while. Starting the schedule afresh sends the first frame right
            // away and leaves no backlog.
            nextFrame = Clock::now();
            turn->keyframe = false; // a new encoder starts with one
        }
        for (const auto& bytes : turn->injected) {
            if (ok) ok = c.socket.writeAll(bytes.data(), bytes.size());
        }
        if (ok && turn->sendStatus) {
            ok = SimTunnelWire::write(c.socket, Frame::kTypeStatus, 0,
                                      std::span(reinterpret_cast<const uint8_t*>(turn->status.data()),
                                                turn->status.size()));
            if (ok) statusesSent_.fetch_add(1);
        }

        const auto now = Clock::now();
        // A requested key frame does not wait for its time. It takes the place of the next
        // scheduled frame, since nextFrame still moves on by one period.
        if (ok && pictures && (turn->keyframe || now >= nextFrame)) {
            pictures->setFraming(turn->framing);
            ok = sendFrame(c, *pictures, turn->keyframe, ++frameCount, faults, start);
            const auto period =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / turn->fps));
            // Counted from the planned time, not from now, so small delays do not add up. At 30
            // fps a frame planned for 100 ms but sent at 250 would put the next at 133, already
            // past, so it moves to 283.
            nextFrame += period;
            if (nextFrame < now) nextFrame = now + period; // fell behind: keep the rate, skip the backlog
        } else if (ok && !options_.video && now >= nextPing) {
            ok = SimTunnelWire::write(c.socket, Frame::kTypePing, 0, {});
            nextPing = now + options_.pingInterval;
        }
    }
    c.leave();
    // The reader may be waiting on changed_ and has to see that done is set.
    wakeAll();
}

void SimPhoneApp::reader(Connection& c) {
    std::vector<uint8_t> payload;
    while (!c.done) {
        {
            std::unique_lock<std::mutex> lock(lock_);
            changed_.wait(lock, [&] { return stopped_ || c.done || readsCommands_; });
            if (stopped_ || c.done) break;
        }
        pollfd p{c.socket.fd(), POLLIN, 0};
        // The 100 ms limit brings the loop back regularly to check done and readsCommands_. A
        // timeout and an interrupted poll are treated alike.
        int ready = ::poll(&p, 1, 100);
        if (ready <= 0) continue;
        {
            std::lock_guard<std::mutex> lock(lock_);
            // Nothing has been read yet, so the bytes stay in the socket until reading is turned
            // on again.
            if (!readsCommands_) continue; // stopped reading while waiting
        }
        const auto header = SimTunnelWire::readHeader(c.socket);
        if (!header) break;
        // Checked before the resize below, so the length in a header cannot ask for more memory
        // than the largest command. After a bad header the start of the next frame is unknown, so
        // the connection ends.
        if (header->magic != Frame::kMagic || header->length > SimTunnelWire::kMaxCommandLength) {
            logError("bad frame from the Mac; closing connection " + std::to_string(c.number));
            break;
        }
        payload.resize(header->length);
        if (header->length > 0 && !c.socket.readExactly(payload.data(), header->length)) break;
        // The payload has been consumed by now, so the next read starts at a header. For the same
        // reason a command that is not JSON does not cost the connection.
        if (header->type != Frame::kTypeCommand) continue;
        auto command = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
        if (command.is_discarded()) {
            logError("command is not JSON");
            continue;
        }
        applyCommand(c, command);
    }
    c.leave();
    wakeAll();
}

void SimPhoneApp::applyCommand(Connection& c, const nlohmann::json& command) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        commands_.push_back(command);
        const SimCamera::Effect effect = camera_.apply(command);
        // The type checks come first because command may be any JSON value, such as a number, for
        // which the key look-up would not be valid.
        const std::string cmd = command.is_object() && command.contains("cmd") && command["cmd"].is_string()
                                    ? command["cmd"].get<std::string>()
                                    : std::string();
        logInfo("command " + command.dump());
        if (cmd == "getStatus") {
            c.statusRequested = true;
        } else if (effect.statusChanged) {
            ++statusVersion_;
        }
        if (effect.encodingChanged) ++encodingVersion_;
        if (effect.keyframe) {
            // An explicit request gives a key frame to the connection that asked; one caused by
            // another command goes to every connection through the version.
            if (cmd == "requestKeyframe") {
                c.keyframeRequested = true;
            } else {
                ++keyframeVersion_;
            }
        }
    }
    // Everything the waiters check was changed under lock_, so a plain notify is enough. It also
    // wakes waitForCommands().
    changed_.notify_all();
}

std::vector<nlohmann::json> SimPhoneApp::commands() const {
    std::lock_guard<std::mutex> lock(lock_);
    return commands_;
}

bool SimPhoneApp::waitForCommands(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(lock_);
    // count is a total over all connections so far, not a number of new commands. The result is
    // false when the time runs out first.
    return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
}

int SimPhoneApp::connectionsServed() const {
    std::lock_guard<std::mutex> lock(lock_);
    return connectionsServed_;
}

int SimPhoneApp::openConnections() const {
    std::lock_guard<std::mutex> lock(lock_);
    // A connection counts as closed once done is set, even if its threads have not finished yet.
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [](const auto& c) { return !c->done.load(); }));
}

int64_t SimPhoneApp::framesSent() const {
    // The three counters are atomic and read without lock_, so values read one after another need
    // not belong to the same moment.
    return framesSent_.load();
}
int64_t SimPhoneApp::statusesSent() const {
    return statusesSent_.load();
}
int64_t SimPhoneApp::keyframesSent() const {
    return keyframesSent_.load();
}

SimCamera SimPhoneApp::camera() const {
    std::lock_guard<std::mutex> lock(lock_);
    return camera_;
}

} // namespace qv::sim
