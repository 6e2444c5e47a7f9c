/*
 * Turns the length of an extension's runs into the pause before its next start; ended() measures
 * from the time the last started() stored.
 */
#include "platform/extmanager/RestartBackoff.h"

namespace qv::extmanager {

void RestartBackoff::started() {
    startedAt_ = clock_.now();
}

RestartBackoff::Decision RestartBackoff::ended() {
    using namespace std::chrono;
    const auto ranFor = duration_cast<milliseconds>(clock_.now() - startedAt_);
    if (ranFor >= kSteadyRun) endsInARow_ = 0;
    ++endsInARow_;
    Decision decision{kQuickPause, ranFor, endsInARow_, false};
    if (endsInARow_ > kQuickRestarts) {
        decision.backingOff = true;
        milliseconds pause = kFirstBackoff;
        // Ends 4, 5, 6, 7 and 8 in a row give 1, 2, 4, 8 and 16 s; stopping at the cap keeps a
        // long streak from overflowing the pause.
        for (int beyond = endsInARow_ - kQuickRestarts - 1; beyond > 0 && pause < kMaxBackoff; --beyond)
            pause *= 2;
        decision.pause = pause < kMaxBackoff ? pause : milliseconds(kMaxBackoff);
    }
    return decision;
}

} // namespace qv::extmanager
