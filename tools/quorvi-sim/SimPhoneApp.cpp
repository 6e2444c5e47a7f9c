#include "tools/quorvi-sim/SimPhoneApp.h"

#include "platform/log/Logger.h"
#include "platform/sys/Clock.h"

#include <algorithm>
#include <poll.h>

namespace qv::sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kMagic = 0xC0DECAFE;
constexpr uint32_t kTypeH264Frame = 1, kTypeH264Config = 2, kTypePing = 3, kTypeHEVCFrame = 4,
                   kTypeHEVCConfig = 5, kTypeCommand = 16, kTypeStatus = 17;
constexpr uint32_t kMaxCommandLength = 1 << 20;

const log::Logger& simLogger() {
    static const log::Logger logger("com.lantrel.quorvi-sim", "phone");
    return logger;
}

void putBigEndian(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t getBigEndian(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool writeFrame(net::Socket& socket, uint32_t type, uint32_t timestampMs, const uint8_t* payload,
                size_t size) {
    uint8_t header[16];
    putBigEndian(header, kMagic);
    putBigEndian(header + 4, type);
    putBigEndian(header + 8, timestampMs);
    putBigEndian(header + 12, static_cast<uint32_t>(size));
    return socket.writeAll(header, sizeof header) && (size == 0 || socket.writeAll(payload, size));
}

} // namespace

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
    std::vector<std::vector<uint8_t>> injected;

    std::mutex socketLock; // end() from other threads against the close

    void end() {
        std::lock_guard<std::mutex> lock(socketLock);
        if (!done.exchange(true) && socket.valid()) socket.shutdownBoth();
    }

    // Called by each thread as it finishes.
    void leave() {
        end();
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
    if (options_.replayFrames > 0) {
        // Recorded now, so that the first connection does not wait for the encoder.
        TestPatternEncoder::Options eo;
        eo.codec = options_.codec;
        eo.width = camera_.width();
        eo.height = camera_.height();
        eo.framesPerSecond = camera_.framesPerSecond();
        eo.keyframeInterval = options_.keyframeInterval;
        std::string error;
        if (!replayRecording(eo, error)) logError("encoder: " + error);
    }
    control_ = std::thread([this] { runControl(); });
}

std::shared_ptr<const ReplayRecording> SimPhoneApp::replayRecording(const TestPatternEncoder::Options& options,
                                                                    std::string& error) {
    std::lock_guard lock(recordingLock_);
    if (recording_ && recording_->matches(options)) return recording_;
    auto made = ReplayRecording::record(options, options_.replayFrames);
    if (auto* e = std::get_if<std::string>(&made)) {
        error = *e;
        return nullptr;
    }
    recording_ = std::get<std::shared_ptr<const ReplayRecording>>(std::move(made));
    return recording_;
}

SimPhoneApp::~SimPhoneApp() {
    stop();
}

bool SimPhoneApp::isListening() const {
    std::lock_guard<std::mutex> lock(lock_);
    return listening_ && !stopped_;
}

void SimPhoneApp::setListening(bool listening) {
    std::lock_guard<std::mutex> lock(lock_);
    listening_ = listening;
    reopenAt_.reset();
}

bool SimPhoneApp::serve(net::Socket connection) {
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
        stopped_ = true;
        for (auto& c : connections_)
            c->end();
    }
    changed_.notify_all();
    if (control_.joinable()) control_.join();
    reap(true);
}

void SimPhoneApp::reap(bool all) {
    std::vector<std::shared_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto split = std::stable_partition(connections_.begin(), connections_.end(),
                                           [&](const auto& c) { return !(all || c->done.load()); });
        finished.assign(std::make_move_iterator(split), std::make_move_iterator(connections_.end()));
        connections_.erase(split, connections_.end());
    }
    for (auto& c : finished)
        c->end();
    if (!finished.empty()) wakeAll();
    for (auto& c : finished) {
        if (c->senderThread.joinable()) c->senderThread.join();
        if (c->readerThread.joinable()) c->readerThread.join();
    }
}

void SimPhoneApp::wakeAll() {
    // Taking the lock orders this after any waiter's check of a flag set without it (a
    // connection's `done`), so the wake-up cannot fall between check and wait.
    { std::lock_guard<std::mutex> lock(lock_); }
    changed_.notify_all();
}

void SimPhoneApp::setSilent(bool silent) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        silent_ = silent;
    }
    wakeAll();
}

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
        for (auto& c : connections_)
            if (!c->done) c->injected.push_back(bytes);
    }
    wakeAll();
}

void SimPhoneApp::dropConnections() {
    {
        std::lock_guard<std::mutex> lock(lock_);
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
        camera_ = SimCamera(options_.camera); // a fresh start forgets the camera settings
    }
    wakeAll();
}

void SimPhoneApp::runControl() {
    std::unique_lock<std::mutex> lock(lock_);
    constexpr auto kNever = Clock::time_point::max();
    auto nextRestart = options_.restartEvery.count() > 0 ? Clock::now() + options_.restartEvery : kNever;
    while (!stopped_) {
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
            lock.unlock();
            restart(options_.restartDowntime);
            lock.lock();
        }
    }
}

void SimPhoneApp::sender(Connection& c) {
    const auto start = Clock::now();
    const auto dropAt =
        options_.dropAfter.count() > 0 ? start + options_.dropAfter : Clock::time_point::max();
    auto elapsedMs = [&] {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };

    std::unique_ptr<TestPatternEncoder> encoder;
    std::shared_ptr<const ReplayRecording> recording; // with Options::replayFrames
    size_t replayAt = 0;
    const bool hevc = options_.codec == TestPatternEncoder::Codec::hevc;
    uint64_t encodingSeen = 0, statusSeen = 0, keyframeSeen = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        encodingSeen = encodingVersion_;
        statusSeen = statusVersion_;
        keyframeSeen = keyframeVersion_;
    }
    int64_t frameCount = 0;
    auto nextFrame = start;
    auto nextPing = start;
    bool ok = true;

    while (ok && !c.done) {
        bool sendStatus = false, keyframe = false, rebuild = false;
        std::string status;
        std::vector<std::vector<uint8_t>> injected;
        int width = 0, height = 0, fps = 30;
        {
            std::unique_lock<std::mutex> lock(lock_);
            auto due = options_.video && !silent_ ? nextFrame : nextPing;
            if (silent_) due = Clock::now() + 50ms;
            due = std::min(due, dropAt);
            changed_.wait_until(lock, due, [&] {
                if (stopped_ || c.done) return true;
                if (silent_) return false;
                return c.statusRequested || c.keyframeRequested || !c.injected.empty() ||
                       statusVersion_ != statusSeen || keyframeVersion_ != keyframeSeen ||
                       encodingVersion_ != encodingSeen;
            });
            if (stopped_ || c.done) break;
            if (Clock::now() >= dropAt) {
                logInfo("dropping connection " + std::to_string(c.number));
                break;
            }
            if (silent_) continue;
            if (statusVersion_ != statusSeen || c.statusRequested) {
                sendStatus = true;
                status = camera_.status().dump();
            }
            statusSeen = statusVersion_;
            c.statusRequested = false;
            keyframe = c.keyframeRequested || keyframeVersion_ != keyframeSeen;
            c.keyframeRequested = false;
            keyframeSeen = keyframeVersion_;
            rebuild = options_.video && ((!encoder && !recording) || encodingVersion_ != encodingSeen);
            encodingSeen = encodingVersion_;
            injected.swap(c.injected);
            width = camera_.width();
            height = camera_.height();
            fps = camera_.framesPerSecond();
        }

        if (rebuild) {
            TestPatternEncoder::Options eo;
            eo.codec = options_.codec;
            eo.width = width;
            eo.height = height;
            eo.framesPerSecond = fps;
            eo.keyframeInterval = options_.keyframeInterval;
            encoder.reset();
            recording.reset();
            replayAt = 0;
            std::string error;
            if (options_.replayFrames > 0) {
                recording = replayRecording(eo, error);
            } else {
                auto created = TestPatternEncoder::create(eo);
                if (auto* e = std::get_if<std::string>(&created)) error = *e;
                else encoder = std::move(std::get<std::unique_ptr<TestPatternEncoder>>(created));
            }
            if (!encoder && !recording) {
                logError("encoder: " + error);
                break;
            }
            const auto& ps = recording ? recording->parameterSets() : encoder->parameterSets();
            ok = writeFrame(c.socket, hevc ? kTypeHEVCConfig : kTypeH264Config, elapsedMs(), ps.data(), ps.size());
            nextFrame = Clock::now();
            keyframe = false; // a new encoder starts with one
        }
        for (const auto& bytes : injected) {
            if (ok) ok = c.socket.writeAll(bytes.data(), bytes.size());
        }
        if (ok && sendStatus) {
            ok = writeFrame(c.socket, kTypeStatus, 0, reinterpret_cast<const uint8_t*>(status.data()),
                            status.size());
            if (ok) statusesSent_.fetch_add(1);
        }

        const auto now = Clock::now();
        if (ok && (encoder || recording) && (keyframe || now >= nextFrame)) {
            std::variant<TestPatternEncoder::AccessUnit, std::string> encoded;
            if (recording) {
                // A replayed recording starts over at its first frame, a key frame, when asked for one.
                if (keyframe) replayAt = 0;
                encoded = recording->units()[replayAt];
                replayAt = (replayAt + 1) % recording->units().size();
            } else {
                if (keyframe) encoder->requestKeyframe();
                encoded = encoder->encodeNext();
            }
            if (auto* error = std::get_if<std::string>(&encoded)) {
                logError("encoder: " + *error);
                break;
            }
            auto& unit = std::get<TestPatternEncoder::AccessUnit>(encoded);
            ++frameCount;
            if (options_.corruptEvery > 0 && frameCount % options_.corruptEvery == 0) {
                std::vector<uint8_t> garbage(static_cast<size_t>(std::max(0, options_.corruptBytes)), 0xA5);
                ok = c.socket.writeAll(garbage.data(), garbage.size());
            }
            if (ok && options_.implausibleEvery > 0 && frameCount % options_.implausibleEvery == 0) {
                uint8_t header[16];
                putBigEndian(header, kMagic);
                putBigEndian(header + 4, kTypeH264Frame);
                putBigEndian(header + 8, 0);
                putBigEndian(header + 12, 16777217);
                ok = c.socket.writeAll(header, sizeof header);
            }
            // Taken before the write: the frame's last byte cannot reach the Mac any earlier, so a
            // latency measured from it is never too short.
            const uint64_t writeStart = sys::Clock::hostTimeNanoseconds();
            if (ok) {
                ok = writeFrame(c.socket, hevc ? kTypeHEVCFrame : kTypeH264Frame, elapsedMs(),
                                unit.bytes.data(), unit.bytes.size());
            }
            if (ok && options_.frameTimes) options_.frameTimes->record(options_.label, unit.frameIndex, writeStart);
            if (ok) {
                framesSent_.fetch_add(1);
                if (unit.keyframe) keyframesSent_.fetch_add(1);
            }
            const auto period =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
            nextFrame += period;
            if (nextFrame < now) nextFrame = now + period; // fell behind: keep the rate, skip the backlog
        } else if (ok && !options_.video && now >= nextPing) {
            ok = writeFrame(c.socket, kTypePing, 0, nullptr, 0);
            nextPing = now + options_.pingInterval;
        }
    }
    c.leave();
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
        int ready = ::poll(&p, 1, 100);
        if (ready <= 0) continue;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (!readsCommands_) continue; // stopped reading while waiting
        }
        uint8_t header[16];
        if (!c.socket.readExactly(header, sizeof header)) break;
        const uint32_t length = getBigEndian(header + 12);
        if (getBigEndian(header) != kMagic || length > kMaxCommandLength) {
            logError("bad frame from the Mac; closing connection " + std::to_string(c.number));
            break;
        }
        payload.resize(length);
        if (length > 0 && !c.socket.readExactly(payload.data(), length)) break;
        if (getBigEndian(header + 4) != kTypeCommand) continue;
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
            if (cmd == "requestKeyframe") {
                c.keyframeRequested = true;
            } else {
                ++keyframeVersion_;
            }
        }
    }
    changed_.notify_all();
}

std::vector<nlohmann::json> SimPhoneApp::commands() const {
    std::lock_guard<std::mutex> lock(lock_);
    return commands_;
}

bool SimPhoneApp::waitForCommands(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
}

int SimPhoneApp::connectionsServed() const {
    std::lock_guard<std::mutex> lock(lock_);
    return connectionsServed_;
}

int SimPhoneApp::openConnections() const {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [](const auto& c) { return !c->done.load(); }));
}

int64_t SimPhoneApp::framesSent() const {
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
