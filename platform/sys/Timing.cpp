/*
 * Supplies the factor for shortened waits: a positive override wins, otherwise the environment's
 * value applies.
 */
#include "platform/sys/Timing.h"

#include <atomic>
#include <cstdlib>

namespace qv::sys {

namespace {
std::atomic<double> overrideScale{0.0};

double environmentScale() {
    const char* text = std::getenv("QUORVI_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Written as a negated range so that NaN is rejected too; 0 or 5 also gives 1.0.
    if (end == text || !(v >= 0.001 && v <= 1.0)) return 1.0;
    return v;
}
} // namespace

double Timing::scale() {
    double o = overrideScale.load(std::memory_order_relaxed);
    if (o > 0) return o;
    // Initialised once, so later changes to the variable have no effect.
    static const double fromEnv = environmentScale();
    return fromEnv;
}

void Timing::setScaleForTesting(double scale) { overrideScale.store(scale, std::memory_order_relaxed); }
double Timing::scaleOverrideForTesting() { return overrideScale.load(std::memory_order_relaxed); }

} // namespace qv::sys
