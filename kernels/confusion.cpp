/*
 * Counts how predictions agree with labels, over all rows or separately for two groups of rows.
 * Each entry point makes one pass and hands every row it counts to the same per-row helper, so the
 * totals mean the same in all of them. Groups are given either as lists of protected values or as
 * one flag per row.
 */
#include "kernels/confusion.h"

namespace ruko::kernels {
namespace {
inline void count_row(Confusion &c, double p, const double *label, std::size_t i, const Outcome &pos, const Outcome &neg) {
    c.rows += 1;
    if (pos.matches(p)) c.pred_positive += 1;
    // A null label array still yields rows and predicted positives; the label-based counts stay 0.
    if (!label) return;
    double l = label[i];
    bool correct = p == l;
    c.correct += correct;
    // Predictions 1, 0, 1 against labels 1, 1, 0 with positive 1 give label_positive 2,
    // true_positive 1 and pred_positive 2.
    if (pos.matches(l)) { c.label_positive += 1; c.true_positive += correct; }
    if (neg.matches(l)) { c.label_negative += 1; c.true_negative += correct; }
}

// Exact comparison: NaN belongs to no set, and an empty set is never read.
inline bool member(double v, const double *set, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (v == set[k]) return true;
    return false;
}
}  // namespace

Confusion confusion(const double *pred, const double *label, std::size_t n, Outcome positive, Outcome negative) {
    Confusion c;
    for (std::size_t i = 0; i < n; ++i) count_row(c, pred[i], label, i, positive, negative);
    return c;
}

void group_confusion(const double *pred, const double *label, const double *protected_values, std::size_t n,
                     const double *privileged, std::size_t n_privileged, const double *unprivileged,
                     std::size_t n_unprivileged, Outcome positive, Outcome negative, Confusion &priv, Confusion &unpriv) {
    // Earlier contents of both results are discarded, not added to.
    priv = Confusion{};
    unpriv = Confusion{};
    for (std::size_t i = 0; i < n; ++i) {
        double g = protected_values[i];
        if (member(g, privileged, n_privileged)) count_row(priv, pred[i], label, i, positive, negative);
        // Tested independently of the first group, so a row in both sets counts twice and a row in
        // neither is skipped.
        if (member(g, unprivileged, n_unprivileged)) count_row(unpriv, pred[i], label, i, positive, negative);
    }
}

void group_confusion_masked(const double *pred, const double *label, const std::uint8_t *in_privileged,
                            const std::uint8_t *in_unprivileged, std::size_t n, Outcome positive, Outcome negative,
                            Confusion &priv, Confusion &unpriv) {
    priv = Confusion{};
    unpriv = Confusion{};
    for (std::size_t i = 0; i < n; ++i) {
        // Any nonzero flag includes the row.
        if (in_privileged[i]) count_row(priv, pred[i], label, i, positive, negative);
        if (in_unprivileged[i]) count_row(unpriv, pred[i], label, i, positive, negative);
    }
}

}  // namespace ruko::kernels
