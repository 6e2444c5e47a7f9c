/*
 * Runs the application from launch to termination: it enforces a single running instance, turns
 * attached iPhones into sessions and connects the virtual camera once its extension is installed.
 * Two chains of events drive it. Listener reports add and remove entries in sessions_, and a
 * background name lookup completes them later. Installer states lead through handleExtensionState
 * to startSinkDiscovery, which starts the writers and arms a watchdog that may end in relaunch.
 * sinkDiscoveryStarted_ joins the chains: it decides who starts a session's sink and whether the
 * phone list is sent.
 */
#include "app/core/AppDelegate.h"

#include "app/link/DeviceNameLookup.h"
#include "app/ui/model/PreviewWindowPlacement.h"
#include "app/ui/model/PreviewWindowSystem.h"
#include "platform/dispatch/GlobalQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/camera/CaptureAuthorization.h"
#include "platform/dispatch/WorkItem.h"
#include "platform/sys/ApplicationRelauncher.h"
#include "platform/sys/InstanceRegistry.h"
#include "platform/sys/Timing.h"
#include "platform/sys/UserDefaults.h"
#include "shared/QVPhoneIdentity.h"

#include <algorithm>
#include <sstream>
#include <system_error>

namespace qv::core {

using namespace std::chrono_literals;

// The callbacks rely on weak_from_this, which yields an empty pointer unless a shared_ptr owns the
// object. For the same reason nothing is connected in the constructor; that waits for
// applicationDidFinishLaunching.
std::shared_ptr<AppDelegate> AppDelegate::create(ApplicationHost& host) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(host));
}

AppDelegate::AppDelegate(ApplicationHost& host)
    : host_(host), listener_(link::USBMuxListener::create()),
      sinkWriter_(feed::CameraSinkWriter::create(std::nullopt, "Quorvi")),
      extensionInstaller_(extinstall::ExtensionInstaller::create()),
      preview_(ui::PreviewWindowController::create()) {}

AppDelegate::~AppDelegate() {
    if (statusTimer_) statusTimer_->cancel();
    if (sinkConnectWatchdog_) sinkConnectWatchdog_->cancel();
}

// The serial ABCD1234 gives iPhone 1234, and A12 gives iPhone A12. The length test matters because
// size() - 4 would wrap round for a shorter serial.
std::string AppDelegate::provisionalName(const std::string& serial) {
    return "iPhone " + (serial.size() > 4 ? serial.substr(serial.size() - 4) : serial);
}

// Registers this process among the running instances of the bundle identifier and returns the
// others that were already running. Registration and listing are one step under the
// registry's lock, so of two copies started together exactly one finds the other. When the
// registry cannot be used the rule cannot be applied, and the program runs.
std::vector<int> AppDelegate::otherInstances(const std::string& bundleID) {
    auto registry = sys::InstanceRegistry::open();
    if (!registry) {
        log_.standard("QuorviMac: instance registry unavailable (" + registry.error() + ")");
        return {};
    }
    auto registration = registry->registerInstance(bundleID);
    if (!registration) {
        log_.standard("QuorviMac: instance registry unavailable (" + registration.error() + ")");
        return {};
    }
    std::vector<int> others;
    for (int pid : registration->othersAtRegistration()) {
        if (pid != host_.processIdentifier()) others.push_back(pid);
    }
    // Kept in a member so that the registration outlives this call. When others were found this
    // process is about to exit, and the local object ends with the function.
    if (others.empty()) registration_ = std::make_unique<sys::InstanceRegistration>(std::move(*registration));
    return others;
}

// The order matters: the instance check precedes the menu, the installer, the listener and the
// timer; the menu exists before the handlers that write to it; and the handlers are set before the
// installer and the listener start reporting.
bool AppDelegate::applicationDidFinishLaunching() {
    // A stored preview frame that could never be restored goes before any window exists.
    if (auto defaults = sys::UserDefaults::shared(kBundleIdentifier)) {
        ui::PreviewWindowPlacement::clearInvalidStoredFrame(**defaults, ui::PreviewWindowSystem::currentScreens(),
                                                            log_);
    }

    // Single instance: any other running instance of this bundle identifier wins.
    std::string bundleID = host_.bundleIdentifier();
    if (!bundleID.empty()) {
        if (auto others = otherInstances(bundleID); !others.empty()) {
            std::ostringstream pids;
            for (size_t i = 0; i < others.size(); ++i) pids << (i ? ", " : "") << others[i];
            log_.standard("QuorviMac: another instance is already running (pid [" + pids.str() + "]) — exiting");
            host_.terminate();
            return false;
        }
    }

    if (auto defaults = sys::UserDefaults::shared(kBundleIdentifier)) {
        // Stays null when the defaults cannot be opened; relaunch then refuses, as it has nowhere
        // to keep its count.
        defaults_ = *defaults;
    } else {
        log_.standard("QuorviMac: user defaults unavailable (" + defaults.error() + ")");
    }

    installMenu();

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    sinkWriter_->onStateChange = [weak](const feed::CameraSinkWriter::State& state) {
        if (auto self = weak.lock()) self->sinkWriterStateChanged(state);
    };
    extensionInstaller_->onStateChange = [weak](const extinstall::ExtensionInstaller::State& state) {
        auto self = weak.lock();
        if (!self) return;
        if (self->menuBar_) self->menuBar_->setExtensionState(state);
        self->handleExtensionState(state);
    };
    // Set before activate, so that a state reported during that call is not overwritten by the
    // waiting one.
    sinkWriter_->markWaitingForExtension();
    if (menuBar_) menuBar_->setSinkLine("Virtual camera: waiting for extension…");
    extensionInstaller_->activate();

    listener_->setDelegate(weak_from_this());
    listener_->start();

    statusTimer_ = dispatch::TimerSource::createOnMain({.interval = 1s}, [weak] {
        if (auto self = weak.lock()) self->statusTick();
    });
    statusTimer_->start();
    statusTick();
    // Without a tray the preview window carries the menu: nothing to click otherwise.
    showTraylessPreview();
    log_.standard("QuorviMac: launched from " + host_.bundlePath());
    return true;
}

// The timer goes first, so that no tick works on sessions being stopped. It is null when the
// launch ended early for another instance.
void AppDelegate::applicationWillTerminate() {
    if (statusTimer_) {
        statusTimer_->cancel();
        statusTimer_.reset();
    }
    cancelSinkConnectWatchdog();
    listener_->stop();
    for (auto& [id, session] : sessions_) {
        session->stop();
        session->preview().hideWindow();
    }
    host_.updateActivationPolicy(false);
    // The stop runs on the writer's own queue and sync waits for it, so the writer has stopped
    // before termination continues.
    auto writer = sinkWriter_;
    writer->queue()->sync([writer] { writer->stop(); });
}

void AppDelegate::listenerDidAttach(const link::USBMuxDevice& device) {
    // A repeated report for a known phone is ignored, served or not, so it gets no second session
    // and no second log line.
    if (sessions_.count(device.deviceID) || unserved_.count(device.deviceID)) return;
    const std::string attached = "QuorviMac: iPhone attached (DeviceID " + std::to_string(device.deviceID) + ")";
    if (sessions_.size() >= kMaxPhones) {
        // With 16 sessions the next phone lands here. It stays unserved until its own detach
        // removes the ID, even if a served phone leaves earlier.
        unserved_.insert(device.deviceID);
        log_.standard(attached + " — not served: already " + std::to_string(kMaxPhones) + " phones");
        return;
    }
    std::string name = provisionalName(device.serial);
    std::shared_ptr<PhoneSession> session;
    try {
        // The order number is counted below, once creation has succeeded, so a phone refused a
        // thread uses up no number.
        session = PhoneSession::create(device.deviceID, device.serial, name, attachCounter_ + 1);
    } catch (const std::system_error& error) { // the system refused a thread
        unserved_.insert(device.deviceID);
        log_.standard(attached + " — dropped: " + error.what());
        return;
    }
    ++attachCounter_;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    session->onChange = [weak](PhoneSession&) {
        if (auto self = weak.lock()) self->statusTick();
    };
    const uint32_t deviceID = device.deviceID;
    session->preview().onDidBecomeKey = [weak, deviceID] {
        if (auto self = weak.lock()) self->selectDevice(deviceID);
    };
    session->preview().onAlwaysOnTopChanged = [weak](bool onTop) {
        if (auto self = weak.lock()) self->applyAlwaysOnTop(onTop);
    };
    sessions_[device.deviceID] = session;
    log_.standard("QuorviMac: iPhone attached (DeviceID " + std::to_string(device.deviceID) + ") — " +
                  std::to_string(sessions_.size()) + " phone(s)");
    session->start();
    // A phone attached after discovery began gets its sink started here; for earlier ones
    // startSinkDiscovery does it.
    if (sinkDiscoveryStarted_) session->sink().start();
    statusTick();
    showTraylessPreview();
    lookUpName(device.deviceID, name);
}

void AppDelegate::lookUpName(uint32_t deviceID, const std::string& provisional) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    dispatch::GlobalQueue::async(dispatch::QoS::userInitiated, [weak, deviceID, provisional] {
        std::optional<std::string> name = link::DeviceNameLookup::lookupDeviceName(deviceID);
        if (!name) {
            log::Logger("com.lantrel.QuorviMac", "app")
                .standard("QuorviMac: device name unavailable for DeviceID " + std::to_string(deviceID) +
                          " — using " + provisional);
        }
        // sessions_ belongs to the main thread, so the result is applied there. A missing name is
        // passed on too, because the lookup counts as finished either way.
        dispatch::MainQueue::shared().async([weak, deviceID, name] {
            if (auto self = weak.lock()) self->nameLookupFinished(deviceID, name);
        });
    });
}

void AppDelegate::nameLookupFinished(uint32_t deviceID, const std::optional<std::string>& name) {
    auto it = sessions_.find(deviceID);
    if (it == sessions_.end()) return; // detached while the lookup ran
    if (name) it->second->rename(*name);
    // Marked even when the lookup failed. Otherwise pushPhoneList would leave the phone out; this
    // way it is listed under its provisional name.
    it->second->markNameResolved();
    pushPhoneList();
    statusTick();
}

void AppDelegate::listenerDidDetach(uint32_t deviceID) {
    // Done before the early return, since an unserved phone has no session. Its ID can then be
    // served if it is attached again.
    unserved_.erase(deviceID);
    auto it = sessions_.find(deviceID);
    if (it == sessions_.end()) return;
    // Holds the session past its removal from the map, as the log line, stop and the window still
    // need it.
    auto session = it->second;
    sessions_.erase(it);
    log_.standard("QuorviMac: iPhone detached (" + session->name() + ") — " + std::to_string(sessions_.size()) +
                  " phone(s) left");
    // currentSession would fall back anyway; clearing the selection keeps a later phone with the
    // same ID from being selected unasked.
    if (selectedDeviceID_ == deviceID) selectedDeviceID_.reset();
    session->stop();
    session->preview().hideWindow();
    host_.updateActivationPolicy(false);
    pushPhoneList();
    statusTick();
    showTraylessPreview();
}

// The map is sorted by device ID, which need not follow attachment. If ID 7 attached before ID 3,
// the map yields 3, 7 and the sort turns that into 7, 3.
std::vector<std::shared_ptr<PhoneSession>> AppDelegate::sessionsInOrder() const {
    std::vector<std::shared_ptr<PhoneSession>> out;
    for (auto& [id, s] : sessions_) out.push_back(s);
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a->order() < b->order(); });
    return out;
}

std::shared_ptr<PhoneSession> AppDelegate::currentSession() const {
    if (selectedDeviceID_) {
        auto it = sessions_.find(*selectedDeviceID_);
        if (it != sessions_.end()) return it->second;
    }
    auto ordered = sessionsInOrder();
    return ordered.empty() ? nullptr : ordered.front();
}

void AppDelegate::selectDevice(uint32_t deviceID) {
    if (!sessions_.count(deviceID) || selectedDeviceID_ == deviceID) return;
    selectedDeviceID_ = deviceID;
    statusTick();
}

void AppDelegate::statusTick() {
    auto ordered = sessionsInOrder();
    // Tested before the increment, so ticks 0, 5 and 10 write statistics. Calls from attach,
    // detach and session changes count too, so two reports may be less than five seconds apart.
    if (statusTicks_ % 5 == 0) logStatistics(ordered);
    ++statusTicks_;
    for (const auto& session : ordered) session->refreshPreviewStatistics();
    updateMenu(ordered);
}

void AppDelegate::logStatistics(const std::vector<std::shared_ptr<PhoneSession>>& ordered) {
    for (const auto& session : ordered) {
        const auto& mux = session->mux();
        const auto& decoder = session->decoder();
        const auto& sink = session->sink();
        std::ostringstream line;
        line << "QuorviMac: stats [" << session->name() << "] tunnel=" << (session->isConnected() ? "true" : "false")
             << " nalu=" << mux.naluCount() << " config=" << mux.configCount() << " ping=" << mux.pingCount()
             << " decoded=" << decoder.decodedCount() << " decodeErr=" << decoder.decodeErrorCount()
             << " noSession=" << decoder.noSessionDrops() << " fps=" << session->roundedFPS()
             << " sink=" << sink.state().description() << " sent=" << sink.sentFrames()
             << " dropped=" << sink.droppedFrames() << " superseded=" << sink.supersededFrames()
             << " bpDrop=" << decoder.backpressureDrops() << " conformFail=" << sink.conformFailures()
             << " held=" << sink.heldFramesSent();
        log_.standard(line.str());
    }
    log_.standard("QuorviMac: stats [control] extension=" + sinkWriter_->state().description());
}

// The phones whose names are known, in attachment order, for the camera extension.
void AppDelegate::pushPhoneList() {
    // Until discovery starts this does nothing; startSinkDiscovery then sends the names resolved
    // so far. The list is rebuilt from the current sessions at each call, so a detached phone
    // drops out of it.
    if (!sinkDiscoveryStarted_) return;
    std::vector<shared::QVPhoneIdentity::Entry> entries;
    for (const auto& session : sessionsInOrder()) {
        // A phone waiting for its lookup is left out, so that its provisional name is not
        // published and then changed.
        if (session->nameResolved()) entries.push_back({session->device().serial, session->name()});
    }
    sinkWriter_->setPhoneList(shared::QVPhoneIdentity::encodePhoneList(entries));
}

void AppDelegate::sinkWriterStateChanged(const feed::CameraSinkWriter::State& state) {
    if (menuBar_) {
        menuBar_->setSinkLine(state.statusText());
        menuBar_->setCameraAvailable(state.kind() == feed::CameraSinkWriter::State::Kind::connected);
    }
    if (state.kind() != feed::CameraSinkWriter::State::Kind::connected) return;
    cancelSinkConnectWatchdog();
    // A working connection clears the count, which allows one automatic relaunch again after a
    // later failure.
    if (defaults_) defaults_->setInteger(kRelaunchCountKey, 0);
}

void AppDelegate::handleExtensionState(const extinstall::ExtensionInstaller::State& state) {
    if (state.kind() != extinstall::ExtensionInstaller::State::Kind::installed) {
        if (!sinkDiscoveryStarted_) sinkWriter_->markWaitingForExtension();
        return;
    }
    // Must precede the next test, which would answer a mere reactivation with a relaunch.
    if (sinkDiscoveryStarted_ && extensionInstaller_->isReactivation()) {
        // Started again after it stopped running: the sink writers find its cameras again.
        log_.standard("QuorviMac: camera extension running again — sinks reconnect");
        return;
    }
    if (sinkDiscoveryStarted_) {
        log_.standard("QuorviMac: extension reinstalled mid-session — relaunching to reconnect sink");
        relaunch();
    } else if (extensionInstaller_->didReplaceExtension()) {
        log_.standard("QuorviMac: extension was replaced this launch — relaunching so CMIO can see Quorvi");
        // A process that stays (the relaunch was refused or failed) still looks for the sink.
        if (!relaunch()) startSinkDiscovery();
    } else {
        startSinkDiscovery();
    }
}

void AppDelegate::startSinkDiscovery() {
    if (sinkDiscoveryStarted_) return;
    // Set before pushPhoneList, which returns early while it is false.
    sinkDiscoveryStarted_ = true;
    log_.standard("QuorviMac: extension installed — starting CMIO sink discovery");
    sinkWriter_->start();
    pushPhoneList();
    for (const auto& session : sessionsInOrder()) session->sink().start();
    cancelSinkConnectWatchdog();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    sinkConnectWatchdog_ = dispatch::MainQueue::shared().asyncAfter(sys::Timing::scaled(kSinkConnectWatchdog), [weak] {
        if (auto self = weak.lock()) self->sinkConnectWatchdogFired();
    });
}

void AppDelegate::cancelSinkConnectWatchdog() {
    if (!sinkConnectWatchdog_) return;
    sinkConnectWatchdog_->cancel();
    sinkConnectWatchdog_.reset();
}

void AppDelegate::sinkConnectWatchdogFired() {
    sinkConnectWatchdog_.reset();
    const auto state = sinkWriter_->state();
    if (state.kind() == feed::CameraSinkWriter::State::Kind::connected) return;
    const auto authorization = camera::CaptureAuthorization::statusForVideo();
    // While the camera permission question is open, a missing connection does not yet show that a
    // new process is needed.
    if (authorization == camera::CaptureAuthorization::notDetermined) {
        log_.standard("QuorviMac: sink watchdog deferred — camera permission still undetermined");
        return;
    }
    log_.standard("QuorviMac: sink still not connected 12s after extension installed (" + state.description() +
                  ", camAuth=" + std::to_string(int(authorization)) + ") — relaunching");
    relaunch();
}

// Allows one automatic relaunch between connections. With a stored count of 0 it writes 1, starts
// the relauncher and quits; if the next launch fails to connect, it reads 1 and stays.
// sinkWriterStateChanged writes 0 once the sink connects.
bool AppDelegate::relaunch() {
    cancelSinkConnectWatchdog();
    const int64_t count = defaults_ ? defaults_->integerValue(kRelaunchCountKey).value_or(0) : 0;
    if (count > 0) {
        log_.standard("QuorviMac: sink still not connected after prior relaunch — not relaunching again");
        return false;
    }
    // Without a stored count the next launch could not know it was a relaunch: never loop.
    if (!defaults_ || !defaults_->setInteger(kRelaunchCountKey, count + 1)) {
        log_.standard("QuorviMac: failed to schedule relaunch (the relaunch count cannot be stored)");
        return false;
    }
    // Scheduled before terminate, so that a failure here still leaves the application running. The
    // 900 ms pause gives this process time to leave; otherwise the new one could find it in the
    // instance registry and exit.
    auto relauncher = sys::ApplicationRelauncher::scheduleOpen(host_.bundlePath(), kRelaunchDelay);
    if (!relauncher) {
        log_.standard("QuorviMac: failed to schedule relaunch (" + relauncher.error() + ")");
        return false;
    }
    host_.terminate();
    return true;
}

} // namespace qv::core
