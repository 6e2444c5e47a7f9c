// A stand-in application for the extension installer's tests; placed in a test bundle as
// Contents/MacOS/QuorviMac beside the stand-in extension.
//
//   extinstall_test_app activate [--stay]
//       activates the extension and prints "state <name>" at every state change; at the
//       first state after activating it prints "menu <menu text>", "replaced <0|1>" and
//       "done", then exits (with --stay: runs on, reporting states, until a line or the end
//       of stdin).
//   extinstall_test_app deactivate
//       stops the active extension; prints "deactivated" or "deactivate failed <code>".
// Log lines go to stderr as they are.

#include "app/extension-install/ExtensionInstaller.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/extmanager/OSSystemExtensionManager.h"
#include "platform/extmanager/OSSystemExtensionRequest.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace qv;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class Deactivation : public extmanager::OSSystemExtensionRequestDelegate {
public:
    bool finished = false;
    extmanager::OSSystemExtensionReplacementAction
    actionForReplacingExtension(const extmanager::OSSystemExtensionRequest&,
                                const extmanager::OSSystemExtensionProperties&,
                                const extmanager::OSSystemExtensionProperties&) override {
        return extmanager::OSSystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval(const extmanager::OSSystemExtensionRequest&) override {}
    void didFinishWithResult(const extmanager::OSSystemExtensionRequest&,
                             extmanager::OSSystemExtensionRequestResult) override {
        say("deactivated");
        finished = true;
    }
    void didFailWithError(const extmanager::OSSystemExtensionRequest&,
                          const extmanager::OSSystemExtensionError& error) override {
        say("deactivate failed " + std::to_string(error.code()));
        finished = true;
    }
};

int activate(bool stay) {
    auto installer = extinstall::ExtensionInstaller::create();
    bool done = false;
    installer->onStateChange = [&](const extinstall::ExtensionInstaller::State& state) {
        say("state " + state.name());
        if (state.kind() == extinstall::ExtensionInstallerState::Kind::activating) return;
        say("menu " + state.menuText());
        say(std::string("replaced ") + (installer->didReplaceExtension() ? "1" : "0"));
        done = true;
    };
    installer->activate();
    if (!dispatch::MainQueue::shared().pumpUntil([&] { return done; }, 30s)) {
        say("timeout");
        return 3;
    }
    say("done");
    if (stay) {
        std::atomic<bool> told{false};
        std::thread([&told] {
            std::string line;
            std::getline(std::cin, line);
            told = true;
        }).detach();
        dispatch::MainQueue::shared().pumpUntil([&] { return told.load(); }, 600s);
    }
    return 0;
}

int deactivate() {
    auto delegate = std::make_shared<Deactivation>();
    auto request = extmanager::OSSystemExtensionRequest::deactivationRequest(
        extinstall::ExtensionInstaller::kExtensionIdentifier, extmanager::OSSystemExtensionRequest::mainQueue());
    request->setDelegate(delegate);
    extmanager::OSSystemExtensionManager::shared().submitRequest(request);
    return dispatch::MainQueue::shared().pumpUntil([&] { return delegate->finished; }, 30s) ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    dispatch::MainQueue::shared().becomeMainThread();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "activate") return activate(argc > 2 && std::string(argv[2]) == "--stay");
    if (mode == "deactivate") return deactivate();
    std::fprintf(stderr, "usage: extinstall_test_app activate [--stay] | deactivate\n");
    return 64;
}
