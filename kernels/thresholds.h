// Candidate thresholds of a continuous column for the tree split searches: quantiles of the
// node's non-missing values at evenly spaced fractions, spaced so that each step covers at least
// `min_samples` rows on average and never finer than one hundredth. The interpolation follows
// numpy's default (`np.quantile`, method "linear") bit for bit, so thresholds equal numpy's.
#pragma once
#include <cstddef>
#include <vector>

namespace ruko::kernels {

// max(min_samples / rows, 0.01), in double precision (rows 0 gives infinity).
double quantile_step(double min_samples, double rows);

// k * step for k = 1 .. K - 1 where K = floor(1 / step); each fraction is the product, as
// Python computes it (3 * 0.1 gives 0.30000000000000004). Empty when K <= 1.
std::vector<double> quantile_fractions(double step);

// numpy's linear quantile of `count` ascending values at fraction q in [0, 1]; count > 0.
// `at(i)` gives the i-th smallest value; only the ranks next to q's position are read.
template <typename At> double linear_quantile_at(At &&at, std::size_t count, double q) {
    double last = static_cast<double>(count - 1);
    double position = last * q;
    if (position >= last) return at(count - 1);
    if (position <= 0) return at(0);
    double below = static_cast<double>(static_cast<std::size_t>(position));
    auto index = static_cast<std::size_t>(below);
    double t = position - below;
    double a = at(index), b = at(index + 1);
    double diff = b - a;
    // numpy interpolates from the nearer end to keep the result inside [a, b].
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}
double linear_quantile(const double *sorted, std::size_t count, double q);

// numpy's median of `count` ascending values; count > 0.
double sorted_median(const double *sorted, std::size_t count);

// The distinct quantiles at `fractions`, ascending (numpy's unique of the quantiles).
std::vector<double> quantile_thresholds(const double *sorted, std::size_t count, const std::vector<double> &fractions);

// The whole rule: quantile_thresholds at the fractions of quantile_step(min_samples, rows); when
// there is no fraction, the median alone. `sorted` holds the node's non-missing values in
// ascending order; `rows` is the node's row count (missing values included). Empty when
// `count` is 0.
std::vector<double> continuous_thresholds(const double *sorted, std::size_t count, double min_samples, double rows);

}  // namespace ruko::kernels
