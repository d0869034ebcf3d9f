// Linear-time sorting of doubles: each value maps to an unsigned key whose order is numpy's
// sort order (NaN last), and an LSD radix sort orders the keys, optionally carrying an index.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace ruko::kernels {

// numpy's sort order for floating values: NaN after everything, NaN equal to NaN.
inline bool nan_last_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

inline std::uint64_t sort_key(double v) {
    if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    if (v == 0) v = 0.0;  // -0.0 and 0.0 are one value
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x8000000000000000ULL) ? ~bits : (bits | 0x8000000000000000ULL);
}

// The same for the value rounded to float: keys in the values' order, equal for values that
// round alike.
inline std::uint32_t narrow_sort_key(double v) {
    constexpr double largest = std::numeric_limits<float>::max();
    constexpr float inf = std::numeric_limits<float>::infinity();
    float f = std::isnan(v)       ? std::numeric_limits<float>::quiet_NaN()
              : v > largest  ? inf
              : v < -largest ? -inf
                             : static_cast<float>(v);
    if (f == 0) f = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return (bits & 0x80000000U) ? ~bits : (bits | 0x80000000U);
}

inline double key_value(std::uint64_t key) {
    std::uint64_t bits = (key & 0x8000000000000000ULL) ? (key & 0x7FFFFFFFFFFFFFFFULL) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Sorts keys ascending (11-bit digits; a digit shared by every key costs one counting pass).
void radix_sort_keys(std::vector<std::uint64_t> &keys);

// The permutation that sorts `x` ascending (NaN last), stable for equal values.
std::vector<std::uint32_t> argsort_values(const double *x, std::size_t n);

}  // namespace ruko::kernels
