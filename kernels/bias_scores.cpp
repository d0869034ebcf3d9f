#include "kernels/bias_scores.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "kernels/rank.h"

namespace ruko::kernels {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One group's measure, or the magnitude of the first group's minus the second's.
template <typename Value> double combine(std::size_t groups, std::size_t width, const double *stats, Value value) {
    if (groups == 1) return std::fabs(value(stats));
    return std::fabs(value(stats) - value(stats + width));
}

// Adds the row to every group it belongs to (the single group: every row).
template <typename Add>
void for_groups(const Groups &groups, std::size_t row, std::size_t width, double *stats, Add add) {
    if (groups.empty()) {
        add(stats);
        return;
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (groups[g][row]) add(stats + g * width);
}
}  // namespace

double positive_rate_gap(double privileged, double privileged_positive, double unprivileged,
                         double unprivileged_positive) {
    double priv_rate = privileged > 0.0 ? privileged_positive / privileged : 0.0;
    double unpriv_rate = unprivileged > 0.0 ? unprivileged_positive / unprivileged : 0.0;
    return std::fabs(unpriv_rate - priv_rate);
}

double SkewSides::score(const double *s) const {
    double priv = 0, priv_pos = 0, unpriv = 0, unpriv_pos = 0;
    for (std::uint8_t c = 0; c < 8; ++c) {
        bool pos = (c & kPositive) != 0;
        if (c & kPrivileged) { priv += s[c]; priv_pos += pos ? s[c] : 0.0; }
        if (c & kUnprivileged) { unpriv += s[c]; unpriv_pos += pos ? s[c] : 0.0; }
    }
    return positive_rate_gap(priv, priv_pos, unpriv, unpriv_pos);
}

// stats per group: rows, missing, sum a, sum b, sum a^2, sum b^2, sum ab, then the ranges of a
// and b (low, high each) of the rows without a missing value, cleared to an empty range.
namespace {
enum PearsonSlot : std::size_t { kRows, kMissing, kSumA, kSumB, kSumAA, kSumBB, kSumAB, kLowA, kHighA, kLowB, kHighB };
ValueRange range_at(const double *s, std::size_t low) { return ValueRange{s[low], s[low + 1]}; }
}  // namespace

void PearsonSides::clear(double *stats) const {
    for (std::size_t g = 0; g < count(); ++g) {
        double *s = stats + g * kWidth;
        std::fill(s, s + kLowA, 0.0);
        ValueRange empty;
        s[kLowA] = s[kLowB] = empty.low;
        s[kHighA] = s[kHighB] = empty.high;
    }
}

void PearsonSides::add(std::size_t row, double *stats) const {
    double a = a_[row], b = b_[row];
    bool missing = std::isnan(a) || std::isnan(b);
    double x = a - shift_a_, y = b - shift_b_;
    for_groups(groups_, row, kWidth, stats, [&](double *s) {
        s[kRows] += 1;
        if (missing) { s[kMissing] += 1; return; }
        s[kSumA] += x; s[kSumB] += y; s[kSumAA] += x * x; s[kSumBB] += y * y; s[kSumAB] += x * y;
        s[kLowA] = std::min(s[kLowA], a); s[kHighA] = std::max(s[kHighA], a);
        s[kLowB] = std::min(s[kLowB], b); s[kHighB] = std::max(s[kHighB], b);
    });
}

// The rows of a run come in another column's order, so their values are scattered: each loop
// fetches the values of the row kFetchAhead places on while it adds the current one. (Inlined by
// force: GCC takes a function that only prefetches for one without effect and drops its calls.)
inline __attribute__((always_inline)) void PearsonSides::fetch(std::size_t row) const {
    __builtin_prefetch(a_ + row);
    __builtin_prefetch(b_ + row);
    for (const std::uint8_t *group : groups_) __builtin_prefetch(group + row);
}

void PearsonSides::add_binned(const std::int64_t *rows, const std::uint32_t *bins, std::size_t count,
                              double *stats) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kFetchAhead < count) fetch(static_cast<std::size_t>(rows[i + kFetchAhead]));
        add(static_cast<std::size_t>(rows[i]), stats + bins[i] * width());
    }
}

void PearsonSides::add_run(const std::uint32_t *first, std::size_t count, std::ptrdiff_t step, double *stats) const {
    const std::ptrdiff_t ahead = step * static_cast<std::ptrdiff_t>(kFetchAhead);
    if (!groups_.empty()) {
        // Group membership is as good as random from row to row, so every group takes every
        // row and keeps or drops its contribution by selection rather than a branch (adding
        // 0.0 leaves a sum as it is: these sums are never -0.0).
        for (std::size_t i = 0; i < count; ++i, first += step) {
            if (i + kFetchAhead < count) fetch(first[ahead]);
            std::uint32_t row = *first;
            double a = a_[row], b = b_[row];
            bool missing = std::isnan(a) || std::isnan(b);
            double x = a - shift_a_, y = b - shift_b_;
            for (std::size_t g = 0; g < groups_.size(); ++g) {
                double *s = stats + g * kWidth;
                bool member = groups_[g][row] != 0, counted = member && !missing;
                s[kRows] += member ? 1.0 : 0.0;
                s[kMissing] += member && missing ? 1.0 : 0.0;
                s[kSumA] += counted ? x : 0.0;
                s[kSumB] += counted ? y : 0.0;
                s[kSumAA] += counted ? x * x : 0.0;
                s[kSumBB] += counted ? y * y : 0.0;
                s[kSumAB] += counted ? x * y : 0.0;
                s[kLowA] = counted ? std::min(s[kLowA], a) : s[kLowA];
                s[kHighA] = counted ? std::max(s[kHighA], a) : s[kHighA];
                s[kLowB] = counted ? std::min(s[kLowB], b) : s[kLowB];
                s[kHighB] = counted ? std::max(s[kHighB], b) : s[kHighB];
            }
        }
        return;
    }
    // One group: the sums kept in registers.
    double *s = stats;
    double rows = s[kRows], missing = s[kMissing], sa = s[kSumA], sb = s[kSumB], saa = s[kSumAA], sbb = s[kSumBB],
           sab = s[kSumAB], low_a = s[kLowA], high_a = s[kHighA], low_b = s[kLowB], high_b = s[kHighB];
    for (std::size_t i = 0; i < count; ++i, first += step) {
        if (i + kFetchAhead < count) fetch(first[ahead]);
        double a = a_[*first], b = b_[*first];
        rows += 1;
        if (std::isnan(a) || std::isnan(b)) {
            missing += 1;
            continue;
        }
        double x = a - shift_a_, y = b - shift_b_;
        sa += x; sb += y; saa += x * x; sbb += y * y; sab += x * y;
        low_a = std::min(low_a, a); high_a = std::max(high_a, a);
        low_b = std::min(low_b, b); high_b = std::max(high_b, b);
    }
    s[kRows] = rows; s[kMissing] = missing; s[kSumA] = sa; s[kSumB] = sb; s[kSumAA] = saa; s[kSumBB] = sbb;
    s[kSumAB] = sab; s[kLowA] = low_a; s[kHighA] = high_a; s[kLowB] = low_b; s[kHighB] = high_b;
}

namespace {
// Adds the pair (a, b) to the pairs [first, end) of `sums`, and the centred products of (a, b)
// about each pair of `means` to the quadruples (aa, bb, ab, ba) of `products`: loops the
// compiler turns into paired arithmetic, each element's additions in the same order.
void add_pairs(double *sums, std::size_t first, std::size_t end, double a, double b) {
    for (std::size_t k = first; k < end; ++k) {
        sums[2 * k] += a;
        sums[2 * k + 1] += b;
    }
}
void add_products(double *products, const double *means, std::size_t first, std::size_t end, double a, double b) {
    for (std::size_t k = first; k < end; ++k) {
        double dx = a - means[2 * k], dy = b - means[2 * k + 1];
        products[4 * k] += dx * dx;
        products[4 * k + 1] += dy * dy;
        products[4 * k + 2] += dx * dy;
        products[4 * k + 3] += dy * dx;
    }
}
}  // namespace

bool PearsonSides::exact_sides(const std::uint32_t *rows, const std::uint32_t *bins, std::size_t row_count,
                               std::size_t candidates, bool prefix, double *left, double *right) const {
    // Per group, side and candidate (a lane) the sums of pearson(), each lane taking its side's
    // rows in row order, as the measure sums a side's values. Row counts and value ranges do
    // not depend on that order: they come from each bin's.
    struct Lanes {
        std::vector<double> n, sums, means, products;  // pairs (a, b); quadruples (aa, bb, ab, ba)
        std::vector<ValueRange> ra, rb;
        explicit Lanes(std::size_t k) : n(k), sums(2 * k), means(2 * k), products(4 * k), ra(k), rb(k) {}
    };
    const std::size_t groups = count(), bin_count = candidates + 1;
    std::vector<Lanes> lefts(groups, Lanes(candidates)), rights(groups, Lanes(candidates));
    std::vector<Lanes> binned(groups, Lanes(bin_count));
    // Calls visit(lanes, first, end, a, b) for the lanes [first, end) each row joins, per group.
    auto each = [&](auto &&visit) {
        for (std::size_t i = 0; i < row_count; ++i) {
            std::uint32_t bin = bins[i];
            if (bin == UINT32_MAX) continue;
            std::uint32_t r = rows[i];
            double a = a_[r], b = b_[r];
            std::size_t at = std::min<std::size_t>(bin, candidates);
            for (std::size_t g = 0; g < groups; ++g) {
                if (!groups_.empty() && !groups_[g][r]) continue;
                if (prefix) {
                    visit(rights[g], 0, at, a, b);
                    visit(lefts[g], at, candidates, a, b);
                } else {
                    visit(rights[g], 0, at, a, b);
                    if (at < candidates) visit(lefts[g], at, at + 1, a, b);
                    visit(rights[g], std::min(at + 1, candidates), candidates, a, b);
                }
            }
        }
    };
    for (std::size_t i = 0; i < row_count; ++i) {
        if (bins[i] == UINT32_MAX) continue;
        std::uint32_t r = rows[i];
        std::size_t at = std::min<std::size_t>(bins[i], candidates);
        for (std::size_t g = 0; g < groups; ++g) {
            if (!groups_.empty() && !groups_[g][r]) continue;
            binned[g].n[at] += 1;
            binned[g].ra[at].add(a_[r]);
            binned[g].rb[at].add(b_[r]);
        }
    }
    auto merge = [](ValueRange &into, const ValueRange &from) {
        into.low = std::min(into.low, from.low);
        into.high = std::max(into.high, from.high);
    };
    for (std::size_t g = 0; g < groups; ++g) {
        const Lanes &bin = binned[g];
        for (std::size_t k = 0; k < candidates; ++k)
            for (std::size_t b = 0; b < bin_count; ++b) {
                Lanes &side = (prefix ? b <= k : b == k) ? lefts[g] : rights[g];
                side.n[k] += bin.n[b];
                merge(side.ra[k], bin.ra[b]);
                merge(side.rb[k], bin.rb[b]);
            }
    }
    each([](Lanes &l, std::size_t first, std::size_t end, double a, double b) { add_pairs(l.sums.data(), first, end, a, b); });
    for (auto *side : {&lefts, &rights})
        for (Lanes &l : *side)
            for (std::size_t k = 0; k < candidates; ++k) {
                l.means[2 * k] = l.sums[2 * k] / l.n[k];
                l.means[2 * k + 1] = l.sums[2 * k + 1] / l.n[k];
            }
    each([](Lanes &l, std::size_t first, std::size_t end, double a, double b) {
        add_products(l.products.data(), l.means.data(), first, end, a, b);
    });
    auto value = [](const Lanes &l, std::size_t k) {
        return l.n[k] < 2 ? kNaN
                          : pearson_from_sums(l.n[k], l.products[4 * k], l.products[4 * k + 1], l.products[4 * k + 2],
                                              l.ra[k], l.rb[k]);
    };
    for (std::size_t k = 0; k < candidates; ++k) {
        left[k] = groups == 1 ? std::fabs(value(lefts[0], k)) : std::fabs(value(lefts[0], k) - value(lefts[1], k));
        right[k] = groups == 1 ? std::fabs(value(rights[0], k)) : std::fabs(value(rights[0], k) - value(rights[1], k));
    }
    return true;
}

void PearsonSides::merge(double *into, const double *from) const {
    for (std::size_t g = 0; g < count(); ++g) {
        double *s = into + g * kWidth;
        const double *o = from + g * kWidth;
        for (std::size_t k = kRows; k < kLowA; ++k) s[k] += o[k];
        for (std::size_t low : {kLowA, kLowB}) {
            s[low] = std::min(s[low], o[low]);
            s[low + 1] = std::max(s[low + 1], o[low + 1]);
        }
    }
}

double PearsonSides::score(const double *stats) const {
    return combine(count(), kWidth, stats, [](const double *s) {
        double n = s[kRows];
        if (n < 2 || s[kMissing] > 0) return kNaN;
        return pearson_from_sums(n, s[kSumAA] - s[kSumA] * s[kSumA] / n, s[kSumBB] - s[kSumB] * s[kSumB] / n,
                                 s[kSumAB] - s[kSumA] * s[kSumB] / n, range_at(s, kLowA), range_at(s, kLowB));
    });
}

void CramerSides::clear(double *stats) const {
    for (std::size_t g = 0; g < count(); ++g) {
        double *s = stats + g * group_width();
        std::fill(s, s + table_end(), 0.0);
        std::fill(s + table_end(), s + group_width(), std::numeric_limits<double>::infinity());
    }
}

void CramerSides::add(std::size_t row, double *stats) const {
    std::int64_t a = a_[row], b = b_[row];
    std::size_t cell = a >= 0 && b >= 0 ? 1 + static_cast<std::size_t>(a) * kb_ + static_cast<std::size_t>(b) : 0;
    auto at = static_cast<double>(row);
    for_groups(groups_, row, group_width(), stats, [&](double *s) {
        s[0] += 1;
        if (cell) s[cell] += 1;
        double *first = s + table_end();
        if (a >= 0) first[a] = std::min(first[a], at);
        if (b >= 0) first[ka_ + static_cast<std::size_t>(b)] = std::min(first[ka_ + static_cast<std::size_t>(b)], at);
    });
}

void CramerSides::merge(double *into, const double *from) const {
    for (std::size_t g = 0; g < count(); ++g) {
        double *s = into + g * group_width();
        const double *o = from + g * group_width();
        for (std::size_t k = 0; k < table_end(); ++k) s[k] += o[k];
        for (std::size_t k = table_end(); k < group_width(); ++k) s[k] = std::min(s[k], o[k]);
    }
}

double CramerSides::group_value(const double *s) const {
    if (s[0] < 2) return kNaN;
    // The categories the side holds, in order of their first row (kept per thread: every
    // candidate's sides are scored, and allocating these for each cost more than the table).
    thread_local std::vector<std::size_t> rows, cols;
    thread_local std::vector<double> table;
    auto seen = [](const double *first, std::size_t k, std::vector<std::size_t> &codes) {
        codes.clear();
        for (std::size_t c = 0; c < k; ++c)
            if (std::isfinite(first[c])) codes.push_back(c);
        std::sort(codes.begin(), codes.end(), [first](std::size_t x, std::size_t y) { return first[x] < first[y]; });
    };
    seen(s + table_end(), ka_, rows);
    seen(s + table_end() + ka_, kb_, cols);
    // The table of those that counted rows use (a category seen only beside a missing code holds
    // none), as cramers_v_table leaves it.
    auto cell = [&](std::size_t a, std::size_t b) { return s[1 + a * kb_ + b]; };
    auto keep_used = [](std::vector<std::size_t> &codes, auto &&count) {
        codes.erase(std::remove_if(codes.begin(), codes.end(), [&](std::size_t c) { return !(count(c) > 0); }), codes.end());
    };
    keep_used(rows, [&](std::size_t a) { return std::accumulate(s + 1 + a * kb_, s + 1 + (a + 1) * kb_, 0.0); });
    keep_used(cols, [&](std::size_t b) {
        double total = 0;
        for (std::size_t a : rows) total += cell(a, b);
        return total;
    });
    if (cols.size() < 2 || rows.size() < 2) return kNaN;
    table.resize(rows.size() * cols.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < cols.size(); ++j) table[i * cols.size() + j] = cell(rows[i], cols[j]);
    return association(table.data(), rows.size(), cols.size());
}

double CramerSides::score(const double *stats) const {
    return combine(count(), group_width(), stats, [this](const double *s) { return group_value(s); });
}

void RankBiserialSides::order_rows(const std::int64_t *rows, std::size_t count, std::vector<std::uint32_t> &out) const {
    out.assign(rows, rows + count);
    // Ascending values, NaN last; equal values keep row order.
    std::stable_sort(out.begin(), out.end(), [this](std::uint32_t a, std::uint32_t b) {
        double x = values_[a], y = values_[b];
        if (std::isnan(x)) return false;
        return std::isnan(y) || x < y;
    });
}

double RankBiserialSides::group_value(const std::vector<std::uint32_t> &order, const std::vector<std::uint8_t> &side,
                                      const std::uint8_t *group) const {
    RankBiserialCounts counts(k_);
    std::vector<std::size_t> first(k_, SIZE_MAX);
    std::size_t n = 0, i = 0, total = order.size();
    auto member = [&](std::size_t j) { return side[j] && (!group || group[order[j]]); };
    auto code_of = [&](std::size_t j) {
        auto c = static_cast<std::size_t>(codes_[order[j]]);
        first[c] = std::min<std::size_t>(first[c], order[j]);
        ++n;
        return c;
    };
    while (i < total) {
        if (!member(i)) { ++i; continue; }
        double v = values_[order[i]];
        if (std::isnan(v)) {  // NaN values come last
            counts.nan(code_of(i));
            ++i;
            continue;
        }
        std::size_t j = i;
        for (; j < total && (!member(j) || values_[order[j]] == v); ++j)
            if (member(j)) counts.tie(code_of(j));
        counts.end_block();
        i = j;
    }
    if (n < 2) return kNaN;
    std::vector<std::size_t> cats;
    for (std::size_t c = 0; c < k_; ++c)
        if (counts.size(c) > 0) cats.push_back(c);
    if (cats.size() < 2) return kNaN;
    // Categories in order of first appearance in the side, as the measure's factorisation numbers them.
    std::sort(cats.begin(), cats.end(), [&](std::size_t a, std::size_t b) { return first[a] < first[b]; });
    return counts.strongest(cats.data(), cats.size());
}

double RankBiserialSides::score_rows(const std::vector<std::uint32_t> &order, const std::vector<std::uint8_t> &side) const {
    if (groups_.empty()) return std::fabs(group_value(order, side, nullptr));
    return std::fabs(group_value(order, side, groups_[0]) - group_value(order, side, groups_[1]));
}

}  // namespace ruko::kernels
