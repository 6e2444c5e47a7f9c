#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::media {

// Writes of whole pictures that bypass the caches (x86 streaming stores; elsewhere, plain
// stores). A picture written here is read next by another thread or process, not by the
// writer: ordinary stores would first fetch every destination line, from memory or from
// another core's cache, only to overwrite it whole, and would push the writer core's own
// working set (a decoder's code and tables, say) out of its caches on the way.
//
// The stores are weakly ordered: call fence() after the last of them, before the picture
// is published to another thread (copy() fences itself). Stateless; any thread.
class StreamingStores {
public:
    // memcpy(to, from, bytes), the destination bypassing the caches; fenced.
    static void copy(uint8_t* to, const uint8_t* from, size_t bytes);

    // out[2i] = u[i], out[2i+1] = v[i] for i < count: a CbCr row from separate Cb and Cr
    // rows. Streams where out is 16-byte aligned; not fenced (rows come in a loop).
    static void interleave(uint8_t* out, const uint8_t* u, const uint8_t* v, int count);

    // Orders the streaming stores made so far before the stores that follow.
    static void fence();

    // Below this, copy() is a plain memcpy: a small copy's lines are as cheap to fetch as to
    // stream, and a reader on the same core finds them in cache.
    static constexpr size_t kMinimumBytes = 16 * 1024;
};

} // namespace qv::media
