#pragma once

#include "platform/media/SampleBuffer.h"

#include <cstdint>

namespace qv::camera {

// A reader of a source stream inside the extension's own process, beside the clients of the
// service socket (the system camera publisher is one). It counts as one more reader: the
// stream's source is started with the first reader of any kind and stopped after the last.
//
// Threads: both calls arrive on the camera service's I/O queue, which never waits for a
// reader: sourceFrame must take its reference to the picture and return at once. A reader
// that falls behind drops pictures itself.
class CMIOExtensionLocalReader {
public:
    virtual ~CMIOExtensionLocalReader() = default;

    // A picture of the stream, captured at `hostTimeNanos` on the host clock.
    virtual void sourceFrame(const media::SampleBuffer::Ptr& sample, uint64_t hostTimeNanos) = 0;
    // The stream ended under the reader (its device was withdrawn, or the service stopped):
    // no picture follows, and the reader is no longer registered.
    virtual void sourceEnded() {}
};

} // namespace qv::camera
