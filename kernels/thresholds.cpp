#include "kernels/thresholds.h"

#include <algorithm>
#include <cmath>

namespace ruko::kernels {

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

double sorted_median(const double *sorted, std::size_t count) {
    std::size_t half = count / 2;
    if (count % 2) return sorted[half];
    return (sorted[half - 1] + sorted[half]) / 2.0;
}

std::vector<double> quantile_thresholds(const double *sorted, std::size_t count, const std::vector<double> &fractions) {
    std::vector<double> values;
    if (count == 0) return values;
    values.reserve(fractions.size());
    for (double q : fractions) values.push_back(linear_quantile(sorted, count, q));
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

std::vector<double> continuous_thresholds(const double *sorted, std::size_t count, double min_samples, double rows) {
    if (count == 0) return {};
    auto values = quantile_thresholds(sorted, count, quantile_fractions(quantile_step(min_samples, rows)));
    if (values.empty()) values.push_back(sorted_median(sorted, count));
    return values;
}

}  // namespace ruko::kernels
