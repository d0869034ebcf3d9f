// Per-segment counts of the protected groups by outcome: one pass over the rows of a segment
// mask gives the segment's volume and its privileged/unprivileged positive/negative counts.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ruko::kernels {

struct GroupCounts {
    std::int64_t volume = 0, priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0;
};

// Flags are 0/1 per row; a row may be in both groups (a value listed for both) or in neither.
inline GroupCounts group_counts(const std::uint8_t *segment, const std::uint8_t *positive, const std::uint8_t *negative,
                                const std::uint8_t *privileged, const std::uint8_t *unprivileged, std::size_t n) {
    GroupCounts c;
    for (std::size_t i = 0; i < n; ++i) {
        if (!segment[i]) continue;
        ++c.volume;
        c.priv_pos += privileged[i] & positive[i];
        c.priv_neg += privileged[i] & negative[i];
        c.unpriv_pos += unprivileged[i] & positive[i];
        c.unpriv_neg += unprivileged[i] & negative[i];
    }
    return c;
}

}  // namespace ruko::kernels
