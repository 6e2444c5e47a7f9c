/*
 * Finds NAL units in a byte stream by scanning for start codes, either to list them all or to look
 * only for the first coded slice. Nothing is copied, so the views from split are valid only as
 * long as the caller's bytes.
 */
#include "app/video/AnnexB.h"

#include "platform/media/NalUnitKind.h"

namespace qv::video {

std::vector<std::span<const uint8_t>> AnnexB::split(std::span<const uint8_t> bytes) {
    std::vector<std::span<const uint8_t>> units;
    const size_t n = bytes.size();
    if (n < 4) return units;
    const uint8_t* b = bytes.data();
    size_t unitStart = 0;
    bool inUnit = false;
    // Ends the open unit just before a start code. In 00 00 00 01 67 00 00 01 68 it yields 67 and
    // then, at the end, 68.
    auto close = [&](size_t end) {
        if (inUnit && end > unitStart) units.emplace_back(b + unitStart, end - unitStart);
    };
    size_t i = 0;
    while (i + 3 <= n) {
        if (b[i] == 0 && b[i + 1] == 0) {
            if (b[i + 2] == 1) {
                close(i);
                inUnit = true;
                unitStart = i + 3;
                i += 3;
                continue;
            }
            if (b[i + 2] == 0 && i + 4 <= n && b[i + 3] == 1) {
                close(i);
                inUnit = true;
                unitStart = i + 4;
                i += 4;
                continue;
            }
        }
        ++i;
    }
    close(n);
    return units;
}

bool AnnexB::containsKeyFrame(std::span<const uint8_t> accessUnit, bool hevc) {
    const size_t n = accessUnit.size();
    if (n < 4) return false;
    const uint8_t* b = accessUnit.data();
    // The bound leaves room for the header byte after the pattern. A 4-byte start code matches
    // too, one byte later.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        const media::NalUnitKind kind = media::nalUnitKind(b[i + 3], hevc);
        if (kind != media::NalUnitKind::other) return kind == media::NalUnitKind::randomAccess;
    }
    return false;
}

} // namespace qv::video
