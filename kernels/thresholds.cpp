#include "kernels/thresholds.h"

#include <algorithm>
#include <cmath>

#include "kernels/pairwise_sum.h"

namespace ruko::kernels {

namespace {

// What a preset does, spelled out.
struct ThresholdRule {
    enum class Fractions { steps, percent_steps, none } fractions;
    // A column whose present values are all one value: no threshold, no threshold unless the
    // node also has missing values, or the thresholds as for any other column.
    enum class OneValue { none, none_unless_missing, kept } one_value;
    // Without a quantile: the median, or the mean (numpy's, or pandas' with missing values as
    // zero in the sum) where the median is the largest value; or the median alone.
    enum class Fallback { median_or_mean, median_or_pandas_mean, median } fallback;
    bool below_largest;
    bool distinct_when_one;
};

constexpr ThresholdRule rule_of(ThresholdPreset preset) {
    using F = ThresholdRule::Fractions;
    using O = ThresholdRule::OneValue;
    using B = ThresholdRule::Fallback;
    switch (preset) {
    case ThresholdPreset::table: return {F::steps, O::none, B::median_or_mean, false, false};
    case ThresholdPreset::dataset_percentiles: return {F::percent_steps, O::none_unless_missing, B::median_or_pandas_mean, false, false};
    case ThresholdPreset::dataset_median: return {F::none, O::none_unless_missing, B::median_or_pandas_mean, false, false};
    case ThresholdPreset::issue: return {F::steps, O::none, B::median, true, false};
    case ThresholdPreset::exploratory: return {F::steps, O::kept, B::median, false, true};
    }
    return {F::steps, O::none, B::median_or_mean, false, false};
}

// The mean of the node's values as the engines' libraries compute it: numpy's pairwise sum in
// row order, over the non-missing values or (pandas) over all values with missing ones as zero,
// divided by the number of non-missing values.
double node_mean(const NodeValues &node, bool missing_as_zero, std::size_t present) {
    std::vector<double> in_order;
    in_order.reserve(node.count);
    for (std::size_t i = 0; i < node.count; ++i) {
        auto r = node.rows ? static_cast<std::size_t>(node.rows[i]) : i;
        if (r >= node.candidate_rows_end) continue;
        double v = node.values[r];
        if (!std::isnan(v)) in_order.push_back(v);
        else if (missing_as_zero) in_order.push_back(0.0);
    }
    return pairwise_sum(in_order.data(), in_order.size()) / static_cast<double>(present);
}

double median_of(const SortedValues &present) {
    std::size_t m = present.size(), half = m / 2;
    return m % 2 ? present[half] : (present[half - 1] + present[half]) / 2.0;
}

}  // namespace

double quantile_step(double min_samples, double rows) { return std::max(min_samples / rows, 0.01); }

std::vector<double> quantile_fractions(double step) {
    std::vector<double> fractions;
    double k_max = std::floor(1.0 / step);
    if (!(k_max > 1.0)) return fractions;
    auto last = static_cast<long>(k_max);
    for (long k = 1; k < last; ++k) fractions.push_back(static_cast<double>(k) * step);
    return fractions;
}

double linear_quantile(const double *sorted, std::size_t count, double q) {
    return linear_quantile_at([sorted](std::size_t i) { return sorted[i]; }, count, q);
}

Thresholds build_thresholds(ThresholdPreset preset, const SortedValues &present, const NodeValues &node,
                            double min_samples, double step_rows) {
    const ThresholdRule rule = rule_of(preset);
    Thresholds out;
    std::size_t m = present.size();
    if (m == 0) return out;
    const double lo = present[0], hi = present[m - 1];
    if (lo == hi && rule.one_value != ThresholdRule::OneValue::kept &&
        !(rule.one_value == ThresholdRule::OneValue::none_unless_missing && m < node.count))
        return out;
    std::vector<double> &found = out.values;
    if (rule.fractions != ThresholdRule::Fractions::none) {
        auto at = [&](std::size_t i) { return present[i]; };
        for (double q : quantile_fractions(quantile_step(min_samples, step_rows))) {
            if (rule.fractions == ThresholdRule::Fractions::percent_steps) q = (q * 100.0) / 100.0;
            found.push_back(linear_quantile_at(at, m, q, present.float32));
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    if (found.empty()) {
        out.source = ThresholdSource::fallback;
        double median = median_of(present);
        bool mean = median == hi && rule.fallback != ThresholdRule::Fallback::median;
        found.push_back(mean ? node_mean(node, rule.fallback == ThresholdRule::Fallback::median_or_pandas_mean, m) : median);
    }
    if (rule.below_largest) found.erase(std::remove_if(found.begin(), found.end(), [&](double t) { return !(t < hi); }), found.end());
    if (rule.distinct_when_one && found.size() == 1 && lo != hi) {
        out.source = ThresholdSource::distinct;
        found.clear();
        for (std::size_t i = 0; i < m; ++i)
            if (found.empty() || present[i] != found.back()) found.push_back(present[i]);
    }
    return out;
}

Thresholds thresholds_of_values(ThresholdPreset preset, const double *values, std::size_t count, double min_samples,
                                double step_rows, bool float32) {
    std::vector<double> present;
    present.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isnan(values[i])) present.push_back(values[i]);
    std::sort(present.begin(), present.end());
    NodeValues node;
    node.values = values;
    node.count = count;
    SortedValues sorted = SortedValues::of(present.data(), present.size());
    sorted.float32 = float32;
    return build_thresholds(preset, sorted, node, min_samples, step_rows);
}

}  // namespace ruko::kernels
