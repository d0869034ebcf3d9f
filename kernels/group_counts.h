// Per-segment counts of the protected groups by outcome: one pass over a segment's rows gives
// its volume and its privileged/unprivileged positive/negative counts.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ruko::kernels {

struct GroupCounts {
    std::int64_t volume = 0, priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0;
};

// Flags are 0/1 per row; a row may be in both groups (a value listed for both) or in neither.
// The segment is given by its rows' positions: work in proportion to its rows.
inline GroupCounts group_counts_at(const std::uint32_t *rows, std::size_t count, const std::uint8_t *positive,
                                   const std::uint8_t *negative, const std::uint8_t *privileged,
                                   const std::uint8_t *unprivileged) {
    GroupCounts c;
    c.volume = static_cast<std::int64_t>(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t i = rows[k];
        c.priv_pos += privileged[i] & positive[i];
        c.priv_neg += privileged[i] & negative[i];
        c.unpriv_pos += unprivileged[i] & positive[i];
        c.unpriv_neg += unprivileged[i] & negative[i];
    }
    return c;
}

}  // namespace ruko::kernels
