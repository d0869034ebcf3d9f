#include "kernels/drift.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>

#include "kernels/kolmogorov.h"
#include "kernels/lane_clones.h"

namespace ruko::kernels {

double psi_term(double e, double a) {
    if (a == 0) a = 0.0001;
    if (e == 0) e = 0.0001;
    return (e - a) * std::log(e / a);
}

double psi(const double *expected, const double *actual, std::size_t n) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += psi_term(expected[i], actual[i]);
    return total;
}

namespace {
// x ln(x / y) with the conventions of the relative-entropy function.
double rel_entr(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    if (x > 0 && y > 0) return x * std::log(x / y);
    if (x == 0 && y >= 0) return 0.0;
    return std::numeric_limits<double>::infinity();
}

double sum_of(const double *p, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += p[i];
    return s;
}
}  // namespace

double jensen_shannon(const double *p, const double *q, std::size_t n) {
    double sp = sum_of(p, n), sq = sum_of(q, n);
    double left = 0.0, right = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double pi = p[i] / sp, qi = q[i] / sq;
        double m = (pi + qi) / 2.0;
        left += rel_entr(pi, m);
        right += rel_entr(qi, m);
    }
    return std::sqrt((left + right) / 2.0);
}

double relative_entropy(const double *p, const double *q, std::size_t n) {
    double sp = sum_of(p, n), sq = sum_of(q, n);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += rel_entr(1.0 * p[i] / sp, 1.0 * q[i] / sq);
    return total;
}

double wasserstein_sorted(const double *su, std::size_t nu, const double *sv, std::size_t nv) {
    if (std::isnan(su[nu - 1]) || std::isnan(sv[nv - 1])) return std::numeric_limits<double>::quiet_NaN();
    // Walk the pooled sorted values; between consecutive pooled values both distribution
    // functions are constant (counts of values <= the current one).
    std::size_t i = 0, j = 0, cu = 0, cv = 0;
    const std::size_t total = nu + nv;
    auto next_value = [&]() { return (i < nu && (j >= nv || !(sv[j] < su[i]))) ? su[i++] : sv[j++]; };
    double result = 0.0;
    double current = next_value();
    for (std::size_t k = 1; k < total; ++k) {
        double following = next_value();
        while (cu < nu && !(current < su[cu])) ++cu;
        while (cv < nv && !(current < sv[cv])) ++cv;
        double fu = static_cast<double>(cu) / static_cast<double>(nu);
        double fv = static_cast<double>(cv) / static_cast<double>(nv);
        result += std::fabs(fu - fv) * (following - current);
        current = following;
    }
    return result;
}

double ks_statistic(const double *s1, std::size_t n1, const double *s2, std::size_t n2) {
    KsExtremes e{static_cast<double>(n1), static_cast<double>(n2)};
    ks_walk(s1, n1, s2, n2, 0, 0, e);
    return e.statistic();
}

namespace {
double prob_outside_square(long long n, long long h) {
    double P = 0.0;
    long long k = static_cast<long long>(std::floor(static_cast<double>(n) / static_cast<double>(h)));
    while (k >= 0) {
        double p1 = 1.0;
        for (long long j = 0; j < h; ++j)
            p1 = static_cast<double>(n - k * h - j) * p1 / static_cast<double>(n + k * h + j + 1);
        P = p1 * (1.0 - P);
        k -= 1;
    }
    return 2 * P;
}

// The lattice-path recurrence of SciPy's outer method over the band |i/m - j/n| < h/lcm, one row
// per i: V_i[j] = (V_{i-1}[j] * i + V_i[j-1] * j) / (i + j), where every cell outside the band
// counts as 1 (a path through it has left the band). Each row's chain of values is serial, so
// blocks of kBlockRows rows run as a wavefront: at step t, row i0 + q of the block is at column
// t - q and reads the value the row above it made one step earlier, so the rows' chains are
// independent and run side by side in vector lanes. In every cell of a step i + j = i0 + t, so
// the division becomes a multiplication by the step's reciprocal (within a few ulps of the
// division); every cell computes (above * i + left * j) * reciprocal in that order, whatever
// the lane, so the result does not depend on how rows are grouped.
typedef double Lanes4 __attribute__((vector_size(32)));
constexpr int kLaneWidth = 4, kVectors = 8, kBlockRows = kLaneWidth * kVectors;

struct Band {
    long long m, n, mg, ng, h;
    double *column;  // the latest row's value at each column (1 past where no row reached)
    // Row i's band of columns [lo(i), hi(i)), i >= 1. They are worked out where needed rather
    // than tabled, so that a p-value needs no memory beyond one row of the lattice.
    long long lo(long long i) const {
        long long minj = std::max(static_cast<long long>(std::floor(static_cast<double>(ng * i - h) / static_cast<double>(mg))) + 1, 0LL);
        return std::min(minj, n);
    }
    long long hi(long long i) const {
        return std::min(static_cast<long long>(std::ceil(static_cast<double>(ng * i + h) / static_cast<double>(mg))), n + 1);
    }
};

// Row i0 + q of a block sits in lane (q % kVectors, q / kVectors): the row above a lane's row is
// then the same element of the vector before, and for the first vector the element before of
// the last vector, so one shuffle per step feeds every row its value from above.
RUKO_LANE_CLONES void band_blocks(const Band &band, long long first_row, long long blocks) {
    double *B = band.column;
    for (long long i0 = first_row; i0 < first_row + blocks * kBlockRows; i0 += kBlockRows) {
        Lanes4 row[kVectors], lane[kVectors], start[kVectors], end[kVectors], val[kVectors];
        for (int k = 0; k < kVectors; ++k)
            for (int e = 0; e < kLaneWidth; ++e) {
                long long q = k + kVectors * e, i = i0 + q;
                row[k][e] = static_cast<double>(i);
                lane[k][e] = static_cast<double>(q);
                // The steps t at which the row is inside its band: lo <= t - q < hi.
                start[k][e] = static_cast<double>(band.lo(i) + q);
                end[k][e] = static_cast<double>(band.hi(i) + q);
                val[k][e] = 1.0;
            }
        const Lanes4 ones = {1.0, 1.0, 1.0, 1.0};
        auto step = [&](long long t, bool masked) __attribute__((always_inline)) {
            const double r = 1.0 / static_cast<double>(i0 + t);
            const Lanes4 tv = {static_cast<double>(t), static_cast<double>(t), static_cast<double>(t), static_cast<double>(t)};
            const Lanes4 top = {B[t], B[t], B[t], B[t]};
            Lanes4 above0 = __builtin_shufflevector(top, val[kVectors - 1], 0, 4, 5, 6);
            Lanes4 next[kVectors];
#pragma GCC unroll 8
            for (int k = 0; k < kVectors; ++k) {
                Lanes4 above = k == 0 ? above0 : val[k - 1];
                next[k] = (above * row[k] + val[k] * (tv - lane[k])) * r;
                if (masked) next[k] = ((tv >= start[k]) & (tv < end[k])) ? next[k] : ones;
            }
#pragma GCC unroll 8
            for (int k = 0; k < kVectors; ++k) val[k] = next[k];
            // The block's last row is done with column t - (kBlockRows - 1): the next block reads it.
            B[t - (kBlockRows - 1)] = val[kVectors - 1][kLaneWidth - 1];
        };
        // The first row enters its band first and the last row leaves last; between the last
        // entry and the first exit every row is inside, and the steps need no mask.
        long long t = band.lo(i0), last = band.hi(i0 + kBlockRows - 1) + kBlockRows - 1;
        long long all_in = band.lo(i0 + kBlockRows - 1) + kBlockRows - 1, first_out = band.hi(i0);
        if (all_in < first_out) {
            for (; t < all_in; ++t) step(t, true);
            for (; t < first_out; ++t) step(t, false);
        }
        for (; t < last; ++t) step(t, true);
    }
}

// A lower bound on the p-value once the rows up to row i (< m) are done: every path to (m, n)
// leaves row i from one cell (i, j) to (i + 1, j), and the paths that left the band before it
// are the share column[j] of those that reach (i, j) (1 outside the band), so the p-value is at
// least the sum of column[j] weighted by the share of paths through each such step. The weights
// sum to 1; outside the band they weigh 1 each, so only the band's are summed.
double outside_at_least(const Band &band, long long i) {
    const long long m = band.m, n = band.n;
    long long from = band.lo(i), to = std::min(band.hi(i), n + 1);
    if (from >= to) return 1.0;
    auto log_choose = [](long long a, long long b) {
        return std::lgamma(static_cast<double>(a + 1)) - std::lgamma(static_cast<double>(b + 1)) -
               std::lgamma(static_cast<double>(a - b + 1));
    };
    const long long rest = m - i - 1;  // rows left after the step down from row i
    // The weights from the most likely column outwards (w[j + 1] / w[j] is a ratio of small
    // factors), so that none starts from an underflowed edge.
    auto ratio = [&](long long j) {  // w[j + 1] / w[j]
        return static_cast<double>(i + j + 1) / static_cast<double>(j + 1) * static_cast<double>(n - j) /
               static_cast<double>(rest + n - j);
    };
    long long top = std::clamp(static_cast<long long>(static_cast<double>(i) * static_cast<double>(n) / static_cast<double>(m)),
                               from, to - 1);
    double start = std::exp(log_choose(i + top, i) + log_choose(rest + n - top, rest) - log_choose(m + n, m));
    double inside = 0, left = 0, w = start;
    for (long long j = top; j < to; ++j) {
        inside += w;
        left += w * band.column[j];
        if (j + 1 < to) w *= ratio(j);
    }
    w = start;
    for (long long j = top - 1; j >= from; --j) {
        w /= ratio(j);
        inside += w;
        left += w * band.column[j];
    }
    return std::max(0.0, 1.0 - inside) + left;
}

// The rounding of the weights and of the recurrence stays far below this.
constexpr double kBoundSlack = 1e-9;

// `give_up_above`: where the p-value is certainly above it, stops early and returns +inf;
// `give_up_below`: where it is certainly below, stops at about the middle row and returns -inf.
double outer_prob_inside(long long m, long long n, long long g, long long h, std::vector<double> &column,
                         double give_up_above = std::numeric_limits<double>::infinity(),
                         double give_up_below = -std::numeric_limits<double>::infinity()) {
    if (m < n) std::swap(m, n);
    long long mg = m / g, ng = n / g;
    Band band{m, n, mg, ng, h, nullptr};
    // A row's band is an open interval 2h / mg wide: wider than 1, it holds a column in every row.
    if (2 * h <= mg)
        for (long long i = 1; i <= m; ++i)
            if (band.hi(i) <= band.lo(i)) return 1.0;
    // The path leaves the band at least where its step down from the middle row lies outside
    // it: where that alone passes `give_up_above`, no row of the lattice is needed.
    if (!std::isinf(give_up_above) && m >= 2) {
        column.assign(static_cast<std::size_t>(n + 2 + 2 * kBlockRows), 0.0);
        band.column = column.data() + kBlockRows;
        if (outside_at_least(band, m / 2) - kBoundSlack > give_up_above) return std::numeric_limits<double>::infinity();
    }
    long long first_hi = std::min(static_cast<long long>(std::ceil(static_cast<double>(h) / static_cast<double>(mg))), n + 1);
    // column[kBlockRows + j]: the latest row's value at j; 1 where no row has reached yet (the
    // bands only move right, so that is past the previous row's band). The margins take the
    // wavefront's reads and writes past either end. The step from i + j - 1 to i + j divides by
    // i + j as a multiplication by its reciprocal (one division per step of a block).
    column.assign(static_cast<std::size_t>(n + 2 + 2 * kBlockRows), 1.0);
    double *B = column.data() + kBlockRows;
    band.column = B;
    std::fill(B, B + first_hi, 0.0);
    long long blocks = m / kBlockRows;
    if (std::isinf(give_up_above) && std::isinf(give_up_below)) {
        band_blocks(band, 1, blocks);
    } else {
        // In parts, each followed by the bounds the rows so far give. The band is the same seen
        // from (m, n) backwards, so a path leaves it after row m - r as often as up to row r:
        // from r >= m - r on, twice the share that left up to row r bounds the p-value above.
        long long part = std::max(1LL, blocks / 64);  // a bound costs about one row
        bool bounded_below = std::isinf(give_up_below);
        for (long long done = 0; done < blocks; done += part) {
            long long now = std::min(part, blocks - done);
            band_blocks(band, 1 + done * kBlockRows, now);
            long long row = (done + now) * kBlockRows;
            if (row >= m) continue;
            double left = outside_at_least(band, row);
            if (left - kBoundSlack > give_up_above) return std::numeric_limits<double>::infinity();
            if (!bounded_below && 2 * row >= m) {
                bounded_below = true;
                if (2 * (left + kBoundSlack) < give_up_below) return -std::numeric_limits<double>::infinity();
            }
        }
    }
    // The rows after the last whole block, one at a time.
    for (long long i = 1 + blocks * kBlockRows; i <= m; ++i) {
        long long from = band.lo(i), to = band.hi(i);
        double val = 1.0, id = static_cast<double>(i);
        for (long long j = from; j < to; ++j) {
            double jd = static_cast<double>(j);
            val = (B[j] * id + val * jd) * (1.0 / static_cast<double>(i + j));
            B[j] = val;
        }
    }
    return B[band.hi(m) - 1];
}

// The sample size of the asymptotic distribution for two samples: round(m n / (m + n)).
long long effective_size(std::size_t n1, std::size_t n2) {
    double m = static_cast<double>(std::max(n1, n2)), n = static_cast<double>(std::min(n1, n2));
    return static_cast<long long>(std::nearbyint(m * n / (m + n)));
}
}  // namespace

std::size_t ks_scratch_size(std::size_t n1, std::size_t n2) { return std::min(n1, n2) + 2 + 2 * kBlockRows; }

bool ks_exact_pvalue(long long n1, long long n2, double &d, double &p, std::vector<double> *scratch,
                     double give_up_above, double give_up_below) {
    long long g = std::gcd(n1, n2);
    long long lcm = (n1 / g) * n2;
    long long h = static_cast<long long>(std::nearbyint(d * static_cast<double>(lcm)));
    d = static_cast<double>(h) * 1.0 / static_cast<double>(lcm);
    if (h == 0) { p = 1.0; return true; }
    std::vector<double> own;
    p = n1 == n2 ? prob_outside_square(n1, h)
                 : outer_prob_inside(n1, n2, g, h, scratch ? *scratch : own, give_up_above, give_up_below);
    if (std::isinf(p) && p > 0 && !std::isinf(give_up_above)) return true;  // certainly above: gave up
    if (std::isinf(p) && p < 0 && !std::isinf(give_up_below)) return true;  // certainly below: gave up
    if (!std::isfinite(p)) return false;
    return 0 <= p && p <= 1;
}

double ks_two_sided_pvalue(double d, std::size_t n1, std::size_t n2, bool &exact_failed, std::vector<double> *scratch) {
    double p = std::numeric_limits<double>::quiet_NaN();
    exact_failed = false;
    bool exact = std::max(n1, n2) <= 10000;
    if (exact && !ks_exact_pvalue(static_cast<long long>(n1), static_cast<long long>(n2), d, p, scratch)) {
        exact = false;
        exact_failed = true;
    }
    if (!exact) p = kolmogorov_sf(effective_size(n1, n2), d);
    return std::clamp(p, 0.0, 1.0);
}

double ks_two_sided_pvalue_upto(double d, std::size_t n1, std::size_t n2, double limit, bool &exact_failed,
                                std::vector<double> *scratch) {
    exact_failed = false;
    double lo, hi;
    if (ks_pvalue_bounds(d, n1, n2, lo, hi) && lo > limit) return std::numeric_limits<double>::infinity();
    if (std::max(n1, n2) <= 10000 && !std::isnan(limit)) {
        double p = 0;
        if (ks_exact_pvalue(static_cast<long long>(n1), static_cast<long long>(n2), d, p, scratch, limit))
            return std::isinf(p) ? p : std::clamp(p, 0.0, 1.0);
        exact_failed = true;
        return std::clamp(kolmogorov_sf(effective_size(n1, n2), d), 0.0, 1.0);
    }
    return ks_two_sided_pvalue(d, n1, n2, exact_failed, scratch);
}

double ks_two_sided_pvalue_from(double d, std::size_t n1, std::size_t n2, double limit, bool &exact_failed,
                                std::vector<double> *scratch) {
    double lo, hi;
    exact_failed = false;
    if (ks_pvalue_bounds(d, n1, n2, lo, hi) && hi < limit) return -std::numeric_limits<double>::infinity();
    if (std::max(n1, n2) <= 10000 && n1 != n2 && !std::isnan(limit)) {
        // The p-value only grows as the band narrows, and a narrower band costs less: the
        // p-value of a quarter of the statistic bounds it from above. Past that the lattice
        // itself bounds it from its middle row on.
        auto n = static_cast<long long>(n1), m = static_cast<long long>(n2);
        long long g = std::gcd(n, m), lcm = (n / g) * m;
        long long h = static_cast<long long>(std::nearbyint(d * static_cast<double>(lcm)));
        if (h / 4 >= 1) {
            double narrow = static_cast<double>(h / 4) / static_cast<double>(lcm), p = 0;
            std::vector<double> own;
            if (ks_exact_pvalue(n, m, narrow, p, scratch ? scratch : &own) && p + kBoundSlack < limit)
                return -std::numeric_limits<double>::infinity();
        }
        double p = 0;
        if (ks_exact_pvalue(n, m, d, p, scratch, std::numeric_limits<double>::infinity(), limit))
            return std::isinf(p) ? p : std::clamp(p, 0.0, 1.0);
        exact_failed = true;
        return std::clamp(kolmogorov_sf(effective_size(n1, n2), d), 0.0, 1.0);
    }
    return ks_two_sided_pvalue(d, n1, n2, exact_failed, scratch);
}

bool ks_pvalue_bounds(double d, std::size_t n1, std::size_t n2, double &lo, double &hi) {
    if (std::max(n1, n2) <= 10000) return false;
    return kolmogorov_sf_bounds(effective_size(n1, n2), d, lo, hi);
}

}  // namespace ruko::kernels
