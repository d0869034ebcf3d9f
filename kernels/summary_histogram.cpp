#include "kernels/summary_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ruko::kernels {

FiniteSummary finite_summary(const double *data, std::size_t n, std::size_t distinct_limit) {
    FiniteSummary s;
    // Distinct values in a small open-addressed table sized well above the limit; once the limit
    // is passed, the table is no longer filled.
    std::size_t slots = 16;
    while (slots < 4 * (distinct_limit + 1)) slots *= 2;
    std::vector<double> table(slots);
    std::vector<std::uint8_t> used(slots, 0);
    bool counting = true;
    for (std::size_t i = 0; i < n; ++i) {
        double v = data[i];
        if (!std::isfinite(v)) continue;
        if (s.count == 0) s.lo = s.hi = v;
        else { s.lo = std::min(s.lo, v); s.hi = std::max(s.hi, v); }
        ++s.count;
        if (s.whole && (std::fabs(v) > 9e18 || v != std::trunc(v))) s.whole = false;
        if (!counting) continue;
        if (v == 0) v = 0;  // -0.0 and 0.0 are one value
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        std::size_t at = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 40) & (slots - 1);
        while (used[at] && table[at] != v) at = (at + 1) & (slots - 1);
        if (used[at]) continue;
        used[at] = 1;
        table[at] = v;
        if (++s.distinct > distinct_limit) counting = false;
    }
    return s;
}

void interval_counts(const double *data, std::size_t n, const double *edges, std::size_t count, std::int64_t *out) {
    if (count < 2) return;
    std::fill(out, out + count - 1, 0);
    const double first = edges[0];
    for (std::size_t i = 0; i < n; ++i) {
        double v = data[i];
        if (v != v) continue;
        auto at = static_cast<std::size_t>(std::lower_bound(edges, edges + count, v) - edges);
        if (v == first) at = 1;
        if (at == 0 || at == count) continue;
        out[at - 1] += 1;
    }
}

}  // namespace ruko::kernels
