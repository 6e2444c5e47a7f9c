/*
 * Typed reads of a property-list value: each getter checks which alternative the variant holds and
 * answers nothing, or false, on a mismatch instead of throwing.
 */
#include "platform/plist/PlistValue.h"

#include <cmath>

namespace qv::plist {

// Hands out the stored bits: UINT64_MAX comes back as -1, so check isUnsignedInteger() too.
std::optional<int64_t> PlistValue::integer() const {
    if (const auto* i = std::get_if<Integer>(&v_)) return i->value;
    return std::nullopt;
}

bool PlistValue::isUnsignedInteger() const {
    const auto* i = std::get_if<Integer>(&v_);
    return i != nullptr && i->isUnsigned;
}

std::optional<bool> PlistValue::boolean() const {
    if (const auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<double> PlistValue::real() const {
    if (const auto* r = std::get_if<double>(&v_)) return *r;
    if (const auto* i = std::get_if<Integer>(&v_)) {
        // Without the step through uint64_t, 2^63, stored as INT64_MIN, would read as a negative
        // real.
        if (i->isUnsigned) return static_cast<double>(static_cast<uint64_t>(i->value));
        return static_cast<double>(i->value);
    }
    return std::nullopt;
}

std::optional<int64_t> PlistValue::numberAsInteger() const {
    if (const auto* i = std::get_if<Integer>(&v_)) {
        // An unsigned value beyond int64 has no int64 reading.
        if (i->isUnsigned && i->value < 0) return std::nullopt;
        return i->value;
    }
    if (const auto* r = std::get_if<double>(&v_)) {
        // NaN would slip past both range comparisons below, and casting it to int64_t is
        // undefined.
        if (!std::isfinite(*r)) return std::nullopt;
        double t = std::trunc(*r);
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
        return static_cast<int64_t>(t);
    }
    return std::nullopt;
}

bool PlistValue::operator==(const PlistValue& other) const {
    // The alternatives must match too: integer 1 differs from real 1.0 and from true.
    return v_ == other.v_;
}

const PlistValue* find(const Dictionary& dict, const std::string& key) {
    auto it = dict.find(key);
    // The pointer leads into dict and dangles once that entry is erased.
    return it == dict.end() ? nullptr : &it->second;
}

} // namespace qv::plist
