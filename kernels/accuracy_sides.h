// Side scores of a declared accuracy for the split search (kernels/split_search.h): the mean of a
// per-row value (1 where the row's prediction equals its label) over the side, rounded to 2
// decimals as the accuracy metric rounds, so that equal reported scores tie as they do per call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernels/confusion.h"
#include "kernels/split_search.h"

namespace ruko::kernels {

class AccuracySides final : public SideModel {
  public:
    // `classes`: each row's value as a byte where every value is 0 or 1; a side's statistics are
    // then its rows per value, which the search reads from the node's map. Null: a side keeps its
    // row count and the sum of `values`.
    AccuracySides(const double *values, const std::uint8_t *classes) : values_(values), classes_(classes) {}
    std::size_t width() const override { return 2; }
    void add(std::size_t row, double *stats) const override {
        if (classes_) {
            stats[classes_[row]] += 1;
        } else {
            stats[0] += 1;
            stats[1] += values_[row];
        }
    }
    double score(const double *stats) const override {
        return round2(stats[1] / (classes_ ? stats[0] + stats[1] : stats[0]));
    }
    const std::uint8_t *row_classes() const override { return classes_; }
    // With classes the statistics are row counts, which subtract to the bit; sums of values do not.
    bool combines_exactly() const override { return classes_ != nullptr; }
    bool subtracts() const override { return classes_ != nullptr; }

  private:
    const double *values_;
    const std::uint8_t *classes_;
};

}  // namespace ruko::kernels
