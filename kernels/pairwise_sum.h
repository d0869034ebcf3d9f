// numpy's pairwise summation: the order of additions of `np.sum` over a contiguous float64 array
// (blocks of at most 128 values summed with eight accumulators, halves split at multiples of
// eight), so sums and means equal numpy's to the last bit.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ruko::kernels {

// Sum of the n values at(begin) .. at(begin + n - 1) in numpy's order.
template <typename At> double numpy_sum(const At &at, std::size_t begin, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += at(begin + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = at(begin + j);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += at(begin + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += at(begin + i);
        return res;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return numpy_sum(at, begin, half) + numpy_sum(at, begin + half, n - half);
}

// Sum of `count` contiguous values in numpy's order.
inline double pairwise_sum(const double *values, std::size_t count) {
    return numpy_sum([values](std::size_t i) { return values[i]; }, 0, count);
}

// numpy's mean of the values at `rows` (n > 0 of them) once gathered into one float64 buffer: its
// reduction adds their pairwise sum to the sum's identity, zero (so a sum of negative zeros is
// zero), and divides by the count.
inline double numpy_mean_at(const double *values, const std::uint32_t *rows, std::size_t n) {
    double sum = 0.0 + numpy_sum([values, rows](std::size_t i) { return values[rows[i]]; }, 0, n);
    return sum / static_cast<double>(n);
}

// Whether any of the values at `rows` differs from zero (NaN does), as numpy counts nonzero values.
inline bool any_nonzero_at(const double *values, const std::uint32_t *rows, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (values[rows[i]] != 0) return true;
    return false;
}

}  // namespace ruko::kernels
