#pragma once

#include "platform/sys/Timing.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::test {

// Sets one environment variable (or unsets it, given nothing) for the scope's life and puts
// the previous value back when it goes, also when the test failed on the way. Set it before
// starting anything that reads the variable on another thread.
class EnvScope {
public:
    EnvScope(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        set(value);
    }
    ~EnvScope() { set(previous_); }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> previous_;
};

// Points $USBMUXD_SOCKET_ADDRESS at a test daemon.
class MuxAddressScope : public EnvScope {
public:
    explicit MuxAddressScope(const std::string& address) : EnvScope("USBMUXD_SOCKET_ADDRESS", address) {}
};

// Overrides the process's time scale (sys::Timing) for the scope's life, then restores the
// override that was in force before.
class TimeScaleScope {
public:
    explicit TimeScaleScope(double scale) : previous_(sys::Timing::scaleOverrideForTesting()) {
        sys::Timing::setScaleForTesting(scale);
    }
    ~TimeScaleScope() { sys::Timing::setScaleForTesting(previous_); }
    TimeScaleScope(const TimeScaleScope&) = delete;
    TimeScaleScope& operator=(const TimeScaleScope&) = delete;

private:
    double previous_;
};

} // namespace qv::test
