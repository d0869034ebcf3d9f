#include "kernels/breakpoints.h"

#include <cmath>

namespace ruko::kernels {

bool drift_breakpoints(double spread, double rows, double lo, double hi, long max_bins, std::vector<double> &edges) {
    edges.clear();
    const double width = 3.49 * spread / std::pow(rows, 0.3333333333333333);
    double n = (hi - lo) / width;
    if (!std::isfinite(n) || !(n > 0)) return false;
    if (n > static_cast<double>(max_bins)) n = static_cast<double>(max_bins);
    const auto last = static_cast<std::size_t>(std::ceil(n));
    edges.resize(last + 1);
    const double step = (hi - lo) / n;
    for (std::size_t i = 0; i <= last; ++i) edges[i] = lo + static_cast<double>(i) * step;
    return true;
}

}  // namespace ruko::kernels
