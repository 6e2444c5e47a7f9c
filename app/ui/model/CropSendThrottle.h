#pragma once

#include <chrono>
#include <optional>

namespace qv::ui {

// When a locally edited crop goes to the phone: at once, unless the last one went out at
// most kInterval ago, in which case the edit waits for a trailing send kInterval after it
// (each new edit replaces the waiting one). A forced edit (the end of a gesture, a released
// slider, a key) always goes at once, so the final value is never left waiting. At most one
// crop per kInterval leaves while the user drags, and the last one carries the final crop.
//
// A plain value driven with the caller's clock; its owner runs the trailing send.
class CropSendThrottle {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::microseconds kInterval{33333}; // 1/30 s

    enum class Decision { sendNow, sendLater };

    // A local edit at `now`. sendNow counts as sent at `now`; sendLater asks the owner to call
    // sent() when its trailing send goes out, kInterval from now.
    Decision edit(TimePoint now, bool force);
    // The trailing send went out at `now`.
    void sent(TimePoint now) { lastSent_ = now; }
    std::optional<TimePoint> lastSent() const { return lastSent_; }

private:
    std::optional<TimePoint> lastSent_;
};

} // namespace qv::ui
