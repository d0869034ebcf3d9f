#include "kernels/segment_measures.h"

#include <limits>

#include "kernels/rank.h"

namespace ruko::kernels {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T, typename Values> std::vector<T> gather(const Values &values, const std::vector<std::uint32_t> &rows) {
    std::vector<T> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = values[rows[i]];
    return out;
}
}  // namespace

std::vector<std::uint32_t> selected_rows(const std::uint8_t *flags, std::size_t n) {
    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < n; ++i)
        if (flags[i]) rows.push_back(static_cast<std::uint32_t>(i));
    return rows;
}

double pearson_rows(Strided x, Strided y, const std::vector<std::uint32_t> &rows) {
    if (rows.size() < 2) return kNaN;
    // Gathered first: the two passes of the kernel then read contiguous memory.
    std::vector<double> gx = gather<double>(x, rows), gy = gather<double>(y, rows);
    return pearson(gx.data(), gy.data(), rows.size());
}

double cramers_v_rows(const std::int64_t *x, std::size_t x_categories, const std::int64_t *y, std::size_t y_categories,
                      const std::vector<std::uint32_t> &rows) {
    if (rows.size() < 2) return kNaN;
    std::vector<std::int64_t> gx = gather<std::int64_t>(x, rows), gy = gather<std::int64_t>(y, rows);
    return cramers_v(gx.data(), x_categories, gy.data(), y_categories, rows.size());
}

std::optional<double> rank_biserial_rows(const std::int64_t *codes, std::size_t categories, Strided y,
                                         const std::vector<std::uint32_t> &rows) {
    if (rows.size() < 2) return kNaN;
    std::vector<std::int64_t> dense(categories, -1), local(rows.size());
    std::size_t used = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::int64_t c = codes[rows[i]];
        if (c < 0) return std::nullopt;
        auto slot = static_cast<std::size_t>(c);
        if (dense[slot] < 0) dense[slot] = static_cast<std::int64_t>(used++);
        local[i] = dense[slot];
    }
    if (used < 2) return kNaN;
    std::vector<double> gy = gather<double>(y, rows);
    return rank_biserial(local.data(), used, gy.data(), rows.size());
}

}  // namespace ruko::kernels
