// Candidate thresholds of a continuous column for the tree split searches: quantiles of the
// node's non-missing values at evenly spaced fractions, spaced so that each step covers at least
// `min_samples` rows on average and never finer than one hundredth. The interpolation follows
// numpy's default (`np.quantile`, method "linear") bit for bit, so thresholds equal numpy's.
// What differs between trees (the fractions, the fallback when there is none, what a column of
// one value gives) is a named preset; every tree and every search path builds its thresholds
// with `build_thresholds`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruko::kernels {

// max(min_samples / rows, 0.01), in double precision (rows 0 gives infinity).
double quantile_step(double min_samples, double rows);

// k * step for k = 1 .. K - 1 where K = floor(1 / step); each fraction is the product, as
// Python computes it (3 * 0.1 gives 0.30000000000000004). Empty when K <= 1.
std::vector<double> quantile_fractions(double step);

// numpy's linear quantile of `count` ascending values at fraction q in [0, 1]; count > 0.
// `at(i)` gives the i-th smallest value; only the ranks next to q's position are read. With
// `float32_values` the values are float32 ones (as doubles), whose difference numpy takes in
// float32 before it interpolates in double precision.
template <typename At> double linear_quantile_at(At &&at, std::size_t count, double q, bool float32_values = false) {
    double last = static_cast<double>(count - 1);
    double position = last * q;
    if (position >= last) return at(count - 1);
    if (position <= 0) return at(0);
    double below = static_cast<double>(static_cast<std::size_t>(position));
    auto index = static_cast<std::size_t>(below);
    double t = position - below;
    double a = at(index), b = at(index + 1);
    double diff = b - a;
    if (float32_values) diff = static_cast<float>(diff);  // b - a in double is exact, so one rounding
    // numpy interpolates from the nearer end to keep the result inside [a, b].
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}
double linear_quantile(const double *sorted, std::size_t count, double q);

// Each tree's rule for its thresholds. Every preset takes numpy's linear quantiles at the
// fractions k * step (quantile_fractions of quantile_step(min_samples, step rows)) and keeps the
// distinct ones ascending (numpy's unique); what they add:
enum class ThresholdPreset {
    // The table engine: without a fraction, the median, or numpy's mean of the non-missing values
    // where the median is the largest value. None when the non-missing values are all one value.
    table,
    // The dataset engine, percentiles: the fractions pass through percentages as pandas' quantile
    // takes them ((q * 100) / 100); the fallback mean is pandas' (missing values as zero in the
    // sum, divided by the non-missing count); a missing value counts as a value of its own in the
    // one-value test.
    dataset_percentiles,
    // The dataset engine, median: no fraction at all, the median-or-mean threshold alone.
    dataset_median,
    // The issue trees: without a fraction the median alone, and no threshold at or above the
    // node's largest value (its ">" side would be empty).
    issue,
    // The exploratory tree: without a fraction the median alone, and where one threshold is left
    // for several distinct values, every distinct value instead. A column of one value keeps its
    // one threshold (the tree passes it over for its empty side).
    exploratory,
};

// The node's non-missing values of one column in ascending order: a sorted array of them, or the
// table's values read through the node's rows in value order.
class SortedValues {
  public:
    static SortedValues of(const double *sorted, std::size_t count) { return SortedValues(sorted, nullptr, nullptr, count); }
    static SortedValues through(const double *values, const std::uint32_t *order, std::size_t count) {
        return SortedValues(nullptr, values, order, count);
    }
    double operator[](std::size_t i) const { return sorted_ ? sorted_[i] : values_[order_[i]]; }
    std::size_t size() const { return count_; }
    // Values of a float32 column as numpy holds them (see linear_quantile_at).
    bool float32 = false;

  private:
    SortedValues(const double *sorted, const double *values, const std::uint32_t *order, std::size_t count)
        : sorted_(sorted), values_(values), order_(order), count_(count) {}
    const double *sorted_;
    const double *values_;
    const std::uint32_t *order_;
    std::size_t count_;
};

// The node's rows of the column in row order, for what the presets read beyond the sorted
// values: the fallback mean (its additions in row order, as numpy and pandas make them) and the
// one-value test of a preset that counts a missing value. `rows` null: the rows 0 .. count - 1.
// Rows at or past `candidate_rows_end` take no part in the mean.
struct NodeValues {
    const double *values = nullptr;  // per row of the table, NaN missing
    const std::int64_t *rows = nullptr;
    std::size_t count = 0;
    std::size_t candidate_rows_end = SIZE_MAX;
};

// Where a preset's thresholds came from: its quantiles, its fallback (the median or the mean),
// or the distinct values.
enum class ThresholdSource { quantiles, fallback, distinct };

struct Thresholds {
    std::vector<double> values;  // ascending, distinct
    ThresholdSource source = ThresholdSource::quantiles;
};

// The thresholds of a column in a node under `preset`: `present` holds the node's non-missing
// (candidate) values, `step_rows` is the row count the quantile step divides by (the node's).
// Empty when there are no present values, or by the preset's one-value rule.
Thresholds build_thresholds(ThresholdPreset preset, const SortedValues &present, const NodeValues &node,
                            double min_samples, double step_rows);

// build_thresholds over a node given as its `count` values in row order (NaN missing), of a
// float32 column where `float32` is set.
Thresholds thresholds_of_values(ThresholdPreset preset, const double *values, std::size_t count, double min_samples,
                                double step_rows, bool float32 = false);

}  // namespace ruko::kernels
