// Confusion counts of predictions against actual values, for all rows or per group of rows.
// The accuracy metrics, true-positive and true-negative rates and the group bias metrics are
// ratios of these counts. Pure C++ over contiguous arrays.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ruko::kernels {

struct Confusion {
    std::int64_t rows = 0;               // rows counted
    std::int64_t correct = 0;            // pred == label
    std::int64_t label_positive = 0;     // label == positive outcome
    std::int64_t true_positive = 0;      // pred == label == positive outcome
    std::int64_t label_negative = 0;     // label == negative outcome
    std::int64_t true_negative = 0;      // pred == label == negative outcome
    std::int64_t pred_positive = 0;      // pred == positive outcome
};

// An outcome label to compare with; `present` false matches no value (a label of None).
struct Outcome {
    bool present = false;
    double value = 0.0;
    bool matches(double x) const { return present && x == value; }
};

// Counts over all rows. `label` may be null when only predictions are counted.
Confusion confusion(const double *pred, const double *label, std::size_t n, Outcome positive, Outcome negative);

// Counts over two groups of rows at once: the rows whose protected value is among
// `privileged` and those among `unprivileged` (a row may be in both or in neither).
void group_confusion(const double *pred, const double *label, const double *protected_values, std::size_t n,
                     const double *privileged, std::size_t n_privileged, const double *unprivileged,
                     std::size_t n_unprivileged, Outcome positive, Outcome negative, Confusion &priv, Confusion &unpriv);

// The same with the two group memberships given as masks.
void group_confusion_masked(const double *pred, const double *label, const std::uint8_t *in_privileged,
                            const std::uint8_t *in_unprivileged, std::size_t n, Outcome positive, Outcome negative,
                            Confusion &priv, Confusion &unpriv);

}  // namespace ruko::kernels
