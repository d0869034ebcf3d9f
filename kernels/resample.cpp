#include "kernels/resample.h"

#include <cstring>

#include "kernels/parallel.h"

namespace ruko::kernels {

namespace {
// Whether row i is in cell c, in the fixed cell order.
inline bool in_cell(const CellFlags &f, std::size_t i, int c) {
    const std::uint8_t *group = (c % 2 == 0) ? f.unprivileged : f.privileged;
    const std::uint8_t *outcome = (c < 2) ? f.positive : f.negative;
    return group[i] && outcome[i];
}
}  // namespace

std::array<std::int64_t, 4> cell_counts(const CellFlags &f) {
    std::array<std::int64_t, 4> n{0, 0, 0, 0};
    for (std::size_t i = 0; i < f.rows; ++i) {
        // Branch-free: each flag is 0 or 1.
        std::int64_t pos = f.positive[i] != 0, neg = f.negative[i] != 0;
        std::int64_t priv = f.privileged[i] != 0, unpriv = f.unprivileged[i] != 0;
        n[0] += unpriv & pos;
        n[1] += priv & pos;
        n[2] += unpriv & neg;
        n[3] += priv & neg;
    }
    return n;
}

void cell_positions(const CellFlags &f, const std::array<std::int64_t, 4> &room,
                    const std::array<std::int64_t *, 4> &out) {
    std::array<std::int64_t, 4> filled{0, 0, 0, 0};
    // Write every row and advance by its flag (no unpredictable branch); the room test only
    // fails past a cell's last row.
    for (std::size_t i = 0; i < f.rows; ++i) {
        for (std::size_t c = 0; c < 4; ++c) {
            std::int64_t &k = filled[c];
            if (k < room[c]) out[c][k] = static_cast<std::int64_t>(i);
            k += in_cell(f, i, static_cast<int>(c));
        }
    }
}

namespace {
template <typename Word>
void copy_words(const char *source, std::size_t words, const std::int64_t *positions, std::size_t count, char *target) {
    const std::size_t row_bytes = words * sizeof(Word);
    constexpr std::size_t ahead = 16;
    for (std::size_t j = 0; j < count; ++j) {
        if (j + ahead < count) __builtin_prefetch(source + static_cast<std::size_t>(positions[j + ahead]) * row_bytes);
        const char *from = source + static_cast<std::size_t>(positions[j]) * row_bytes;
        char *to = target + j * row_bytes;
        for (std::size_t w = 0; w < words; ++w) {
            Word v;
            std::memcpy(&v, from + w * sizeof(Word), sizeof(Word));
            std::memcpy(to + w * sizeof(Word), &v, sizeof(Word));
        }
    }
}

void copy_rows(const char *source, std::size_t row_bytes, const std::int64_t *positions, std::size_t count, char *target) {
    if (row_bytes % 8 == 0) copy_words<std::uint64_t>(source, row_bytes / 8, positions, count, target);
    else if (row_bytes % 4 == 0) copy_words<std::uint32_t>(source, row_bytes / 4, positions, count, target);
    else if (row_bytes % 2 == 0) copy_words<std::uint16_t>(source, row_bytes / 2, positions, count, target);
    else copy_words<std::uint8_t>(source, row_bytes, positions, count, target);
}
}  // namespace

void gather_rows(const char *source, std::size_t row_bytes, const std::vector<PositionRun> &runs, char *target) {
    std::size_t total = 0;
    for (const auto &r : runs) total += r.count;
    // One range of output rows per thread; a range may span runs.
    std::size_t ranges = range_count(total * std::max<std::size_t>(1, row_bytes / 8));
    for_ranges(total, ranges, [&](std::size_t, std::size_t begin, std::size_t end) {
        std::size_t start = 0;
        for (const auto &r : runs) {
            std::size_t lo = std::max(begin, start), hi = std::min(end, start + r.count);
            if (lo < hi) copy_rows(source, row_bytes, r.positions + (lo - start), hi - lo, target + lo * row_bytes);
            start += r.count;
        }
    });
}

}  // namespace ruko::kernels
