// Whether the entropy of a segment's values is minus infinity, known without computing it.
#pragma once
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ruko::kernels {

// True when the flagged values of `values` (n of them) certainly give an entropy of minus
// infinity, computed in doubles as sum(-p log p) with p = v / sum(v), with no division by zero,
// overflow or loss of a nonzero p to zero on the way: some value has the sign opposite to the
// sum's, so its p is negative and its term minus infinity. The sum may be taken in any order:
// it is trusted only where it stands clear of zero by more than any order's rounding error.
// False says nothing (the caller computes the entropy).
inline bool entropy_is_minus_infinity(const double *values, const std::uint8_t *flags, std::size_t n) {
    double sum = 0, magnitude = 0, largest_positive = 0, largest_negative = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!flags[i]) continue;
        double v = values[i];
        ++count;
        sum += v;
        magnitude += std::fabs(v);
        if (v > largest_positive) largest_positive = v;
        if (-v > largest_negative) largest_negative = -v;
    }
    if (count == 0 || !(magnitude < 1e300)) return false;  // NaN and infinity end here too
    // Two summation orders differ by less than 2 count eps magnitude; twice that as a margin
    // keeps every order's sum within half of this one, on the same side of zero.
    double slack = 4.0 * static_cast<double>(count) * DBL_EPSILON * magnitude;
    double size = std::fabs(sum);
    if (!(size > slack)) return false;
    double opposite = sum > 0 ? largest_negative : largest_positive;
    double largest = largest_positive > largest_negative ? largest_positive : largest_negative;
    return opposite > 1e-290 * size && largest < 1e300 * size;
}

}  // namespace ruko::kernels
