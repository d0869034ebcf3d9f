// Group resampling: the four cells of a group (protected group by outcome) and the copy of
// chosen rows into a new buffer. The draws themselves stay with the caller's generator.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruko::kernels {

// Per-row 0/1 flag of `values[i]` equal to one of `targets` (numbers compared by value).
template <typename T>
void member_flags(const T *values, std::size_t n, const T *targets, std::size_t k, std::uint8_t *out) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t hit = 0;
        for (std::size_t t = 0; t < k && !hit; ++t) hit = values[i] == targets[t];
        out[i] = hit;
    }
}

// The cells in their fixed order: unprivileged positive, privileged positive, unprivileged
// negative, privileged negative. A row in both groups is in two cells.
struct CellFlags {
    const std::uint8_t *positive, *negative, *privileged, *unprivileged;
    std::size_t rows;
};

// Rows per cell.
std::array<std::int64_t, 4> cell_counts(const CellFlags &f);
// Ascending row positions per cell; out[c] has room for counts[c] = cell_counts(f)[c] entries.
void cell_positions(const CellFlags &f, const std::array<std::int64_t, 4> &counts,
                    const std::array<std::int64_t *, 4> &out);

// Row positions into a source, one run of them.
struct PositionRun {
    const std::int64_t *positions;
    std::size_t count;
};
// Copies the source rows (of `row_bytes` bytes) at the positions of every run, run after run, to
// consecutive rows of `target`; positions must lie inside the source. Large copies are split
// across threads.
void gather_rows(const char *source, std::size_t row_bytes, const std::vector<PositionRun> &runs, char *target);

}  // namespace ruko::kernels
