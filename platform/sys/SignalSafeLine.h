#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::sys {

// One log line put together and written with nothing but stack memory and write(2): usable in
// a signal handler and in the child of a fork of a multi-threaded process, where allocating or
// locking is not safe. Text beyond the buffer is cut; the line always ends with a line feed.
// Not thread-safe (a stack object of one caller).
class SignalSafeLine {
public:
    static constexpr size_t kCapacity = 512;

    SignalSafeLine& text(std::string_view text);
    SignalSafeLine& number(int64_t value);
    SignalSafeLine& hex(uintptr_t value);
    // Milliseconds as seconds with two decimals: "1.25 s".
    SignalSafeLine& seconds(int64_t milliseconds);
    // A signal by its name ("SIGSEGV"), or "signal <n>" when it has none.
    SignalSafeLine& signalName(int signal);

    std::string_view view() const { return {buffer_, length_}; }
    // Writes the line and its line feed to `fd` in one write (retried on EINTR).
    void writeTo(int fd) const;

private:
    char buffer_[kCapacity + 1];
    size_t length_ = 0;
};

} // namespace qv::sys
