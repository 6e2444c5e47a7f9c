/*
 * Keeps one application per phone name and connects them to the daemon's port service. Service
 * callbacks and commands both go through app(), so they act on the same object.
 */
#include "tools/quorvi-sim/SimPhoneApps.h"

namespace qv::sim {

SimPhoneApps::SimPhoneApps(SimPhoneApp::Options defaults) : defaults_(std::move(defaults)) {}

SimPhoneApps::~SimPhoneApps() {
    stop();
}

void SimPhoneApps::registerWith(SimUsbmuxd& daemon) {
    SimUsbmuxd::PortService service;
    // Looked up by name, not by serial or id: a phone attached again under its old name meets its
    // earlier application.
    service.serve = [this](net::Socket socket, const SimUsbmuxd::Phone& phone) {
        app(phone.name)->serve(std::move(socket));
    };
    service.accepting = [this](const SimUsbmuxd::Phone& phone) { return app(phone.name)->isListening(); };
    daemon.registerPortService(SimPhoneApp::kPort, service);
}

std::shared_ptr<SimPhoneApp> SimPhoneApps::app(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    auto& slot = apps_[name];
    if (!slot) {
        SimPhoneApp::Options options = defaults_;
        options.label = name;
        slot = std::make_shared<SimPhoneApp>(options);
    }
    return slot;
}

std::vector<std::pair<std::string, std::shared_ptr<SimPhoneApp>>> SimPhoneApps::all() const {
    std::lock_guard<std::mutex> lock(lock_);
    return {apps_.begin(), apps_.end()};
}

// The change runs with lock_ held, so it must not call back into this object.
void SimPhoneApps::updateDefaults(const std::function<void(SimPhoneApp::Options&)>& change) {
    std::lock_guard<std::mutex> lock(lock_);
    change(defaults_);
}

SimPhoneApp::Options SimPhoneApps::defaults() const {
    std::lock_guard<std::mutex> lock(lock_);
    return defaults_;
}

// all() returns a copy, so lock_ is free while the applications stop.
void SimPhoneApps::stop() {
    for (auto& [name, app] : all())
        app->stop();
}

} // namespace qv::sim
