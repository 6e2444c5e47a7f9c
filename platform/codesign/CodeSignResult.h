#pragma once

#include "platform/codesign/CodeSignStatus.h"

#include <utility>
#include <variant>

namespace qv::codesign {

// A value, or the status (never success) that prevented it.
template <class T> class CodeSignResult {
public:
    CodeSignResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // `status` must not be success; a success status is turned into errSecCSInternalError.
    CodeSignResult(CodeSignStatus status)
        : v_(std::in_place_index<1>,
             status.ok() ? CodeSignStatus(errSecCSInternalError) : std::move(status)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    // Success when ok().
    CodeSignStatus status() const { return ok() ? CodeSignStatus() : std::get<1>(v_); }

private:
    std::variant<T, CodeSignStatus> v_;
};

} // namespace qv::codesign
