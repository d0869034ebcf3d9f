#include "kernels/root_cause_scores.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/drift.h"

namespace ruko::kernels {

void histogram_codes(const double *values, std::size_t n, const double *edges, std::size_t count, std::int32_t *codes) {
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[i];
        codes[i] = -1;
        if (count < 2 || !(v >= edges[0] && v <= edges[count - 1])) continue;
        // The last edge that is <= v starts its bin; a value equal to the last edge joins the last bin.
        auto b = static_cast<std::size_t>(std::upper_bound(edges, edges + count, v) - edges) - 1;
        codes[i] = static_cast<std::int32_t>(std::min(b, count - 2));
    }
}

namespace {
// The fractions the binning hands the measure: each bin's count over the sample's length.
std::vector<double> fractions(const double *counts, double rows, std::size_t bins) {
    std::vector<double> out(bins);
    for (std::size_t b = 0; b < bins; ++b) out[b] = counts[b] / rows;
    return out;
}
}  // namespace

std::optional<double> psi_from_counts(const double *expected, double expected_rows, const double *actual,
                                      double actual_rows, std::size_t bins) {
    if (expected_rows == 0 || actual_rows == 0 || bins == 0) return std::nullopt;
    std::vector<double> e = fractions(expected, expected_rows, bins), a = fractions(actual, actual_rows, bins);
    return psi(e.data(), a.data(), bins);
}

std::optional<double> jensen_shannon_from_counts(const double *expected, double expected_rows, const double *actual,
                                                 double actual_rows, std::size_t bins) {
    if (expected_rows == 0 || actual_rows == 0 || bins == 0) return std::nullopt;
    std::vector<double> e = fractions(expected, expected_rows, bins), a = fractions(actual, actual_rows, bins);
    return jensen_shannon(e.data(), a.data(), bins);
}

std::optional<double> concept_drift_from_counts(const double *base, const double *comparison, std::size_t features,
                                                std::size_t targets, ConceptMeasure measure) {
    auto total = [&](const double *counts) {
        double sum = 0;
        for (std::size_t i = 0; i < features * targets; ++i) sum += counts[i];
        return sum;
    };
    double base_rows = total(base), comparison_rows = total(comparison);
    if (base_rows == 0 || comparison_rows == 0) return std::nullopt;
    // A class's column as the conditional table holds it: (n_tf / N) / (n_f / N).
    auto column = [&](const double *counts, double rows, std::size_t f, std::vector<double> &out) {
        double class_rows = 0;
        for (std::size_t t = 0; t < targets; ++t) class_rows += counts[f * targets + t];
        if (class_rows == 0) return false;
        double share = class_rows / rows;
        for (std::size_t t = 0; t < targets; ++t) out[t] = counts[f * targets + t] / rows / share;
        return true;
    };
    std::vector<double> p(targets), q(targets);
    double best = 0.0;
    for (std::size_t f = 0; f < features; ++f) {
        bool usable = column(base, base_rows, f, p) && column(comparison, comparison_rows, f, q);
        if (usable) {
            double d = measure == ConceptMeasure::kl_divergence ? relative_entropy(p.data(), q.data(), targets)
                                                                 : jensen_shannon(p.data(), q.data(), targets);
            // The first class's distance replaces the start outright; later ones only raise it.
            if (f == 0 || !(best > d)) best = d;
        }
    }
    return best;
}

double accuracy_from_counts(double correct, double rows) {
    if (rows == 0) return std::numeric_limits<double>::quiet_NaN();
    return std::nearbyint(correct / rows * 100.0) / 100.0;
}

}  // namespace ruko::kernels
