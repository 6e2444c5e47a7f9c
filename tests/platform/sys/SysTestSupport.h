#pragma once

#include "platform/sys/ProcessSpawner.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::sys::testing {

using qv::test::EnvScope;
using qv::test::TempDir;

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Polls the condition until it holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Starts this test program again running only the named (disabled) test, as a helper process
// for tests that need a second process. The environment pairs are passed to it.
inline Result<ChildProcess> spawnTestHelper(const std::string& testName,
                                            std::vector<std::pair<std::string, std::string>> environment) {
    auto self = ProcessSpawner::currentExecutablePath();
    if (!self) return Result<ChildProcess>::failure(self.error());
    SpawnOptions options;
    options.environment = std::move(environment);
    options.standardOutput = SpawnOptions::Output::discard();
    return ProcessSpawner::spawn(
        {self->string(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + testName}, options);
}

// The value of an environment variable set for a helper process, or empty.
inline std::string helperEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace qv::sys::testing
