/*
 * Builds lines of text by chained appends, then reads them back through view() or sends them
 * through a pipe with writeTo(), checking the number formats, the cut at the capacity and the
 * final newline.
 */
#include "platform/sys/SignalSafeLine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

using qv::sys::SignalSafeLine;

TEST(SignalSafeLineTest, WritesNumbersSecondsAndSignalsAsText) {
    struct Case {
        SignalSafeLine line;
        std::string expected;
    };
    // seconds() takes milliseconds and rounds to hundredths: 1234 gives 1.23, 1236 gives 1.24.
    Case cases[] = {
        {SignalSafeLine().number(0), "0"},
        {SignalSafeLine().number(-42).text(" ").number(9'000'000'000), "-42 9000000000"},
        {SignalSafeLine().hex(0xdeadbeef), "0xdeadbeef"},
        {SignalSafeLine().seconds(100), "0.10 s"},
        {SignalSafeLine().seconds(1234), "1.23 s"},
        {SignalSafeLine().seconds(1236), "1.24 s"},
        {SignalSafeLine().seconds(16000), "16.00 s"},
        {SignalSafeLine().signalName(SIGSEGV).text(", ").signalName(SIGKILL), "SIGSEGV, SIGKILL"},
        {SignalSafeLine().signalName(1000), "signal 1000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.line.view(), c.expected);
}

TEST(SignalSafeLineTest, CutsWhatDoesNotFitAndWritesOneWholeLine) {
    SignalSafeLine line;
    // Two places are left for five characters, so "bc" goes in and "def" is dropped.
    line.text(std::string(SignalSafeLine::kCapacity - 2, 'a')).text("bcdef");
    EXPECT_EQ(line.view().size(), SignalSafeLine::kCapacity);
    EXPECT_EQ(line.view().substr(SignalSafeLine::kCapacity - 3), "abc");

    // The array hides the function of the same name, hence ::pipe below.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // No newline is appended here; writeTo() adds it.
    SignalSafeLine().text("fatal: ").signalName(SIGABRT).writeTo(pipe[1]);
    char buffer[64] = {};
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, size_t(n > 0 ? n : 0)), "fatal: SIGABRT\n");
    ::close(pipe[0]);
    ::close(pipe[1]);
}
