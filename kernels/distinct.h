// Counting the distinct values of a numeric column, stopping early: the role guess only needs to
// know whether a column has fewer distinct values than a small share of its rows.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ruko::kernels {

// The number of distinct values among `values[0..n)`, or `stop` as soon as that many are found.
// Equality is that of a table's unique(): all NaNs are one value, and -0.0 equals 0.0.
std::size_t count_distinct_until(const double *values, std::size_t n, std::size_t stop);
std::size_t count_distinct_until(const float *values, std::size_t n, std::size_t stop);
std::size_t count_distinct_until(const int64_t *values, std::size_t n, std::size_t stop);
std::size_t count_distinct_until(const int32_t *values, std::size_t n, std::size_t stop);
std::size_t count_distinct_until(const int16_t *values, std::size_t n, std::size_t stop);

}  // namespace ruko::kernels
