// Scores of the exploratory tree from per-class target counts. The target is coded 0 .. classes-1
// (ascending values for the Kolmogorov-Smirnov statistic); a side of a split is scored by its
// class counts against those of all rows, so each candidate of the split search costs one pass
// over the classes once the node's rows are counted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/split_search.h"

namespace ruko::kernels {

enum class EdaDistance { ks, hellinger };

// Two-sample Kolmogorov-Smirnov statistic of two samples given as class counts over classes in
// ascending value order: the statistic SciPy's ks_2samp reports, bit for bit.
double ks_counts(const std::int64_t *a, std::int64_t na, const std::int64_t *b, std::int64_t nb, std::size_t classes);
// Hellinger distance of the class proportions of two samples (0 when both are empty).
double hellinger_counts(const std::int64_t *a, std::int64_t na, const std::int64_t *b, std::int64_t nb,
                        std::size_t classes);
double distance_counts(EdaDistance kind, const std::int64_t *a, std::int64_t na, const std::int64_t *b,
                       std::int64_t nb, std::size_t classes);

// Hellinger distances between a parent sample and `samples` uniformly random subsets of it of
// `drawn` values: each subset's class counts are a multivariate hypergeometric draw.
void hellinger_null(const std::int64_t *parent, std::size_t classes, std::int64_t drawn, std::uint64_t seed,
                    double *out, std::size_t samples);
// Whether at least `needed` of the distances hellinger_null would give reach `observed` (ties
// count), drawn as it draws them and no further than that decides.
bool hellinger_null_reaches(const std::int64_t *parent, std::size_t classes, std::int64_t drawn, std::uint64_t seed,
                            std::size_t samples, double observed, std::size_t needed);
// The share of `null` at least `observed` (ties count).
double share_at_least(const double *null, std::size_t samples, double observed);

struct EdaTarget {
    const std::int32_t *codes;   // class of every row
    const std::int64_t *totals;  // class counts of all rows
    std::int64_t rows;
    std::size_t classes;
    EdaDistance kind;
    // The classes in the order the distance sums over them (null: code order). The Hellinger
    // distance of the metric sums its terms in order of first appearance, and a sum's last bits
    // depend on its order.
    const std::uint32_t *reading_order = nullptr;
};

// A side of a split scored for the split search (kernels/split_search.h): its class counts
// against those of all rows by the target's distance. `row_classes` (the class of every row as a
// byte) is given when there are at most 254 classes, so the search reads them from its map.
class ClassDistanceSides final : public SideModel {
  public:
    ClassDistanceSides(const EdaTarget &target, const std::uint8_t *row_classes);
    std::size_t width() const override { return target_.classes; }
    void add(std::size_t row, double *stats) const override { stats[target_.codes[row]] += 1; }
    double score(const double *stats) const override;
    bool score_sides(const double *stats, std::size_t count, double *out) const override;
    double score_bound(const double *low, const double *high) const override;
    const std::uint8_t *row_classes() const override { return row_classes_; }

  private:
    double score_few(const double *stats) const;
    EdaTarget target_;
    const std::uint8_t *row_classes_;
    std::vector<std::int64_t> totals_;  // in reading order
    std::vector<double> total_roots_;   // the square roots of their shares
};

// `counts` (by code) in the target's reading order.
std::vector<std::int64_t> in_reading_order(const EdaTarget &target, const std::vector<std::int64_t> &counts);

// Class counts of the rows selected by `mask` (all rows when mask is null).
std::vector<std::int64_t> class_counts(const std::uint8_t *mask, const EdaTarget &target, std::int64_t &rows);

// Whether every row true in `sub` is true in `super`.
bool mask_contains(const std::uint8_t *super, const std::uint8_t *sub, std::size_t n);

}  // namespace ruko::kernels
