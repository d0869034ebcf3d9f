// Split search and node scores of the exploratory tree from per-class target counts. The
// target is coded 0 .. classes-1 (ascending values for the Kolmogorov-Smirnov statistic); a
// side of a split is scored by its class counts against those of all rows, so each candidate
// costs one pass over the classes once the node's rows are counted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruko::kernels {

enum class EdaDistance { ks, hellinger };

// Two-sample Kolmogorov-Smirnov statistic of two samples given as class counts over classes in
// ascending value order (the statistic of SciPy's ks_2samp, computed as it computes it).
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
// The share of `null` at least `observed` (ties count).
double share_at_least(const double *null, std::size_t samples, double observed);

// The scored candidates of one column in one node, in the order the split search visits them.
struct ColumnScan {
    bool splittable = false;          // more than one distinct value among the node's rows
    std::vector<double> candidates;   // thresholds, or category codes
    std::vector<std::int64_t> left, right;  // rows on each side
    std::vector<double> left_distance, right_distance;  // NaN where the side was not scored
    std::vector<double> score;        // max(0, left, right); 0 for a side of fewer than two rows
};

struct EdaTarget {
    const std::int32_t *codes;   // class of every row
    const std::int64_t *totals;  // class counts of all rows
    std::int64_t rows;
    std::size_t classes;
    EdaDistance kind;
};

// A continuous column: `values` by row, and all rows in ascending order of value (NaN last) with
// `order` the rows, `sorted` their values and `classes` their target classes. The node's rows are
// `rows` (ascending) and `mask`; a small node sorts its own values, a large one reads the whole
// order in one sequential pass. Candidates are the distinct linear quantiles of the node's
// non-missing values at steps of max(min_samples / node_rows, 0.01), the median when there is
// none, every distinct value when one quantile stands for several.
ColumnScan scan_continuous(const double *values, const double *sorted, const std::int32_t *classes,
                           const std::uint32_t *order, const std::uint8_t *mask, const std::vector<std::uint32_t> &rows,
                           double min_samples, const EdaTarget &target);
// A categorical column of codes 0 .. categories-1 (`missing` the code of missing values, or -1)
// over the node's `rows`: every distinct code in order of first appearance; the missing code's
// "equal" side is empty.
ColumnScan scan_categorical(const std::int32_t *codes, std::size_t categories, std::int32_t missing,
                            const std::vector<std::uint32_t> &rows, const EdaTarget &target);

// The rows true in `mask`, ascending.
std::vector<std::uint32_t> mask_rows(const std::uint8_t *mask, std::size_t n);

// Class counts of the rows selected by `mask` (all rows when mask is null).
std::vector<std::int64_t> class_counts(const std::uint8_t *mask, const EdaTarget &target, std::int64_t &rows);

// Whether every row true in `sub` is true in `super`.
bool mask_contains(const std::uint8_t *super, const std::uint8_t *sub, std::size_t n);

}  // namespace ruko::kernels
