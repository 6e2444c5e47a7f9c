#pragma once

#include "platform/camera/CameraMessage.h"
#include "platform/camera/MessageFramer.h"
#include "platform/io/UniqueFd.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace qv::camera::test {

// A hand-driven client of the camera service socket for tests: sends any bytes or messages
// (with or without descriptors) and reads the service's messages one by one. Blocking, with
// time-outs; one thread.
class RawCameraClient {
public:
    static std::optional<RawCameraClient> connect(const std::filesystem::path& socket);

    // Sends raw bytes with optional descriptors in one sendmsg.
    bool sendBytes(const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {});
    bool send(const CameraMessage& message, const std::vector<int>& fds = {});

    // The next message (descriptors it carried in `fds`), or nothing on time-out / close.
    std::optional<CameraMessage> receive(std::chrono::milliseconds timeout = std::chrono::seconds(3),
                                         std::vector<io::UniqueFd>* fds = nullptr);
    // The next message of type T, skipping others.
    template <class T> std::optional<T> receiveA(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now()));
            if (!m) return std::nullopt;
            if (auto* t = std::get_if<T>(&*m)) return *t;
        }
        return std::nullopt;
    }
    // Hello, then waits for welcome and the model.
    std::optional<message::Model> greet();
    // True once the service closed the connection (within the time-out).
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(3));

    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

private:
    explicit RawCameraClient(io::UniqueFd fd) : fd_(std::move(fd)) {}
    io::UniqueFd fd_;
    MessageFramer framer_;
};

} // namespace qv::camera::test
