#pragma once

#include "tools/quorvi-sim/SimPhoneApp.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::sim {

// The phone application of every simulated phone: one SimPhoneApp per phone name, made
// with the common options when the phone is first connected to (or first named in a
// command), serving port 2347 of that phone behind the simulated daemon.
//
// Thread-safe.
class SimPhoneApps {
public:
    explicit SimPhoneApps(SimPhoneApp::Options defaults = {});
    ~SimPhoneApps(); // stop()
    SimPhoneApps(const SimPhoneApps&) = delete;
    SimPhoneApps& operator=(const SimPhoneApps&) = delete;

    // Serves port 2347 of every phone of the daemon: a Connect is refused (Number 3) while
    // that phone's application is not listening. The apps must outlive the daemon's stop().
    void registerWith(SimUsbmuxd& daemon);

    // The application of the phone named `name`, made on first use.
    std::shared_ptr<SimPhoneApp> app(const std::string& name);
    // The applications made so far, by phone name.
    std::vector<std::pair<std::string, std::shared_ptr<SimPhoneApp>>> all() const;

    // Changes the options of applications made from now on.
    void updateDefaults(const std::function<void(SimPhoneApp::Options&)>& change);
    SimPhoneApp::Options defaults() const;

    // Stops every application.
    void stop();

private:
    mutable std::mutex lock_;
    SimPhoneApp::Options defaults_;
    std::map<std::string, std::shared_ptr<SimPhoneApp>> apps_;
};

} // namespace qv::sim
