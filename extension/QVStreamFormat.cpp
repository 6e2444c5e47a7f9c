/*
 * Holds the fixed list of stream formats and brings requested indices and frame durations into it.
 * Callers may pass an index from outside: clampFormatIndex makes it valid before the table is
 * read, and snapFrameDuration then picks among that entry's rates, falling back on
 * defaultFrameRate.
 */
#include "extension/QVStreamFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qv::ext {

const std::vector<QVStreamFormat>& streamFormatTable() {
    // Never destroyed: a camera's placeholder timer may still read it on its own queue while
    // the process's statics are being destroyed at exit.
    static const auto* const table = new std::vector<QVStreamFormat>{
        {1920, 1080, {30, 50, 60}},
        {3840, 2160, {30, 50, 60}},
        {1280, 720, {30, 50, 60}},
    };
    return *table;
}

int32_t defaultFrameRate(const QVStreamFormat& format) {
    if (format.frameRates.empty()) return 30;
    if (std::find(format.frameRates.begin(), format.frameRates.end(), 30) != format.frameRates.end())
        return 30;
    return *std::min_element(format.frameRates.begin(), format.frameRates.end());
}

int clampFormatIndex(long long index) {
    const auto& table = streamFormatTable();
    if (table.empty()) std::abort(); // the table is a constant with three entries
    if (index < 0) return 0;
    // With three entries, 7 becomes 2. The comparison is made in long long, so a huge index is not
    // cut to int first.
    if (index >= static_cast<long long>(table.size())) return static_cast<int>(table.size()) - 1;
    return static_cast<int>(index);
}

media::CMTime snapFrameDuration(std::optional<media::CMTime> requested, long long index) {
    const QVStreamFormat& format = streamFormatTable()[static_cast<size_t>(clampFormatIndex(index))];
    const bool usable =
        requested && requested->isValid() && requested->seconds() > 0 && std::isfinite(requested->seconds());
    if (usable) {
        const double wanted = requested->seconds();
        std::optional<media::CMTime> best;
        double bestDistance = 0;
        for (int32_t rate : format.frameRates) {
            if (rate <= 0) continue;
            const media::CMTime candidate = media::CMTime::make(1, rate);
            // Distance is measured in seconds, not in rates: a request of 1/40 s (0.025) lies
            // 0.0083 from 1/30 and 0.005 from 1/50, so 50 fps wins although 40 is midway between
            // the rates.
            const double distance = std::fabs(candidate.seconds() - wanted);
            if (!best || distance < bestDistance) {
                best = candidate;
                bestDistance = distance;
            }
        }
        if (best) return *best;
    }
    return media::CMTime::make(1, defaultFrameRate(format));
}

} // namespace qv::ext
