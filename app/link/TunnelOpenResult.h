#pragma once

#include "platform/net/Socket.h"
#include "platform/sys/Result.h"

namespace qv::link {

// The outcome of a Connect through usbmuxd: the connected socket, or why it failed.
using TunnelOpenResult = sys::Result<net::Socket>;

} // namespace qv::link
