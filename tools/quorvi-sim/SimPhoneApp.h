#pragma once

#include "platform/net/Socket.h"
#include "tools/quorvi-sim/FrameTimeLog.h"
#include "tools/quorvi-sim/ReplayRecording.h"
#include "tools/quorvi-sim/SimCamera.h"
#include "tools/quorvi-sim/SimFaultInjector.h"
#include "tools/quorvi-sim/SimPictureSource.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::sim {

// The companion application on a simulated phone, as it serves TCP port 2347 behind
// usbmuxd's Connect. On every connection it sends the parameter sets first, then one access
// unit per frame of real H.264 or HEVC of a moving test pattern at the camera's size and
// rate (or, while idle, a ping every interval), answers "getStatus" with a type-17 status
// object and sends one after each change, and applies the command vocabulary to its
// simulated camera. Faults can be injected: not listening (the daemon refuses the Connect),
// silence, not reading commands, corrupt bytes, dropped connections and a restart.
//
// Thread-safe. Each connection runs a sender and a reader thread of its own; a control
// thread runs timed restarts. stop() (or destruction) ends them all.
class SimPhoneApp {
public:
    static constexpr uint16_t kPort = 2347;

    struct Options {
        std::string label; // the phone's name, in log lines
        TestPatternEncoder::Codec codec = TestPatternEncoder::Codec::h264;
        SimCamera::Options camera;
        int keyframeInterval = 60;                    // frames; 0 = first and requested ones only
        // What the camera shows and how it is coded.
        TestPatternPicture::Content content = TestPatternPicture::Content::simple;
        // kbit/s; 0: `camera` content at a phone's rate for the size and frame rate
        // (phoneBitrateKbps), other content at a fixed quantiser.
        int bitrateKbps = 0;
        bool wavefront = true; // HEVC wavefront rows
        int slices = 1;
        // When above 0: this many frames are encoded once per encoder set-up and sent over and
        // over (from the first, a key frame, again when one is requested), for sizes and rates
        // the machine cannot encode live.
        int replayFrames = 0;
        // When set: the H.264 or HEVC elementary stream in this file (of `codec`) is sent over
        // and over instead, at the camera's frame rate, whatever size and rate are asked for.
        std::string replayFile;
        bool listening = true;                        // false: the application is closed
        bool video = true;                            // false: idle, pings only
        std::chrono::milliseconds pingInterval{1000}; // while idle
        // Faults.
        bool silent = false;                       // connects, then never sends a byte
        bool readsCommands = true;                 // false: leaves commands unread
        int corruptEvery = 0;                      // garbage before every n-th video frame
        int corruptBytes = 3;                      // how much garbage
        int implausibleEvery = 0;                  // a header with length 16,777,217 before every n-th frame
        // Each video frame written in three pieces (its header, half its payload, the rest), as
        // a link that hands frames over in parts brings them; by default a frame is one write.
        bool splitFrames = false;
        std::chrono::milliseconds dropAfter{0};    // ends each connection after this long
        std::chrono::milliseconds restartEvery{0}; // restarts the application this often...
        std::chrono::milliseconds restartDowntime{1000}; // ...staying closed this long
        // When set, every video frame written is recorded here with the time its write began.
        std::shared_ptr<FrameTimeLog> frameTimes;
    };

    explicit SimPhoneApp(Options options);

    // About what a phone's encoder spends on its camera's pictures: 10 Mbit/s at 1920×1080
    // 30 fps, growing with the pixel rate to the power 0.6 (35 Mbit/s at 3840×2160 60 fps).
    static int phoneBitrateKbps(int width, int height, int framesPerSecond);
    ~SimPhoneApp();
    SimPhoneApp(const SimPhoneApp&) = delete;
    SimPhoneApp& operator=(const SimPhoneApp&) = delete;

    // Whether the application listens on its port; while it does not, the daemon refuses
    // Connect with Number 3.
    bool isListening() const;
    void setListening(bool listening);

    // Takes over a connection the daemon established to the port. False (and the socket is
    // closed) when the application is not listening or has been stopped.
    bool serve(net::Socket connection);

    // Ends every connection and thread; later connections are refused.
    void stop();

    // Faults at run time.
    void setSilent(bool silent);
    void setReadingCommands(bool reading);
    // Writes raw bytes into every open connection, between two frames.
    void injectBytes(std::vector<uint8_t> bytes);
    // Ends every open connection (the Mac sees the end of the stream).
    void dropConnections();
    // Closes the application for `downtime`: drops the connections and refuses new ones, then
    // listens again.
    void restart(std::chrono::milliseconds downtime);

    // Observation.
    std::vector<nlohmann::json> commands() const; // every command received, in order
    bool waitForCommands(size_t count, std::chrono::milliseconds timeout) const;
    int connectionsServed() const;
    int openConnections() const;
    int64_t framesSent() const;
    int64_t statusesSent() const;
    int64_t keyframesSent() const;
    SimCamera camera() const;

private:
    struct Connection;

    void runControl();
    void reap(bool all);
    // The version counters a sender has seen.
    struct Versions {
        uint64_t status = 0;
        uint64_t encoding = 0;
        uint64_t keyframe = 0;
    };
    // What a sender is to do next, taken under the lock.
    struct SenderTurn {
        bool silent = false; // send nothing this time
        bool sendStatus = false;
        std::string status;
        bool keyframe = false;
        bool rebuild = false; // (re)open the picture source at this size and rate
        std::vector<std::vector<uint8_t>> injected;
        int width = 0;
        int height = 0;
        int fps = 30;
        SimCamera::Framing framing; // what the next picture shows of the pattern
    };
    using Clock = std::chrono::steady_clock;

    Versions versions() const;
    // Waits until the next frame or ping is due or something changed; nothing when the
    // connection is to end.
    std::optional<SenderTurn> awaitTurn(Connection& connection, Versions& seen, Clock::time_point nextFrame,
                                        Clock::time_point nextPing, Clock::time_point dropAt, bool hasPictures);
    sys::Result<std::unique_ptr<SimPictureSource>> openPictures(const SenderTurn& turn);
    // Writes the injected faults due before this frame and the frame; false when the
    // connection or the encoder failed.
    bool sendFrame(Connection& connection, SimPictureSource& pictures, bool keyframe, int64_t frameNumber,
                   const SimFaultInjector& faults, Clock::time_point start);
    void sender(Connection& connection);
    void reader(Connection& connection);
    void applyCommand(Connection& connection, const nlohmann::json& command);
    void wakeAll();
    void logInfo(const std::string& line) const;
    void logError(const std::string& line) const;
    // The recording for these encoder options, made (and kept) when not yet there. Any thread.
    sys::Result<std::shared_ptr<const ReplayRecording>>
    replayRecording(const TestPatternEncoder::Options& options);
    TestPatternEncoder::Options encoderOptions(int width, int height, int framesPerSecond) const;

    const Options options_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    SimCamera camera_;
    bool listening_;
    bool silent_;
    bool readsCommands_;
    bool stopped_ = false;
    uint64_t statusVersion_ = 0;   // bumped after each change of the camera
    uint64_t encodingVersion_ = 0; // bumped when size or rate change
    uint64_t keyframeVersion_ = 0; // bumped when every connection must send a key frame
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<nlohmann::json> commands_;
    int connectionsServed_ = 0;
    std::optional<std::chrono::steady_clock::time_point> reopenAt_;
    std::thread control_;
    const std::string logPrefix_;
    std::mutex recordingLock_; // held while recording; guards recording_
    std::shared_ptr<const ReplayRecording> recording_;

    std::atomic<int64_t> framesSent_{0};
    std::atomic<int64_t> statusesSent_{0};
    std::atomic<int64_t> keyframesSent_{0};
};

} // namespace qv::sim
