// Correlation and rank statistics between two columns: Pearson's and Spearman's coefficients,
// Cramer's V of a cross table of category codes, the rank-biserial correlation over all pairs
// of categories and the Kruskal-Wallis H. Pure C++ over contiguous arrays.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace ruko::kernels {

// The exact range of a column's non-missing values. Every Pearson path decides "constant" from
// it (minimum equals maximum), never from a variance: the mean of seven 0.7s is not exactly 0.7,
// so a variance from deviations or from running sums need not come out 0 for a constant column,
// and the coefficient would be a rounding artefact (-1, 0 or 1) instead of undefined.
struct ValueRange {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    void add(double v) {  // a NaN changes nothing
        if (v < low) low = v;
        if (v > high) high = v;
    }
    void merge(const ValueRange &other) {
        add(other.low);
        add(other.high);
    }
    bool constant() const { return !(low < high); }  // also true without any value
};

// Pearson's coefficient from n rows' centred sums of squares (sxx, syy) and cross products (sxy):
// NaN when either column is constant or a sum is NaN, else normalised as a covariance matrix is
// scaled by its standard deviations and clamped to [-1, 1].
double pearson_from_sums(double n, double sxx, double syy, double sxy, const ValueRange &x, const ValueRange &y);

// Pearson's product-moment correlation (n >= 2); NaN for a constant column or any NaN.
double pearson(const double *x, const double *y, std::size_t n);

// Average ranks (1-based, ties share the mean rank) of values without NaN.
std::vector<double> average_ranks(const double *x, std::size_t n);

// Spearman's rank correlation; NaN with any NaN, with a constant column or with n < 2.
double spearman(const double *x, const double *y, std::size_t n);

// Cramer's V (no bias correction) of the cross table of two code columns; codes run from 0 to
// categories - 1 and -1 marks a missing value, whose row is left out. Categories that no
// counted row uses take no part. NaN when the table has fewer than 2 rows or columns.
double cramers_v(const std::int64_t *x, std::size_t x_categories, const std::int64_t *y, std::size_t y_categories,
                 std::size_t n);

// Cramer's V of a cross table of counts (kx x ky, row-major) whose unused rows and columns take
// no part; NaN when fewer than 2 rows or columns are used.
double cramers_v_table(const double *table, std::size_t kx, std::size_t ky);

// Chi-square-based Cramer's V of a dense r x k table of counts, row by row.
double association(const double *table, std::size_t rows, std::size_t cols);

// The Mann-Whitney counts behind rank-biserial correlations, from rows handed over in ascending
// order of their values: each block of equal values through tie() closed by end_block(), then the
// rows whose value is NaN through nan(). u(a, b) counts the pairs (value of a, value of b) with
// a's value larger, ties counting one half.
class RankBiserialCounts {
  public:
    explicit RankBiserialCounts(std::size_t categories)
        : k_(categories), sizes_(categories, 0), below_(categories, 0), in_block_(categories, 0),
          has_nan_(categories, 0), u_(categories * categories, 0.0) {}
    void tie(std::size_t code) {
        if (in_block_[code]++ == 0) present_.push_back(code);
        sizes_[code] += 1;
    }
    void end_block();
    // A NaN value counts in its category's size and makes every pair of the category NaN.
    void nan(std::size_t code) {
        sizes_[code] += 1;
        has_nan_[code] = 1;
    }
    std::int64_t size(std::size_t code) const { return sizes_[code]; }
    // r = 2 U / (n_a n_b) - 1 of every pair of `categories` (a before b in the list); the r of the
    // largest magnitude, the earliest pair winning ties (a NaN first pair is kept); NaN for no pair.
    double strongest(const std::size_t *categories, std::size_t count) const;

  private:
    std::size_t k_;
    std::vector<std::int64_t> sizes_, below_, in_block_;
    std::vector<char> has_nan_;
    std::vector<double> u_;
    std::vector<std::size_t> present_;
};

// Rank-biserial correlations of every pair of categories (a before b in code order):
// r = 2 U / (n_a n_b) - 1, U the Mann-Whitney statistic of a's values against b's.
// Pairs with a NaN in either group give NaN. Returns the r of the pair with the largest
// magnitude, the earliest pair winning ties (a NaN first pair is kept).
double rank_biserial(const std::int64_t *codes, std::size_t categories, const double *y, std::size_t n);

// Kruskal-Wallis H (tie-corrected) of the groups given by category codes, groups in code order;
// NaN with any NaN value.
double kruskal_h(const std::int64_t *codes, std::size_t categories, const double *y, std::size_t n);

}  // namespace ruko::kernels
