/*
 * Scores one side of a split from its 16 class counts alone: score takes one ratio over every
 * class, or a ratio per flag and their difference.
 */
#include "kernels/metric_sides.h"

#include <limits>

#include "kernels/confusion.h"

namespace ruko::kernels {

double MetricSides::ratio(const double *stats, std::uint8_t group) const {
    double numerator = 0, denominator = 0;
    for (std::uint8_t c = 0; c < 16; ++c) {
        // A group of 0 lets every class through; kPrivileged (4) leaves only classes 6, 7, 14 and
        // 15.
        if ((c & group) != group || !(c & kDenominator)) continue;
        denominator += stats[c];
        if (c & kNumerator) numerator += stats[c];
    }
    if (denominator == 0) return std::numeric_limits<double>::quiet_NaN();
    double value = numerator / denominator;
    return rounded_ ? round2(value) : value;
}

double MetricSides::score(const double *stats) const {
    if (!gap_) return ratio(stats, 0);
    double privileged = ratio(stats, kPrivileged), unprivileged = ratio(stats, kUnprivileged);
    // As metric_diff: an unprivileged value of 0 gives no gap.
    if (unprivileged == 0) return std::numeric_limits<double>::quiet_NaN();
    // A NaN ratio passes the zero test above and makes the difference NaN.
    return privileged - unprivileged;
}

}  // namespace ruko::kernels
