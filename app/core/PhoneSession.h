#pragma once

#include "app/feed/CameraSinkWriter.h"
#include "app/link/USBMuxClient.h"
#include "app/link/USBMuxClientDelegate.h"
#include "app/link/USBMuxDevice.h"
#include "app/ui/model/PreviewWindowController.h"
#include "app/video/FPSCounter.h"
#include "app/video/VideoDecoder.h"
#include "app/video/VideoDecoderDelegate.h"
#include "platform/log/Logger.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv::core {

// Everything the application keeps for one attached phone, wired into one pipeline: tunnel
// frames → decoder → preview, virtual camera and frame counter. Created by AppDelegate at attach
// and discarded at detach, after stop().
//
// Threads: connection events, status, renaming, statusLine and the callbacks' setup run on the
// main thread; parameter sets and access units arrive on the tunnel client's queue and go
// synchronously into the decoder; decoded frames arrive on the decoder's output path.
class PhoneSession : public link::USBMuxClientDelegate,
                     public video::VideoDecoderDelegate,
                     public std::enable_shared_from_this<PhoneSession> {
public:
    // Frame-counter window, in frames.
    static constexpr int kFPSWindow = 30;

    // Builds the parts and wires them together; the tunnel is not started (see start()).
    static std::shared_ptr<PhoneSession> create(uint32_t deviceID, std::string serial, std::string provisionalName,
                                                int order);
    ~PhoneSession() override;

    const link::USBMuxDevice& device() const { return device_; }
    const std::string& name() const { return name_; }
    int order() const { return order_; }
    bool nameResolved() const { return nameResolved_; }
    bool isConnected() const { return isConnected_; }
    bool aeafLocked() const { return aeafLocked_; }

    link::USBMuxClient& mux() const { return *mux_; }
    video::VideoDecoder& decoder() const { return *decoder_; }
    feed::CameraSinkWriter& sink() const { return *sink_; }
    const std::shared_ptr<feed::CameraSinkWriter>& sinkWriter() const { return sink_; }
    video::FPSCounter& fps() const { return *fps_; }
    ui::PreviewWindowController& preview() const { return *preview_; }

    // "Quorvi.phone." + the serial in upper case, as a textual UUID: the phone's camera device.
    static std::string sinkDeviceUID(const std::string& serial);

    // Replaces the display name (sanitised) and the preview's title; the sink writer keeps its
    // first label.
    void rename(const std::string& name);
    void markNameResolved() { nameResolved_ = true; }
    // Focus and exposure lock as the user set it from the menu.
    void setAEAFLocked(bool locked) { aeafLocked_ = locked; }

    // The menu's line for this phone.
    std::string statusLine() const;
    // Frames per second, rounded half away from zero.
    int roundedFPS() const;
    // Frames the phone sent that were never decoded: decode errors, frames before a decoder
    // session, frames shed by the decoder's back-pressure.
    int64_t droppedFrames() const;
    // Main thread: the preview's status line takes the figures above.
    void refreshPreviewStatistics();

    // Starts trying to hold a tunnel to the phone application.
    void start();
    // Main thread: the user's "Disconnect" — the tunnel is closed and stays closed until
    // connectAgain() (the menu's "Connect", or showing the phone's preview).
    void disconnectByUser();
    void connectAgain();
    bool disconnectedByUser() const { return disconnectedByUser_; }
    // Stops the tunnel (waiting until it is closed), resets the decoder (waiting until its
    // queue has finished what it held) and stops the sink writer, for detach and termination.
    // Once it returned, nothing of the session runs on the tunnel's, decoder's or sink's queue.
    void stop();

    // Sends a command through the tunnel; false when it could not be queued.
    bool sendCommand(const ui::CameraCommand& command);

    // Observers, each optional.
    // onFrame: on the decoder's queue, after a decoded picture was counted and handed to the
    //   preview and to the sink writer (with the phone's timestamp in milliseconds).
    // onChange: on the main thread, after anything the menu shows changed: connection, status
    //   from the phone, decoded size.
    // onDisconnected: on the main thread when the tunnel dropped (the sink writer already
    //   holds the last frame), just before the onChange of the same event.
    std::function<void(PhoneSession&, const std::shared_ptr<media::PixelBuffer>&, uint32_t)> onFrame;
    std::function<void(PhoneSession&)> onChange;
    std::function<void(PhoneSession&)> onDisconnected;

    // USBMuxClientDelegate
    void muxClientDidConnect(link::USBMuxClient& client) override;
    void muxClientDidDisconnect(link::USBMuxClient& client) override;
    void muxClientDidReceiveParameterSets(link::USBMuxClient& client, std::vector<uint8_t> payload,
                                          bool isHEVC) override;
    void muxClientDidReceiveNALUnit(link::USBMuxClient& client, std::vector<uint8_t> payload, uint32_t timestampMs,
                                    bool isHEVC) override;
    void muxClientDidReceiveStatus(link::USBMuxClient& client, std::vector<uint8_t> payload) override;

    // VideoDecoderDelegate
    void didDecodeFrame(std::shared_ptr<media::PixelBuffer> frame, uint32_t timestampMs) override;
    void didChangeSize() override;

private:
    PhoneSession(uint32_t deviceID, std::string serial, std::string name, int order);
    void wire();
    void notifyChange();

    log::Logger log_{"com.lantrel.QuorviMac", "app"};
    link::USBMuxDevice device_;
    std::string name_;
    std::shared_ptr<link::USBMuxClient> mux_;
    std::shared_ptr<video::VideoDecoder> decoder_;
    std::shared_ptr<feed::CameraSinkWriter> sink_;
    std::unique_ptr<video::FPSCounter> fps_;
    std::shared_ptr<ui::PreviewWindowController> preview_;
    // The preview's decoder side, fed on the decoder's output thread.
    std::shared_ptr<ui::PreviewPictureFeed> previewFeed_;
    bool isConnected_ = false;
    bool aeafLocked_ = false;
    bool nameResolved_ = false;
    int order_;
    bool stopped_ = false;
    bool disconnectedByUser_ = false;
};

} // namespace qv::core
