// Scores of the root-cause trees' segments from per-segment sufficient statistics, equal to what
// the built-in drift measures, concept-drift measures and metrics give for the segment's rows:
// per-table bin counts (psi, Jensen-Shannon), table x feature class x target class counts
// (concept drift) and confusion counts (accuracy). The statistics add up over rows, so a split
// search can build every candidate's sides from per-bin sums. A score is a value (NaN included)
// or none (std::nullopt) where the measure gives None.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ruko::kernels {

// Each value's bin over ascending edges as numpy's histogram places it (bins closed on the left,
// the last one on both sides); -1 for a missing value or one outside the edges, which the
// measures count only in the sample's length.
void histogram_codes(const double *values, std::size_t n, const double *edges, std::size_t count, std::int32_t *codes);

// psi and the Jensen-Shannon distance of two samples binned over fixed edges, from each
// sample's per-bin counts and its length; None when either sample is empty.
std::optional<double> psi_from_counts(const double *expected, double expected_rows, const double *actual,
                                      double actual_rows, std::size_t bins);
std::optional<double> jensen_shannon_from_counts(const double *expected, double expected_rows, const double *actual,
                                                 double actual_rows, std::size_t bins);

// The concept-drift score of a segment from its counts per score-feature class and target class
// (`base[f * targets + t]`, likewise `comparison`): for every feature class with rows in both
// tables, the measure between the base and the comparison target distributions of that class;
// the largest of them, 0 when there is none. None when either table has no rows.
enum class ConceptMeasure { kl_divergence, jensen_shannon_distance };
std::optional<double> concept_drift_from_counts(const double *base, const double *comparison, std::size_t features,
                                                std::size_t targets, ConceptMeasure measure);

// The accuracy metric from a segment's counts: correct predictions over rows, rounded to 2
// decimals; NaN without rows.
double accuracy_from_counts(double correct, double rows);

}  // namespace ruko::kernels
