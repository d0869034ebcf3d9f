/*
 * Computes correlation and association statistics from columns, category codes or contingency
 * tables. The rank measures sort once with argsort_values and walk the order in blocks of equal
 * values: spearman passes average ranks to pearson, kruskal_h sums them per category, and
 * rank_biserial feeds the blocks in ascending order to RankBiserialCounts. Cramér's V counts code
 * pairs into a table, drops its empty rows and columns, and hands the dense rest to association.
 * Category codes index arrays directly, so outside cramers_v, which skips negative ones, they must
 * lie in 0 .. m-1.
 */
#include "kernels/rank.h"
#include "kernels/sorting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ruko::kernels {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool any_nan(const double *x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(x[i])) return true;
    return false;
}
}  // namespace

double pearson_from_sums(double n, double sxx, double syy, double sxy, const ValueRange &x, const ValueRange &y) {
    // A rounded mean can leave a constant column with a tiny positive sum of squares, so the
    // ranges are tested as well; the negated comparisons also catch NaN sums.
    if (x.constant() || y.constant() || !(sxx > 0) || !(syy > 0)) return kNaN;
    double f = 1.0 / (n - 1);
    // The factor f cancels in exact arithmetic; scaling first and dividing by each root in turn
    // settles the last bits of the result.
    double r = (sxy * f) / std::sqrt(sxx * f) / std::sqrt(syy * f);
    if (std::isnan(r)) return r;
    // Rounding can carry a perfect correlation slightly past 1.
    return std::clamp(r, -1.0, 1.0);
}

double pearson(const double *x, const double *y, std::size_t n) {
    double mx = 0.0, my = 0.0;
    ValueRange rx, ry;
    for (std::size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
        rx.add(x[i]);
        ry.add(y[i]);
    }
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    // A second pass over deviations from the finished means loses less precision than raw products
    // when values are large and their spread small.
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double dx = x[i] - mx, dy = y[i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    return pearson_from_sums(static_cast<double>(n), sxx, syy, sxy, rx, ry);
}

namespace {
// Average ranks of x (no NaN) and the sum of t^3 - t over the groups of t equal values.
std::vector<double> ranks_with_ties(const double *x, std::size_t n, double &tie_sum) {
    std::vector<std::uint32_t> order = argsort_values(x, n);
    std::vector<double> ranks(n);
    tie_sum = 0.0;
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i + 1;
        while (j < n && x[order[j]] == x[order[i]]) ++j;
        // Sorted positions i .. j-1 hold ranks i+1 .. j, and each tied value gets their mean: 10,
        // 20, 20, 30 rank 1, 2.5, 2.5, 4, with a tie sum of 2^3 - 2 = 6.
        double rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2.0;
        for (std::size_t k = i; k < j; ++k) ranks[order[k]] = rank;
        double t = static_cast<double>(j - i);
        tie_sum += t * t * t - t;
        i = j;
    }
    return ranks;
}
}  // namespace

std::vector<double> average_ranks(const double *x, std::size_t n) {
    double ties;
    return ranks_with_ties(x, n, ties);
}

double spearman(const double *x, const double *y, std::size_t n) {
    if (n < 2 || any_nan(x, n) || any_nan(y, n)) return kNaN;
    std::vector<double> rx = average_ranks(x, n), ry = average_ranks(y, n);
    return pearson(rx.data(), ry.data(), n);
}

// The tables' working arrays are kept per thread: a tree's search scores many small tables, and
// allocating them anew for each cost more than the sums.
double association(const double *c, std::size_t r, std::size_t k) {
    thread_local std::vector<double> row_totals, col_totals;
    // assign clears the totals of the previous table while keeping the capacity.
    row_totals.assign(r, 0.0);
    col_totals.assign(k, 0.0);
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < k; ++j) { row_totals[i] += c[i * k + j]; col_totals[j] += c[i * k + j]; }
    double n = 0.0;
    for (double t : col_totals) n += t;
    double chi2 = 0.0;
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            // An empty row or column would make this 0 and the term below 0/0, which is why
            // cramers_v_table removes them first.
            double expected = row_totals[i] * col_totals[j] / n;
            double d = c[i * k + j] - expected;
            chi2 += d * d / expected;
        }
    double phi = chi2 / n;
    // Divides by the largest value phi can reach, so v ends at 1 for a perfect association: {10,
    // 0}, {0, 10} expects 5 per cell, giving chi2 = 20, phi = 1 and v = 1.
    double v = phi / static_cast<double>(std::min(r - 1, k - 1));
    return std::sqrt(v);
}

double cramers_v_table(const double *table, std::size_t kx, std::size_t ky) {
    thread_local std::vector<std::size_t> rows, cols;
    thread_local std::vector<double> dense;
    rows.clear();
    cols.clear();
    for (std::size_t a = 0; a < kx; ++a)
        for (std::size_t b = 0; b < ky; ++b)
            if (table[a * ky + b] > 0) { rows.push_back(a); break; }
    for (std::size_t b = 0; b < ky; ++b)
        for (std::size_t a = 0; a < kx; ++a)
            if (table[a * ky + b] > 0) { cols.push_back(b); break; }
    if (cols.size() < 2 || rows.size() < 2) return kNaN;
    // Values left from an earlier table need no clearing, since the loops below write every cell.
    dense.resize(rows.size() * cols.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < cols.size(); ++j) dense[i * cols.size() + j] = table[rows[i] * ky + cols[j]];
    return association(dense.data(), rows.size(), cols.size());
}

double cramers_v(const std::int64_t *x, std::size_t kx, const std::int64_t *y, std::size_t ky, std::size_t n) {
    std::vector<double> table(kx * ky, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // A missing code on either side drops the whole row, keeping it out of both margins.
        if (x[i] < 0 || y[i] < 0) continue;
        table[static_cast<std::size_t>(x[i]) * ky + static_cast<std::size_t>(y[i])] += 1.0;
    }
    return cramers_v_table(table.data(), kx, ky);
}

// Closes a block of equal values. For each category pair, u_ gains one for every row of b below a
// row of a and a half for every tie. The block joins below_ only after all its pairs are counted;
// otherwise its ties would also count as lower values.
void RankBiserialCounts::end_block() {
    for (std::size_t a : present_) {
        double ta = static_cast<double>(in_block_[a]);
        for (std::size_t b = 0; b < k_; ++b)
            u_[a * k_ + b] += ta * static_cast<double>(below_[b]) + 0.5 * ta * static_cast<double>(in_block_[b]);
    }
    for (std::size_t a : present_) {
        below_[a] += in_block_[a];
        in_block_[a] = 0;
    }
    present_.clear();
}

double RankBiserialCounts::strongest(const std::size_t *categories, std::size_t count) const {
    bool first = true;
    double best = kNaN;
    for (std::size_t x = 0; x < count; ++x)
        for (std::size_t y = x + 1; y < count; ++y) {
            std::size_t a = categories[x], b = categories[y];
            // Maps the share of pairs won from 0 .. 1 to -1 .. 1: a = {2} against b = {1, 2} wins
            // 1.5 of 2 pairs, so r = 0.5.
            double r = (has_nan_[a] || has_nan_[b]) ? kNaN
                                                    : 2 * u_[a * k_ + b] / static_cast<double>(sizes_[a] * sizes_[b]) - 1;
            // The first pair is taken even when NaN, and then stays, as comparisons with NaN are
            // false; a later NaN is passed over. Equal magnitudes keep the earlier pair.
            if (first) { best = r; first = false; }
            else if (std::fabs(r) > std::fabs(best)) best = r;
        }
    return best;
}

double rank_biserial(const std::int64_t *codes, std::size_t m, const double *y, std::size_t n) {
    RankBiserialCounts counts(m);
    std::vector<std::uint32_t> order = argsort_values(y, n);  // NaN last
    std::size_t i = 0;
    // Has to stop at the first NaN: it equals nothing, itself included, so its block would be
    // empty and i would not advance.
    while (i < n && !std::isnan(y[order[i]])) {
        std::size_t j = i;
        for (; j < n && y[order[j]] == y[order[i]]; ++j) counts.tie(static_cast<std::size_t>(codes[order[j]]));
        counts.end_block();
        i = j;
    }
    for (; i < n; ++i) counts.nan(static_cast<std::size_t>(codes[order[i]]));
    std::vector<std::size_t> categories(m);
    std::iota(categories.begin(), categories.end(), std::size_t{0});
    return counts.strongest(categories.data(), m);
}

double kruskal_h(const std::int64_t *codes, std::size_t m, const double *y, std::size_t n) {
    if (any_nan(y, n)) return kNaN;
    double tie_sum = 0.0;
    std::vector<double> ranks = ranks_with_ties(y, n, tie_sum);
    std::vector<double> rank_sums(m, 0.0);
    std::vector<std::int64_t> sizes(m, 0);
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<std::size_t>(codes[i]);
        rank_sums[c] += ranks[i];
        sizes[c] += 1;
    }
    // The product is formed in floating point because n cubed overflows 64-bit integers beyond
    // about 2.6 million rows.
    double cube = static_cast<double>(static_cast<long double>(n) * n * n - n);
    // The tie correction is 1 without ties; one tied pair among four values gives 1 - 6/60 = 0.9.
    double ties = 1 - tie_sum / cube;
    double ssbn = 0.0;
    // Every category needs a row, since an empty one adds 0/0 and turns the result into NaN.
    for (std::size_t c = 0; c < m; ++c) ssbn += rank_sums[c] * rank_sums[c] / static_cast<double>(sizes[c]);
    // Ranks 1, 2 against 3, 4 have sums 3 and 7, so ssbn = 4.5 + 24.5 = 29 and h = 12/20 * 29 - 15
    // = 2.4.
    double h = 12.0 / static_cast<double>(n * (n + 1)) * ssbn - static_cast<double>(3 * (n + 1));
    return h / ties;
}

}  // namespace ruko::kernels
