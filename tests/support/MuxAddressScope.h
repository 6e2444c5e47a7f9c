#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::test {

// Points $USBMUXD_SOCKET_ADDRESS at a test daemon for the scope's life, then restores the
// previous value. Set it before starting anything that reads it on another thread.
class MuxAddressScope {
public:
    explicit MuxAddressScope(const std::string& address) {
        if (const char* old = std::getenv(kName)) previous_ = old;
        ::setenv(kName, address.c_str(), 1);
    }
    ~MuxAddressScope() {
        if (previous_) {
            ::setenv(kName, previous_->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }
    MuxAddressScope(const MuxAddressScope&) = delete;
    MuxAddressScope& operator=(const MuxAddressScope&) = delete;

private:
    static constexpr const char* kName = "USBMUXD_SOCKET_ADDRESS";
    std::optional<std::string> previous_;
};

} // namespace qv::test
