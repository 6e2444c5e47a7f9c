// The camera extension: publishes the Quorvi cameras on the user's camera service until it
// is told to stop (SIGTERM or SIGINT).

#include "extension/QVSinkClientCheck.h"
#include "extension/QVSystemCameras.h"
#include "extension/QuorviProviderSource.h"
#include "platform/codesign/BuildSigning.h"
#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/log/Logger.h"
#include "platform/media/BitmapContext.h"
#include "platform/sys/FatalSignalLog.h"
#include "platform/sys/ProcessProtection.h"
#include "platform/sys/SignalWatcher.h"
#include "platform/sys/UserFolders.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>

namespace {

// Lives as long as the process: the platform keeps calling into it.
std::shared_ptr<qv::ext::QuorviProviderSource> providerSource;

// A termination signal's request to stop, set on the signal queue, waited for on the main
// thread.
class StopRequest {
public:
    void request() {
        qv::dispatch::MutexLocker locker(lock_);
        requested_ = true;
        requestedChanged_.notify_all();
    }
    void wait() {
        qv::dispatch::MutexLocker locker(lock_);
        while (!requested_)
            requestedChanged_.wait(locker.native());
    }

private:
    qv::dispatch::Mutex lock_;
    std::condition_variable requestedChanged_;
    bool requested_ GUARDED_BY(lock_) = false;
};

} // namespace

int main() {
    qv::sys::FatalSignalLog::install("camera extension");
    qv::sys::FatalSignalLog::noteState("starting");
    qv::sys::SignalWatcher::blockTerminationSignalsInThisThread();
    std::signal(SIGPIPE, SIG_IGN);
    const qv::log::Logger log("com.lantrel.QuorviMac.Extension", "extension");
    // Closed to other programs of the user, unless QUORVI_DEBUGGABLE=1.
    if (const std::string protection = qv::sys::ProcessProtection::denyAttach(); !protection.empty())
        log.standard("extension: " + protection);

    providerSource = qv::ext::QuorviProviderSource::create();
    auto provider = providerSource ? providerSource->provider() : nullptr;
    if (!provider) std::abort();
    provider->setClientIdentityResolver(
        qv::ext::QVSinkClientCheck::identityResolver(qv::codesign::BuildSigning::teamIdentifier()));
    if (auto started = qv::camera::CMIOExtensionProvider::startService(provider); !started) {
        log.error("startService failed: " + started.error().description);
        return 1;
    }

    // Each camera also as a system camera (PipeWire node, v4l2loopback device), as one more
    // reader of it; the device each camera got is remembered beside the other state.
    qv::ext::QVSystemCameras::LoopbackSetup loopbacks;
    if (auto state = qv::sys::UserFolders::stateHome())
        loopbacks.stateFile = state.value() / "Quorvi" / "v4l2loopback-devices";
    auto systemCameras = qv::ext::QVSystemCameras::start(provider, loopbacks);

    StopRequest stopRequest;
    auto signals = qv::dispatch::SerialQueue::create("com.lantrel.extension.signals");
    auto watcher = qv::sys::SignalWatcher::start(*signals, [&](int) { stopRequest.request(); });
    if (!watcher) {
        log.error("cannot watch for termination signals");
        return 1;
    }
    stopRequest.wait();
    watcher.value().reset();
    systemCameras->stop();
    systemCameras.reset();
    qv::camera::CMIOExtensionProvider::stopService(provider);
    // No camera may still be making a picture while the process's statics go.
    providerSource->shutDownDevices();
    provider.reset();
    providerSource.reset();
    // The font caches the placeholder text filled, so that leak checks see a clean exit.
    qv::media::BitmapContext::releaseFontCaches();
    return 0;
}
