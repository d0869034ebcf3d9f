// The built-in measures and metrics by the computation their kernels do: one enum per kind, read
// alike by the registry of built-ins, the scans, the steps and the trees.
#pragma once

namespace ruko::kernels {

// Drift between a base and a comparison sample of one column.
enum class DriftMeasure { psi, jensen_shannon, kolmogorov_smirnov };

// Concept drift: between the base and comparison target distributions of one feature class.
enum class ConceptMeasure { kl_divergence, jensen_shannon_distance, earth_mover_distance };

// Correlation between two columns (Pearson's coefficient also stands for the point-biserial one).
enum class CorrelationMeasure { pearson, cramers_v, rank_biserial };

// Metrics of a model's predictions over rows.
enum class AccuracyMetric { accuracy, true_pos_rate, true_neg_rate };

// Metrics compared between the privileged and the unprivileged rows.
enum class BiasMetric { demographic_parity, equal_odds_tpr, equal_odds_tnr, equal_opportunity, individual_fairness };

}  // namespace ruko::kernels
