/*
 * One pass over raw doubles gives the range, count, distinct count and wholeness of a column;
 * cut_bins turns a range and a bin count into edges and label breaks; interval_counts tallies
 * values against ascending edges. The functions share no state, so only plain values and arrays
 * pass between them. The edge and rounding arithmetic follows numpy and pandas operation by
 * operation, so regrouping an expression can change the last bits of a result.
 */
#include "kernels/summary_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ruko::kernels {

FiniteSummary finite_summary(const double *data, std::size_t n, std::size_t distinct_limit) {
    FiniteSummary s;
    // Distinct values in a small open-addressed table sized well above the limit; once the limit
    // is passed, the table is no longer filled.
    std::size_t slots = 16;
    while (slots < 4 * (distinct_limit + 1)) slots *= 2;
    // The power-of-two size lets a mask stand in for a modulo. A limit of 20 gives 128 slots for
    // at most 21 entries, so probing soon meets a free slot.
    std::vector<double> table(slots);
    std::vector<std::uint8_t> used(slots, 0);
    bool counting = true;
    for (std::size_t i = 0; i < n; ++i) {
        double v = data[i];
        if (!std::isfinite(v)) continue;
        if (s.count == 0) s.lo = s.hi = v;
        else { s.lo = std::min(s.lo, v); s.hi = std::max(s.hi, v); }
        ++s.count;
        if (s.whole && (std::fabs(v) > 9e18 || v != std::trunc(v))) s.whole = false;
        if (!counting) continue;
        if (v == 0) v = 0;  // -0.0 and 0.0 are one value
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        std::size_t at = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 40) & (slots - 1);
        while (used[at] && table[at] != v) at = (at + 1) & (slots - 1);
        if (used[at]) continue;
        used[at] = 1;
        table[at] = v;
        // The value that passes the limit is still counted: with a limit of 2, the values 1, 2, 3,
        // 4 give 3.
        if (++s.distinct > distinct_limit) counting = false;
    }
    return s;
}

void interval_counts(const double *data, std::size_t n, const double *edges, std::size_t count, std::int64_t *out) {
    // Fewer than two edges form no interval; out is left untouched, and count - 1 cannot wrap
    // below zero.
    if (count < 2) return;
    std::fill(out, out + count - 1, 0);
    const double first = edges[0];
    for (std::size_t i = 0; i < n; ++i) {
        double v = data[i];
        if (v != v) continue;
        // With edges 0, 1, 2 the value 1 finds index 1 and counts in out[0], while 1.5 finds 2 and
        // counts in out[1]. The value 0 finds index 0 and is moved to 1; -1 stays at 0 and 2.5
        // gets 3, so both are skipped.
        auto at = static_cast<std::size_t>(std::lower_bound(edges, edges + count, v) - edges);
        if (v == first) at = 1;
        if (at == 0 || at == count) continue;
        out[at - 1] += 1;
    }
}

namespace {

// numpy's linspace(start, stop, num) with the end point, operation for operation.
void linspace(double start, double stop, std::size_t num, double *out) {
    const auto div = static_cast<double>(num - 1);
    const double delta = stop - start;
    const double step = delta / div;
    for (std::size_t i = 0; i < num; ++i) {
        double y = static_cast<double>(i);
        // A tiny range can underflow to a zero step; dividing before multiplying still spreads the
        // points.
        if (step == 0) {
            y /= div;
            y *= delta;
        } else {
            y *= step;
        }
        out[i] = y + start;
    }
    out[num - 1] = stop;
}

// numpy's power of ten for rounding: exact up to 1e22, then by repeated multiplication.
double power_of_ten(int n) {
    static const double small[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (n < 9) return small[n];
    double p = 1e9;
    while (n-- > 9) p *= 10.;
    return p;
}

// pandas' rounding of a label edge: `precision` decimals, or as many more as a value below 1
// needs to keep `precision` significant digits.
double round_label(double x, int precision) {
    if (!std::isfinite(x) || x == 0) return x;
    double whole;
    double frac = std::modf(x, &whole);
    int digits = precision;
    // For 0.012345 the logarithm floors to -2, giving 2 - 1 + 3 = 4 decimals and 0.0123.
    if (whole == 0) digits = -static_cast<int>(std::floor(std::log10(std::fabs(frac)))) - 1 + precision;
    return round_decimals(x, digits);
}

bool distinct_sorted(const std::vector<double> &v) {
    std::vector<double> s(v);
    std::sort(s.begin(), s.end());
    return std::adjacent_find(s.begin(), s.end()) == s.end();
}

}  // namespace

double round_decimals(double x, int decimals) {
    const double f = power_of_ten(decimals);
    const double scaled = x * f;
    if (std::isinf(scaled) && std::isfinite(x)) return x;
    return std::nearbyint(scaled) / f;
}

CutBins cut_bins(double lo, double hi, std::size_t count) {
    constexpr double largest = std::numeric_limits<double>::max();
    CutBins b;
    b.edges.resize(count + 1);
    // A constant 5 is cut from 4.995 to 5.005, and a constant 0 from -0.001 to 0.001.
    if (lo == hi) {
        double mn = lo, mx = hi;
        mn -= mn != 0 ? 0.001 * std::fabs(mn) : 0.001;
        mx += mx != 0 ? 0.001 * std::fabs(mx) : 0.001;
        linspace(std::max(mn, -largest), std::min(mx, largest), count + 1, b.edges.data());
    } else if (std::isfinite(hi - lo)) {
        linspace(lo, hi, count + 1, b.edges.data());
        b.edges[0] -= (hi - lo) * 0.001;
    } else {
        // Halving is exact, so only the range's overflow is avoided.
        linspace(lo / 2, hi / 2, count + 1, b.edges.data());
        b.edges[0] -= (hi / 2 - lo / 2) * 0.001;
        for (double &e : b.edges) e = std::clamp(e * 2, -largest, largest);
        b.edges[count] = hi;
    }
    if (!distinct_sorted(b.edges)) {
        b.labelled = false;
        return b;
    }
    b.breaks.resize(count + 1);
    int precision = 3;
    // All edges share one precision: 1.00011 and 1.00022 coincide at 3 decimals and separate at 4.
    for (int p = 3; p < 20; ++p) {
        for (std::size_t i = 0; i <= count; ++i) b.breaks[i] = round_label(b.edges[i], p);
        if (distinct_sorted(b.breaks)) {
            precision = p;
            break;
        }
        if (p == 19) b.labelled = false;
    }
    if (!b.labelled) return b;
    b.breaks[0] -= std::pow(10.0, -precision);
    return b;
}

}  // namespace ruko::kernels
