// A stand-in camera extension for the extension installer's tests: serves the camera
// service (one device, "Test Camera") at the user's camera service address until SIGTERM.
//
//   extinstall_test_extension        prints "serving" once the socket is bound

#include "platform/camera/CMIOExtensionProvider.h"
#include "tests/platform/camera/double/TestCameraExtension.h"

#include <csignal>
#include <cstdio>

using namespace qv::camera;

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto extension = test::TestCameraExtension::create(false);
    extension->addDevice({"Test Camera", "TEST-CAMERA-0001", std::nullopt});
    if (auto started = CMIOExtensionProvider::startService(extension->provider()); !started) {
        std::printf("start failed: %s\n", started.error().description.c_str());
        return 2;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    CMIOExtensionProvider::stopService(extension->provider());
    std::printf("stopped\n");
    return 0;
}
