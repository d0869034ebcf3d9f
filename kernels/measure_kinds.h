// The built-in measures by the computation their kernels do: one enum per kind of measure, read
// alike by the registry of built-ins, the scans and the trees.
#pragma once

namespace ruko::kernels {

// Drift between a base and a comparison sample of one column.
enum class DriftMeasure { psi, jensen_shannon, kolmogorov_smirnov };

// Concept drift: between the base and comparison target distributions of one feature class.
enum class ConceptMeasure { kl_divergence, jensen_shannon_distance, earth_mover_distance };

// Correlation between two columns (Pearson's coefficient also stands for the point-biserial one).
enum class CorrelationMeasure { pearson, cramers_v, rank_biserial };

}  // namespace ruko::kernels
