#pragma once

#include "extension/QVLoopbackAssignment.h"
#include "extension/QVSystemCameraReader.h"
#include "platform/camera/CMIOExtensionProvider.h"
#include "platform/camera/CMIOExtensionStreamFormat.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/log/Logger.h"
#include "platform/pipewire/PipeWireConnection.h"
#include "platform/v4l2/LoopbackDevice.h"
#include "platform/v4l2/LoopbackWriter.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::ext {

// Every camera the provider publishes, also as a system camera: a PipeWire video source node
// named after the camera's identifier (stable across restarts), described by its name, and,
// where v4l2loopback devices exist, one of them (QVLoopbackAssignment says which). They
// follow the provider's device set.
// While a PipeWire reader streams a node, the camera's source stream is read for it
// (QVSystemCameraReader) in the format that reader chose; while none does, the node costs
// nothing per frame. A loopback device is written all the time (placeholder included), so
// that it stays a capture device; it does not count as reading the camera.
//
// Threads: the device-set observer and the nodes' streaming reports only schedule work on
// `queue` ("com.lantrel.extension.systemcameras"), which owns the camera table. Format
// changes go to the provider's client queue, like an application's.
class QVSystemCameras : public std::enable_shared_from_this<QVSystemCameras> {
public:
    // Where v4l2loopback devices are looked for (once, at start), and where the device each
    // camera got is remembered (empty: nowhere).
    struct LoopbackSetup {
        std::filesystem::path deviceFolder = "/dev";
        std::filesystem::path classFolder = "/sys/class/video4linux";
        std::filesystem::path stateFile;
    };
    // Connects to PipeWire (retrying while no daemon runs) and follows the provider's devices.
    static std::shared_ptr<QVSystemCameras> start(std::shared_ptr<camera::CMIOExtensionProvider> provider,
                                                  const LoopbackSetup& loopbacks);
    static std::shared_ptr<QVSystemCameras> start(std::shared_ptr<camera::CMIOExtensionProvider> provider);
    static constexpr int kLoopbackWidth = 1920, kLoopbackHeight = 1080;
    ~QVSystemCameras();

    // Withdraws every node and stops reading; returns once done.
    void stop();

    // "quorvi.camera." + the device identifier in lower case.
    static std::string nodeName(const std::string& deviceID);
    // Each size of the camera at 30 fps (in the camera's order), then each at 60 where offered.
    static std::vector<pipewire::VideoSourceFormat>
    nodeFormats(const std::vector<camera::CMIOExtensionStreamFormat>& formats);

    // Waits for the queue: the node names published (or waiting for the daemon).
    std::vector<std::string> nodeNames() const;

private:
    struct Camera {
        std::shared_ptr<camera::CMIOExtensionDevice> device;
        std::shared_ptr<camera::CMIOExtensionStream> stream; // the source stream
        std::vector<camera::CMIOExtensionStreamFormat> formats;
        std::shared_ptr<pipewire::PipeWireVideoSource> node;
        std::shared_ptr<QVSystemCameraReader> reader;
        std::optional<pipewire::VideoSourceFormat> streamingFormat; // while a PipeWire reader streams
        bool reading = false;
        std::shared_ptr<v4l2::LoopbackWriter> loopback;
        std::shared_ptr<QVSystemCameraReader> loopbackReader;
    };

    explicit QVSystemCameras(std::shared_ptr<camera::CMIOExtensionProvider> provider);

    // Queue.
    void devicesChanged();
    void addCamera(const std::shared_ptr<camera::CMIOExtensionDevice>& device);
    void removeCamera(const std::string& deviceID);
    void nodeStreaming(const std::string& deviceID, const std::shared_ptr<pipewire::PipeWireVideoSource>& node,
                       std::optional<pipewire::VideoSourceFormat> format);
    void updateReading(Camera& camera);
    void applyFormat(Camera& camera, const pipewire::VideoSourceFormat& format);
    void attachLoopback(Camera& camera);
    void detachLoopback(Camera& camera);

    const std::weak_ptr<camera::CMIOExtensionProvider> provider_;
    const std::shared_ptr<dispatch::SerialQueue> clientQueue_;
    const std::shared_ptr<dispatch::SerialQueue> queue_;
    std::unique_ptr<pipewire::PipeWireConnection> pipewire_; // created once, before the first camera

    // Queue.
    std::map<std::string, Camera> cameras_; // by device identifier
    std::unique_ptr<QVLoopbackAssignment> loopbacks_; // set once, before the first camera
    bool stopped_ = false;

    log::Logger log_{"com.lantrel.QuorviMac.Extension", "extension"};
};

} // namespace qv::ext
