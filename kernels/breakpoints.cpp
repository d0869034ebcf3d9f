/*
 * Spaces bin edges one equal step apart from lo, using the fractional bin count that
 * scott_bin_count returns.
 */
#include "kernels/breakpoints.h"

#include <cmath>

#include "kernels/binning.h"

namespace ruko::kernels {

bool drift_breakpoints(double spread, double rows, double lo, double hi, long max_bins, std::vector<double> &edges) {
    edges.clear();
    double n = scott_bin_count(spread, rows, lo, hi);
    if (!std::isfinite(n) || !(n > 0)) return false;
    if (n > static_cast<double>(max_bins)) n = static_cast<double>(max_bins);
    // With lo 0, hi 10 and n 2.5, step is 4 and the edges are 0, 4, 8, 12.
    const auto last = static_cast<std::size_t>(std::ceil(n));
    edges.resize(last + 1);
    const double step = (hi - lo) / n;
    for (std::size_t i = 0; i <= last; ++i) edges[i] = lo + static_cast<double>(i) * step;
    return true;
}

}  // namespace ruko::kernels
