/*
 * Checks the text form of socket addresses in both directions: a table of accepted and refused
 * texts goes through the parser, and addresses built directly are described and parsed back. A
 * text is either UNIX: and a path, or a host and port split at the last colon.
 */
#include "platform/net/SocketAddress.h"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

struct ParseCase {
    const char* text;
    bool valid;
    SocketAddress::Kind kind;
    // Compared with path in a unixPath case and with host in a tcp case; not read when valid is
    // false.
    const char* pathOrHost;
    uint16_t port;
};

TEST(SocketAddressTest, ParsesUsbmuxdAddressFormat) {
    using K = SocketAddress::Kind;
    // Ports run from 1 to 65535: 65536 would wrap to 0 in a uint16_t, and 0 itself is refused.
    const ParseCase cases[] = {
        {"UNIX:/tmp/mux.sock", true, K::unixPath, "/tmp/mux.sock", 0},
        {"UNIX:relative", true, K::unixPath, "relative", 0},
        {"UNIX:", false, K::unixPath, "", 0},
        {"127.0.0.1:27015", true, K::tcp, "127.0.0.1", 27015},
        {"localhost:1", true, K::tcp, "localhost", 1},
        {"[::1]:27015", true, K::tcp, "::1", 27015},
        {"::1:27015", true, K::tcp, "::1", 27015},
        {"host:65535", true, K::tcp, "host", 65535},
        {"host:65536", false, K::tcp, "", 0},
        {"host:0", false, K::tcp, "", 0},
        {"host:-5", false, K::tcp, "", 0},
        {"host:12x", false, K::tcp, "", 0},
        {"host:", false, K::tcp, "", 0},
        {":27015", false, K::tcp, "", 0},
        {"[]:27015", false, K::tcp, "", 0},
        {"/var/run/usbmuxd", false, K::tcp, "", 0},
        {"", false, K::tcp, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = SocketAddress::parseUsbmuxdFormat(c.text);
        ASSERT_EQ(a.has_value(), c.valid);
        if (!a) continue;
        EXPECT_EQ(a->kind, c.kind);
        if (c.kind == K::unixPath) {
            EXPECT_EQ(a->path, c.pathOrHost);
        } else {
            EXPECT_EQ(a->host, c.pathOrHost);
            EXPECT_EQ(a->port, c.port);
        }
    }
}

TEST(SocketAddressTest, DescribeReadsBackAsTheSameAddress) {
    for (const auto& a : {SocketAddress::unixSocket("/run/x.sock"), SocketAddress::tcp("10.0.0.2", 27015),
                          SocketAddress::tcp("::1", 5000)}) {
        auto back = SocketAddress::parseUsbmuxdFormat(a.describe());
        ASSERT_TRUE(back) << a.describe();
        EXPECT_EQ(back->kind, a.kind);
        EXPECT_EQ(back->path, a.path);
        EXPECT_EQ(back->host, a.host);
        EXPECT_EQ(back->port, a.port);
    }
    // The round trip alone would not prove the brackets, since the parser also takes ::1:5000
    // without them.
    EXPECT_EQ(SocketAddress::tcp("::1", 5000).describe(), "[::1]:5000");
}

} // namespace
} // namespace qv::net
