// The summary histogram of a numeric column: what decides its bins (range, count and distinct
// values of the finite values) and the counts per bin. Pure C++.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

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

// The bins of pandas' cut(values, bins=count, include_lowest=True) over finite values in [lo, hi]:
// count + 1 equal-width edges (numpy's linspace, the first edge lowered by 0.1% of the range; a
// constant column widened by 0.1% on each side), and the breaks its interval labels come from: the
// edges rounded as numpy rounds, to the fewest decimals from 3 up to 19 that keep them distinct,
// the first lowered by 10^-decimals. A range wider than the largest double is computed at half
// scale and a widened end is held to the largest double, so no edge overflows; rounding a value
// whose scaled form overflows leaves it as it is (it has no decimals). Where the range is finite
// the edges are pandas' own to the bit.
struct CutBins {
    std::vector<double> edges, breaks;
    bool labelled = true;  // false: edges or breaks repeat, so pandas would not label one interval each
};
CutBins cut_bins(double lo, double hi, std::size_t count);

// numpy's round of x to `decimals` >= 0 places (scaled by a power of ten, rounded half to even,
// scaled back); a value whose scaled form overflows is returned as it is.
double round_decimals(double x, int decimals);

}  // namespace ruko::kernels
