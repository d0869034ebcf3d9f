// What a drift scan computes once per column pair and shares between its built-in measures:
// the pooled spread and range, the bin edges and both histograms (read by psi and
// Jensen-Shannon), and the Kolmogorov-Smirnov statistic from one sort per side, or for
// categories from one count per side. Pure C++ over contiguous arrays.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruko::kernels {

// Two samples of one real column (no NaN), read as if concatenated (base first).
struct RealPair {
    const double *a = nullptr;
    std::size_t na = 0;
    const double *b = nullptr;
    std::size_t nb = 0;
};

// The population standard deviation of both samples pooled, computed as pandas computes
// `concat([a, b]).std(ddof=0)`: the mean from numpy's sum, then numpy's sum of the squared
// deviations, so the value is the same to the last bit. NaN for no values. Where those sums
// overflow although every value is finite, the value of scaled_pooled_std instead.
double pooled_std(const RealPair &p);

// The same deviation with every value divided by the largest magnitude first and the result
// multiplied back, so that no sum or square overflows: finite wherever every value is. NaN for
// no values or a value that is not finite.
double scaled_pooled_std(const RealPair &p);

// Everything the built-in measures need of a real column pair, made by prepare_real.
struct RealPreparation {
    double lo = 0, hi = 0, spread = 0;
    bool binned = false;        // false: Scott's rule gave no finite positive bin count
    std::vector<double> edges;  // ascending, lo to hi
    std::vector<double> fa, fb; // bin fractions of each sample over `edges`
};

// Range, spread, edges and (when `fractions`) both histograms; `rows` is the row count that
// Scott's rule divides by. The samples must be non-empty. False, with nothing else made, when
// either sample holds a NaN.
bool prepare_real(const RealPair &p, double rows, long max_bins, bool fractions, RealPreparation &out);

// The two-sample Kolmogorov-Smirnov statistic of the pair (non-empty, no NaN) whose values lie
// in [lo, hi]. The values are counted in place into range buckets; only the buckets where the
// distribution functions may reach their largest difference are copied and sorted, so the
// memory taken is a small share of the samples' (all of them only for values crowded into a
// few buckets, such as a column of a handful of distinct values).
double ks_statistic_reals(const RealPair &p, double lo, double hi);

// Category counts of two samples in one pooled category space: category k has count_a[k] rows
// in the first sample and count_b[k] in the second. Categories are numbered in order of first
// appearance in the first sample followed by the second; `ascending` lists them in value order.
struct CategoryCounts {
    std::vector<std::int64_t> count_a, count_b;
    std::vector<std::size_t> ascending;
};

// Counts of two integer samples; equal values are one category.
void count_integers(const std::int64_t *a, std::size_t na, const std::int64_t *b, std::size_t nb, CategoryCounts &out);

// Counts of each code 0..categories-1 in `codes` (all codes in range) into `counts`.
void count_codes(const std::int32_t *codes, std::size_t n, std::size_t categories, std::int64_t *counts);

// The same where a negative code marks a row to leave out (a missing value, counted apart).
void count_present_codes(const std::int32_t *codes, std::size_t n, std::size_t categories, std::int64_t *counts);

// Each category's share of its sample (count / sample size), in category order.
void category_fractions(const CategoryCounts &c, std::size_t na, std::size_t nb, std::vector<double> &fa,
                        std::vector<double> &fb);

// The Kolmogorov-Smirnov statistic of two samples given as category counts: the same value as
// the statistic of the sorted samples, since the distribution functions change only at categories.
double ks_statistic_counts(const CategoryCounts &c, std::size_t na, std::size_t nb);

}  // namespace ruko::kernels
