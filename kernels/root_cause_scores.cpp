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

// ---------------------------------------------------------------- side models

namespace {
double block_rows(const double *block, std::size_t width) {
    double rows = 0;
    for (std::size_t k = 0; k < width; ++k) rows += block[k];
    return rows;
}
}  // namespace

BinnedDriftSides::BinnedDriftSides(const std::int32_t *codes, std::size_t rows, std::size_t comparison_from,
                                   std::size_t bins, Measure measure)
    : bins_(bins), measure_(measure) {
    std::size_t block = bins + 1;
    assign(rows, 2 * block, [&](std::size_t r) {
        auto in_table = codes[r] >= 0 ? static_cast<std::uint32_t>(codes[r]) : static_cast<std::uint32_t>(bins);
        return static_cast<std::uint32_t>(r >= comparison_from ? block : 0) + in_table;
    });
}

bool BinnedDriftSides::has_score(const double *stats) const {
    return block_rows(stats, bins_ + 1) > 0 && block_rows(stats + bins_ + 1, bins_ + 1) > 0;
}

double BinnedDriftSides::score(const double *stats) const {
    const double *base = stats, *comparison = stats + bins_ + 1;
    double base_rows = block_rows(base, bins_ + 1), comparison_rows = block_rows(comparison, bins_ + 1);
    auto value = measure_ == Measure::psi ? psi_from_counts(comparison, comparison_rows, base, base_rows, bins_)
                                          : jensen_shannon_from_counts(comparison, comparison_rows, base, base_rows, bins_);
    return value ? *value : std::numeric_limits<double>::quiet_NaN();
}

ConceptDriftSides::ConceptDriftSides(const std::int32_t *feature_codes, const std::int32_t *target_codes,
                                     std::size_t rows, std::size_t comparison_from, std::size_t features,
                                     std::size_t targets, ConceptMeasure measure)
    : cells_(features * targets), features_(features), targets_(targets), measure_(measure) {
    std::size_t block = cells_ + 1;
    assign(rows, 2 * block, [&](std::size_t r) {
        std::int32_t f = feature_codes[r], t = target_codes[r];
        std::size_t cell = f >= 0 && t >= 0 ? static_cast<std::size_t>(f) * targets + static_cast<std::size_t>(t) : cells_;
        return static_cast<std::uint32_t>((r >= comparison_from ? block : 0) + cell);
    });
}

bool ConceptDriftSides::has_score(const double *stats) const {
    return block_rows(stats, cells_) > 0 && block_rows(stats + cells_ + 1, cells_) > 0;
}

double ConceptDriftSides::score(const double *stats) const {
    auto value = concept_drift_from_counts(stats, stats + cells_ + 1, features_, targets_, measure_);
    return value ? *value : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace ruko::kernels
