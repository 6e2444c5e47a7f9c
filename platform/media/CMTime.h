#pragma once

#include <cstdint>

namespace qv::media {

// A rational time value: value / timescale seconds. An invalid time (the default) stands
// for "no time". Plain value type.
class CMTime {
public:
    constexpr CMTime() = default;
    static constexpr CMTime make(int64_t value, int32_t timescale) {
        return timescale > 0 ? CMTime(value, timescale, true) : CMTime();
    }
    static constexpr CMTime invalid() { return CMTime(); }
    static constexpr CMTime zero() { return CMTime(0, 1, true); }
    // The nearest time in the given timescale (1,000,000,000 by default).
    static CMTime fromSeconds(double seconds, int32_t timescale = 1000000000);

    constexpr bool isValid() const { return valid_; }
    constexpr int64_t value() const { return value_; }
    constexpr int32_t timescale() const { return timescale_; }
    // value / timescale; 0 for an invalid time.
    double seconds() const { return valid_ ? double(value_) / double(timescale_) : 0.0; }

    // Exact comparisons across timescales; an invalid time equals only an invalid time and
    // orders before every valid one.
    friend bool operator==(const CMTime& a, const CMTime& b) { return compare(a, b) == 0; }
    friend bool operator<(const CMTime& a, const CMTime& b) { return compare(a, b) < 0; }
    static int compare(const CMTime& a, const CMTime& b);

private:
    constexpr CMTime(int64_t value, int32_t timescale, bool valid)
        : value_(value), timescale_(timescale), valid_(valid) {}

    int64_t value_ = 0;
    int32_t timescale_ = 0;
    bool valid_ = false;
};

} // namespace qv::media
