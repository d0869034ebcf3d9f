// Side scores of the metric root-cause trees for the split search (kernels/split_search.h): a
// built-in metric, or its gap between the privileged and the unprivileged rows, from per-side
// counts. Every such metric is a ratio of two counts (correct predictions over rows for
// accuracy; true positives over positive labels; true negatives over negative labels; positive
// predictions over rows), so a row is described by one class byte of flags and a side by its
// count of rows per class.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernels/split_search.h"

namespace ruko::kernels {

class MetricSides final : public SideModel {
  public:
    // Flags of a row's class byte: counted in the ratio's numerator, in its denominator, and
    // a member of the privileged and of the unprivileged rows (a row may be in both or neither).
    static constexpr std::uint8_t kNumerator = 1, kDenominator = 2, kPrivileged = 4, kUnprivileged = 8;
    // `rounded`: the ratio is rounded to 2 decimals (accuracy). `gap`: the score is the
    // privileged value minus the unprivileged value, NaN when the unprivileged value is 0;
    // otherwise the ratio over all of the side's rows. A ratio without denominator rows is NaN.
    MetricSides(const std::uint8_t *classes, bool rounded, bool gap) : classes_(classes), rounded_(rounded), gap_(gap) {}
    std::size_t width() const override { return 16; }
    void add(std::size_t row, double *stats) const override { stats[classes_[row]] += 1; }
    double score(const double *stats) const override;
    const std::uint8_t *row_classes() const override { return classes_; }
    // Row counts per class: a side's counts are the node's less the other side's, to the bit.
    bool combines_exactly() const override { return true; }
    bool subtracts() const override { return true; }

  private:
    // The ratio over the rows whose class has all of `group` flags.
    double ratio(const double *stats, std::uint8_t group) const;
    const std::uint8_t *classes_;
    bool rounded_, gap_;
};

}  // namespace ruko::kernels
