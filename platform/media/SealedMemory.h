#pragma once

#include "platform/io/UniqueFd.h"
#include "platform/media/MemoryMapping.h"
#include "platform/sys/Result.h"

#include <string>
#include <variant>

namespace qv::media {

// Shared memory that can cross to another process without a copy: an anonymous memory file
// (memfd) of fixed size, sealed so that nobody can shrink or grow it (a peer holding the
// descriptor cannot make our mapping fault), mapped into this process. Memory made here is
// written only through the creator's own mapping: a peer that is handed the descriptor can
// read it and never change it. Move-only; the descriptor and the mapping go when it is
// destroyed.
class SealedMemory {
public:
    enum class Access { readOnly, readWrite };

    // New zero-filled memory of `size` bytes, mapped read-write here, then sealed against
    // shrinking, growing, any other writable mapping or write, and further sealing. `name`
    // shows in /proc/<pid>/fd for debugging.
    static sys::Result<SealedMemory> create(size_t size, const char* name);

    // Memory received from another process: accepted only if it is a memfd sealed against
    // shrinking and growing and exactly `size` bytes long; then mapped with `access`.
    static sys::Result<SealedMemory> adopt(io::UniqueFd fd, size_t size, Access access);

    SealedMemory(SealedMemory&&) noexcept = default;
    SealedMemory& operator=(SealedMemory&&) noexcept = default;

    uint8_t* data() const { return mapping_.data(); }
    size_t size() const { return mapping_.size(); }
    bool writable() const { return mapping_.writable(); }

    // The descriptor, owned here (pass it to SCM_RIGHTS, which duplicates it).
    int fd() const { return fd_.get(); }
    // A duplicate descriptor (close-on-exec) for the caller to own.
    io::UniqueFd duplicateFd() const;

private:
    SealedMemory(io::UniqueFd fd, MemoryMapping mapping) : fd_(std::move(fd)), mapping_(std::move(mapping)) {}

    io::UniqueFd fd_;
    MemoryMapping mapping_;
};

} // namespace qv::media
