/*
 * Shortens waits by a factor taken from an in-process override or, without one, from an
 * environment variable. Calls to scaled() arrive in scaledBy, where a positive override is applied
 * as it is, while the environment's scale goes through boundedScale and its floor.
 */
#include "platform/sys/Timing.h"

#include "platform/log/Logger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qv::sys {

namespace {
std::atomic<double> overrideScale{0.0};

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

double environmentScale() {
    // Initialised once even when several threads arrive together, so the note is logged at most
    // once and later changes to the variable have no effect.
    static const double scale = [] {
        const Timing::Setting setting = Timing::fromEnvironment(std::getenv("QUORVI_TIME_SCALE"));
        if (!setting.note.empty()) log::Logger("com.lantrel.timing", "timing").standard(setting.note);
        return setting.scale;
    }();
    return scale;
}
} // namespace

Timing::Setting Timing::fromEnvironment(const char* text) {
    if (!text || !*text) return {};
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    const std::string given = std::string("QUORVI_TIME_SCALE=") + text;
    // The range test is negated as a whole so that NaN, for which both comparisons are false, is
    // refused too.
    if (end == text || *end != '\0' || !(v > 0 && v <= 1.0))
        return {1.0, given + " is not a number in (0, 1]: ignored, waits keep their length"};
    const double scale = std::max(v, kLowestScale);
    std::string note = "timing scaled by " + number(scale) + " (" + given;
    if (scale != v) note += ", raised to the lowest allowed, " + number(kLowestScale);
    note += "): waits, retries and time-outs are shorter than the product's, none under " +
            number(std::chrono::duration<double>(kShortestWait).count()) + " s";
    if (scale == 1.0) note.clear();
    return {scale, note};
}

std::chrono::nanoseconds Timing::boundedScale(std::chrono::nanoseconds d, double scale) {
    const auto scaledLength = std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(d.count()) * scale));
    // With scale 0.1, a wait of 1 s becomes 100 ms and is raised to 250 ms; a wait of 200 ms has
    // itself as the floor and stays 200 ms.
    const auto floor = std::min<std::chrono::nanoseconds>(d, kShortestWait);
    return std::max(scaledLength, floor);
}

std::chrono::nanoseconds Timing::scaledBy(std::chrono::nanoseconds d) {
    const double o = overrideScale.load(std::memory_order_relaxed);
    if (o > 0) return std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(d.count()) * o));
    const double s = environmentScale();
    return s == 1.0 ? d : boundedScale(d, s);
}

double Timing::scale() {
    const double o = overrideScale.load(std::memory_order_relaxed);
    return o > 0 ? o : environmentScale();
}

void Timing::setScaleForTesting(double scale) { overrideScale.store(scale, std::memory_order_relaxed); }
double Timing::scaleOverrideForTesting() { return overrideScale.load(std::memory_order_relaxed); }

} // namespace qv::sys
