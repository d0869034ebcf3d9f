// Histogram binning of two samples into matching distributions: bin counts, equal-width and
// equal-population edges, category counting. Pure C++; the edge arithmetic follows numpy's
// (`np.histogram` with explicit edges, `np.percentile` with linear interpolation) bit for bit,
// so counts agree exactly with the library even for values that sit on an edge.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernels/sorting.h"

namespace ruko::kernels {

// Sturges' rule with a floor of 10 bins: max(10, round-half-even(1 + 3.322 * log10(n))), n >= 1.
long sturges_bins(std::size_t n);

// The percentage grid (i / bins) * 100 for i = 0..bins.
std::vector<double> percentage_grid(long bins);

// Scott's bin count over [lo, hi]: n = (hi - lo) / width with width = 3.49 * spread / rows^(1/3).
// Where the width overflows although the spread is finite (values near the largest double), the
// same ratio is taken in an order that stays finite. Not a finite positive number: no bins.
double scott_bin_count(double spread, double rows, double lo, double hi);

// Whether the finite bounds lo and hi are further apart than a double holds (hi - lo overflows).
inline bool range_overflows(double lo, double hi) {
    return std::isfinite(lo) && std::isfinite(hi) && !std::isfinite(hi - lo);
}

// Why the numeric column `name`, whose values over both datasets lie in [lo, hi] (NaN: no
// values), gives no bins: it holds an infinite value, its range overflows, or it has no spread
// or no values. The text of the error the drift scans raise.
std::string unbinnable_message(const std::string &name, double lo, double hi);

// Equal-width edges from lo to hi with a bin width of at most 3.49 * spread / rows^(1/3) (Scott's
// rule): n = scott_bin_count, ceil(n) bins (at most max_bins), edges k * 100 / n mapped linearly
// onto [lo, hi] with the last edge hi itself, so the largest value always falls inside. Returns
// false, leaving `edges` empty, when n is not a finite positive number (no spread, no values).
bool scott_edges(double spread, double rows, double lo, double hi, long max_bins, std::vector<double> &edges);

// True when `edges` never decrease under numpy's order (NaN last).
bool edges_are_ordered(const double *edges, std::size_t count);

// Bin fractions of one sample over `edges` (count of edges - 1 bins): bin i holds
// edge[i] <= v < edge[i+1], the last bin also v == last edge; each count divided by n.
// Edges must be ordered (edges_are_ordered). `out` receives count - 1 values.
void histogram_fractions(const double *data, std::size_t n, const double *edges, std::size_t count, double *out);

// Wraps integer subtraction like numpy's fixed-width arithmetic does instead of overflowing.
template <typename T> T wrapping_sub(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
    } else {
        return static_cast<T>(a - b);
    }
}

// Smallest and largest value of two samples taken together; NaN when either holds a NaN.
template <typename T> void combined_range(const T *a, std::size_t na, const T *b, std::size_t nb, T &lo, T &hi) {
    bool first = true;
    bool has_nan = false;
    auto visit = [&](const T *p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            T v = p[i];
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(v)) { has_nan = true; continue; }
            }
            if (first) { lo = hi = v; first = false; }
            else { if (v < lo) lo = v; if (v > hi) hi = v; }
        }
    };
    visit(a, na);
    visit(b, nb);
    if constexpr (std::is_floating_point_v<T>) {
        if (has_nan) lo = hi = std::numeric_limits<T>::quiet_NaN();
    }
}

// Equal-width edges over the pooled range: grid * ((max - min) / 100) + min, the difference
// taken in the data's own type as numpy does.
template <typename T>
std::vector<double> equal_width_edges(const T *a, std::size_t na, const T *b, std::size_t nb, const std::vector<double> &grid) {
    T lo{}, hi{};
    combined_range(a, na, b, nb, lo, hi);
    double scale = static_cast<double>(wrapping_sub(hi, lo)) / 100.0;
    double shift = static_cast<double>(lo);
    std::vector<double> edges(grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i) edges[i] = (grid[i] + (-0.0)) * scale + shift;
    return edges;
}

// Equal-population edges: the linear-interpolation percentile of the pooled data at each grid
// position, as one `np.percentile(pooled, g)` call per position computes it.
template <typename T>
std::vector<double> quantile_edges(const T *a, std::size_t na, const T *b, std::size_t nb, const std::vector<double> &grid) {
    std::vector<T> pooled(a, a + na);
    pooled.insert(pooled.end(), b, b + nb);
    std::size_t n = pooled.size();
    std::vector<double> edges(grid.size());
    bool has_nan = false;
    if constexpr (std::is_floating_point_v<T>) {
        for (T v : pooled) if (std::isnan(v)) { has_nan = true; break; }
    }
    if (has_nan || n == 0) {
        std::fill(edges.begin(), edges.end(), std::numeric_limits<double>::quiet_NaN());
        return edges;
    }
    std::sort(pooled.begin(), pooled.end());
    double last = static_cast<double>(n - 1);
    for (std::size_t i = 0; i < grid.size(); ++i) {
        double q = grid[i] / 100.0;
        double vi = last * q;
        long long prev, next;
        if (vi >= last) prev = next = static_cast<long long>(n - 1);
        else if (vi < 0) prev = next = 0;
        else { prev = static_cast<long long>(std::floor(vi)); next = prev + 1; }
        double prev_index = (vi >= last) ? -1.0 : static_cast<double>(prev);
        double t = vi - prev_index;
        T va = pooled[static_cast<std::size_t>(prev)];
        T vb = pooled[static_cast<std::size_t>(next)];
        double diff = static_cast<double>(wrapping_sub(vb, va));
        double result = static_cast<double>(va) + diff * t;
        if (t >= 0.5) result = static_cast<double>(vb) - diff * (1.0 - t);
        edges[i] = result;
    }
    return edges;
}

// One column binned by quantiles. The column holds the rows of several parts one after
// another (`size` values in all); the thresholds are taken at `levels` of the `source_size`
// values from `source_begin`, and every value of the column gets its bin in `output`.
// `binned` stays false (nothing written) when the source is empty or the thresholds are not
// ordered although the source holds no NaN (infinities of both signs): the caller then takes
// numpy's path, whose errors and warnings apply.
struct QuantileBinJob {
    const double *values = nullptr;
    std::size_t size = 0;
    std::size_t source_begin = 0;
    std::size_t source_size = 0;
    double *output = nullptr;
    std::vector<double> thresholds;  // one per level, filled
    bool binned = false;
};

// The values at `levels` (in [0, 1]) of non-empty values without NaN, as np.quantile computes
// them (linear interpolation); `values` is reordered on the way.
std::vector<double> linear_quantiles(std::vector<double> values, const std::vector<double> &levels);

// The same for the values of `parts` (pointer, count) taken together, NaN left out, read in
// place: only the values in the range buckets of the wanted ranks are copied (all of them when
// they crowd into a few buckets, or when there are few). Empty when no value is present.
std::vector<double> present_quantiles(const std::vector<std::pair<const double *, std::size_t>> &parts,
                                      const std::vector<double> &levels);

// Runs the jobs, several columns at once when `threads` > 1. `levels` must lie in [0, 1] and
// never decrease; the bin of a value is numpy's `digitize` with right=True against the
// thresholds: the number of thresholds strictly below it, a NaN value after every threshold.
// A source holding a NaN gives NaN thresholds (numpy's quantile propagates it), against which
// numpy's digitize puts every value in bin 0 for at most one level and in the last bin (the
// number of levels) otherwise, since it reads a run of NaN as decreasing.
void quantile_bin(std::vector<QuantileBinJob> &jobs, const std::vector<double> &levels, std::size_t threads);

// Categorical fractions of two samples over their pooled categories, in order of first
// appearance in `a` followed by `b`: each entry is that value's count in the sample divided by
// the sample's length. A NaN equals nothing, so each NaN forms a category of its own whose
// entries are 0. An empty sample yields an empty vector.
template <typename T>
void categorical_fractions(const T *a, std::size_t na, const T *b, std::size_t nb, std::vector<double> &fa,
                           std::vector<double> &fb) {
    std::unordered_map<T, std::size_t> index;
    std::vector<std::int64_t> count_a, count_b;
    auto visit = [&](const T *p, std::size_t n, bool first) {
        for (std::size_t i = 0; i < n; ++i) {
            T v = p[i];
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(v)) { count_a.push_back(0); count_b.push_back(0); continue; }
                if (v == 0) v = 0;  // -0.0 and 0.0 are one value
            }
            auto [it, inserted] = index.try_emplace(v, count_a.size());
            if (inserted) { count_a.push_back(0); count_b.push_back(0); }
            (first ? count_a : count_b)[it->second] += 1;
        }
    };
    visit(a, na, true);
    visit(b, nb, false);
    fa.clear();
    fb.clear();
    if (na) for (auto c : count_a) fa.push_back(static_cast<double>(c) / static_cast<double>(na));
    if (nb) for (auto c : count_b) fb.push_back(static_cast<double>(c) / static_cast<double>(nb));
}

// Fractions per category of two samples given as one run of category codes (0..categories-1):
// the first na codes belong to the first sample, the next nb to the second.
inline void code_fractions(const std::int64_t *codes, std::size_t na, std::size_t nb, std::size_t categories,
                           std::vector<double> &fa, std::vector<double> &fb) {
    std::vector<std::int64_t> ca(categories, 0), cb(categories, 0);
    for (std::size_t i = 0; i < na; ++i) ca[static_cast<std::size_t>(codes[i])] += 1;
    for (std::size_t i = na; i < na + nb; ++i) cb[static_cast<std::size_t>(codes[i])] += 1;
    fa.clear();
    fb.clear();
    if (na) for (auto c : ca) fa.push_back(static_cast<double>(c) / static_cast<double>(na));
    if (nb) for (auto c : cb) fb.push_back(static_cast<double>(c) / static_cast<double>(nb));
}

}  // namespace ruko::kernels
