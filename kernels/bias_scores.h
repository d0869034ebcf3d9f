// Side scores of the bias root-cause trees for the split search (kernels/split_search.h): the
// skew tree's gap of positive rates, and the correlation measures (Pearson's coefficient from
// running sums, Cramer's V from contingency tables) over one or two row groups. One group gives
// the measure's magnitude (proxy tree); two give the magnitude of their difference (correlation
// tree). Rows outside every group add nothing but still count as rows of a side.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/split_search.h"

namespace ruko::kernels {

// |positive rate of the unprivileged rows - that of the privileged rows|; a group without rows
// has the rate 0.
double positive_rate_gap(double privileged, double privileged_positive, double unprivileged,
                         double unprivileged_positive);

// The skew of a side from its rows' flags. Each row's class holds its flags: 1 positive, 2 privileged, 4 unprivileged.
class SkewSides final : public SideModel {
  public:
    static constexpr std::uint8_t kPositive = 1, kPrivileged = 2, kUnprivileged = 4;
    explicit SkewSides(const std::uint8_t *classes) : classes_(classes) {}
    std::size_t width() const override { return 8; }
    void add(std::size_t row, double *stats) const override { stats[classes_[row]] += 1; }
    double score(const double *stats) const override;
    const std::uint8_t *row_classes() const override { return classes_; }

  private:
    const std::uint8_t *classes_;
};

// Row groups: none (every row in one group) or per-group 0/1 flags over the data's rows.
using Groups = std::vector<const std::uint8_t *>;

// Pearson's coefficient of (a, b) per group: NaN for fewer than 2 rows, a missing value, or a
// constant column (told by each column's value range, which sides combine by min and max).
// Values are shifted by a reference (any value near their centre) before the sums, which keeps
// the differences of sums accurate. The measure itself sums a side's rows in row order, twice
// (means, then centred sums): `exact_sides` gives those scores, to the last bit.
class PearsonSides final : public SideModel {
  public:
    PearsonSides(const double *a, const double *b, Groups groups, double shift_a, double shift_b)
        : a_(a), b_(b), groups_(std::move(groups)), shift_a_(shift_a), shift_b_(shift_b) {}
    std::size_t width() const override { return kWidth * count(); }
    void clear(double *stats) const override;
    void add(std::size_t row, double *stats) const override;
    void add_run(const std::uint32_t *first, std::size_t count, std::ptrdiff_t step, double *stats) const override;
    void add_binned(const std::int64_t *rows, const std::uint32_t *bins, std::size_t count, double *stats) const override;
    void merge(double *into, const double *from) const override;
    double score(const double *stats) const override;
    bool exact_sides(const std::uint32_t *rows, const std::uint32_t *bins, std::size_t count, std::size_t candidates,
                     bool prefix, double *left, double *right) const override;

  private:
    static constexpr std::size_t kWidth = 11;
    std::size_t count() const { return groups_.empty() ? 1 : groups_.size(); }
    void fetch(std::size_t row) const;
    const double *a_, *b_;
    Groups groups_;
    double shift_a_, shift_b_;
};

// Cramer's V (no correction) of the cross table of two code columns per group; codes from 0,
// -1 missing (the row counts towards the group's size but not the table). NaN for fewer than 2
// rows, or fewer than 2 table rows or columns in use. The table takes each column's categories
// in order of their first row in the side (as factorising the side's values orders them), so
// the chi-square sums in the order of the measure called on the side: each group keeps the first
// row of every category of either column beside its counts.
class CramerSides final : public SideModel {
  public:
    CramerSides(const std::int64_t *a, std::size_t a_codes, const std::int64_t *b, std::size_t b_codes, Groups groups)
        : a_(a), b_(b), ka_(a_codes), kb_(b_codes), groups_(std::move(groups)) {}
    std::size_t width() const override { return group_width() * count(); }
    void clear(double *stats) const override;
    void add(std::size_t row, double *stats) const override;
    void merge(double *into, const double *from) const override;
    double score(const double *stats) const override;

  private:
    std::size_t count() const { return groups_.empty() ? 1 : groups_.size(); }
    // rows, the table (a-code major), then the first rows of a's and b's categories
    std::size_t table_end() const { return 1 + ka_ * kb_; }
    std::size_t group_width() const { return table_end() + ka_ + kb_; }
    double group_value(const double *stats) const;
    const std::int64_t *a_, *b_;
    std::size_t ka_, kb_;
    Groups groups_;
};

// The rank-biserial correlation of the values grouped by the codes (no missing code), per group,
// as the rank kernel computes it over the side's rows: categories ordered by first appearance in
// the side, pairs in that order, the largest magnitude kept (the first on ties); NaN for fewer than
// 2 rows or a single category, and for pairs holding a NaN value. Sides are scored from their rows
// in ascending order of the values (U statistics do not add up over bins).
class RankBiserialSides final : public SideModel {
  public:
    RankBiserialSides(const std::int64_t *codes, std::size_t categories, const double *values, Groups groups)
        : codes_(codes), values_(values), k_(categories), groups_(std::move(groups)) {}
    std::size_t width() const override { return 0; }
    void add(std::size_t, double *) const override {}
    double score(const double *) const override { return 0; }
    bool scores_rows() const override { return true; }
    void order_rows(const std::int64_t *rows, std::size_t count, std::vector<std::uint32_t> &out) const override;
    double score_rows(const std::vector<std::uint32_t> &order, const std::vector<std::uint8_t> &side) const override;

  private:
    double group_value(const std::vector<std::uint32_t> &order, const std::vector<std::uint8_t> &side,
                       const std::uint8_t *group) const;
    const std::int64_t *codes_;
    const double *values_;
    std::size_t k_;
    Groups groups_;
};

}  // namespace ruko::kernels
