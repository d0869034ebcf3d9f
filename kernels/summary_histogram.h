// The summary histogram of a numeric column: what decides its bins (range, count and distinct
// values of the finite values) and the counts per bin. Pure C++.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ruko::kernels {

// The finite values of a column of doubles: NaN and infinities take no part.
struct FiniteSummary {
    std::size_t count = 0;     // finite values
    double lo = 0, hi = 0;     // their range (when count > 0)
    std::size_t distinct = 0;  // distinct finite values, counted up to distinct_limit + 1
    bool whole = true;         // every finite value is a whole number of magnitude <= 9e18
};
FiniteSummary finite_summary(const double *data, std::size_t n, std::size_t distinct_limit);

// Counts per interval of `edges` (count of edges - 1 intervals), each interval closed on the
// right and the first also on the left (pandas' cut with include_lowest): a value lands in the
// interval of the first edge not below it. NaN and values outside every interval are not counted.
void interval_counts(const double *data, std::size_t n, const double *edges, std::size_t count, std::int64_t *out);

}  // namespace ruko::kernels
