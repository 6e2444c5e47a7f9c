/*
 * Builds one line in a fixed member buffer and writes it to a descriptor. Each appending method
 * goes through text(), the one place that checks the capacity, so calls can be chained in any
 * order and are cut at the same limit.
 */
#include "platform/sys/SignalSafeLine.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qv::sys {

SignalSafeLine& SignalSafeLine::text(std::string_view text) {
    for (char c : text) {
        if (length_ == kCapacity) break;
        buffer_[length_++] = c;
    }
    return *this;
}

SignalSafeLine& SignalSafeLine::number(int64_t value) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Unsigned negation gives the right magnitude even for the lowest int64_t, whose positive
    // counterpart does not fit the signed type.
    uint64_t magnitude = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (negative) text("-");
    while (n > 0) {
        const char c = digits[--n];
        text({&c, 1});
    }
    return *this;
}

SignalSafeLine& SignalSafeLine::hex(uintptr_t value) {
    char digits[2 * sizeof value];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value > 0);
    text("0x");
    while (n > 0) {
        const char c = digits[--n];
        text({&c, 1});
    }
    return *this;
}

SignalSafeLine& SignalSafeLine::seconds(int64_t milliseconds) {
    if (milliseconds < 0) {
        text("-");
        milliseconds = -milliseconds;
    }
    // Rounds to the nearest hundredth: 1049 ms gives 105, printed as "1.05 s" with the zero added
    // below.
    const int64_t hundredths = (milliseconds + 5) / 10;
    number(hundredths / 100).text(".");
    if (hundredths % 100 < 10) text("0");
    return number(hundredths % 100).text(" s");
}

SignalSafeLine& SignalSafeLine::signalName(int signal) {
    // sigabbrev_np reads a constant table: no lock, no allocation.
    if (const char* name = ::sigabbrev_np(signal)) return text("SIG").text(name);
    return text("signal ").number(signal);
}

void SignalSafeLine::writeTo(int fd) const {
    // The extra byte holds the line feed, so text and line feed can go out in a single write.
    char line[kCapacity + 1];
    std::memcpy(line, buffer_, length_);
    line[length_] = '\n';
    const char* next = line;
    size_t left = length_ + 1;
    while (left > 0) {
        const ssize_t n = ::write(fd, next, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        next += n;
        left -= size_t(n);
    }
}

} // namespace qv::sys
