#include "kernels/drift.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>

#include "kernels/kolmogorov.h"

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

// Lanes of the band recurrence below: that many consecutive rows are computed together.
constexpr int kLanes = 8;

// The lattice-path recurrence of SciPy's outer method over the band |i/m - j/n| < h/lcm, one row
// per i: V_i[j] = (V_{i-1}[j] * i + V_i[j-1] * j) / (i + j), with V_{i-1}[j] = 1 past the previous
// row's band. Each row's chain of values is serial, so rows run as a wavefront: lane q holds row
// i0 + kLanes-1-q at column t - (kLanes-1-q), which reads the column the row above finished one
// step earlier: the lanes' chains are independent and run side by side, where one row alone
// waits on each division. In every cell of a step i + j is the same, so the division becomes a
// multiplication by a tabled reciprocal (within a few ulps of the division).
double outer_prob_inside(long long m, long long n, long long g, long long h) {
    if (m < n) std::swap(m, n);
    long long mg = m / g, ng = n / g;
    auto size = static_cast<std::size_t>(m + 1);
    std::vector<long long> lo(size), hi(size);
    hi[0] = std::min(static_cast<long long>(std::ceil(static_cast<double>(h) / static_cast<double>(mg))), n + 1);
    for (long long i = 1; i <= m; ++i) {
        long long minj = std::max(static_cast<long long>(std::floor(static_cast<double>(ng * i - h) / static_cast<double>(mg))) + 1, 0LL);
        minj = std::min(minj, n);
        long long maxj = std::min(static_cast<long long>(std::ceil(static_cast<double>(ng * i + h) / static_cast<double>(mg))), n + 1);
        if (maxj <= minj) return 1.0;
        lo[static_cast<std::size_t>(i)] = minj;
        hi[static_cast<std::size_t>(i)] = maxj;
    }
    std::vector<double> reciprocal(static_cast<std::size_t>(m + n + kLanes + 1), 0.0);
    for (std::size_t s = 1; s < reciprocal.size(); ++s) reciprocal[s] = 1.0 / static_cast<double>(s);
    // column[kLanes + j]: the latest row's value at j; 1 where no row has reached yet (the bands
    // only move right, so that is past the previous row's band).
    std::vector<double> column(static_cast<std::size_t>(n + 2 + 2 * kLanes), 1.0);
    double *B = column.data() + kLanes;
    std::fill(B, B + hi[0], 0.0);
    auto band = [&](long long i, long long &from, long long &to) {
        from = lo[static_cast<std::size_t>(i)];
        to = hi[static_cast<std::size_t>(i)];
    };
    long long i0 = 1;
    for (; i0 + kLanes - 1 <= m; i0 += kLanes) {
        double val[kLanes], iv[kLanes];
        long long from[kLanes], to[kLanes];
        for (int q = 0; q < kLanes; ++q) {
            long long i = i0 + kLanes - 1 - q;
            band(i, from[q], to[q]);
            iv[q] = static_cast<double>(i);
            val[q] = from[q] != 0 ? 1.0 : 0.0;
        }
        // One cell of lane q at step t, where its column lies in its row's band.
        auto cell = [&](int q, long long t) {
            long long j = t - (kLanes - 1 - q);
            if (j < from[q] || j >= to[q]) return;
            double jd = static_cast<double>(j);
            val[q] = (B[j] * iv[q] + val[q] * jd) * reciprocal[static_cast<std::size_t>(i0 + t)];
            B[j] = val[q];
        };
        // Steps where every lane's column lies in its band run as whole blocks.
        long long first = from[kLanes - 1], full_from = first, full_to = to[kLanes - 1];
        for (int q = 0; q < kLanes; ++q) {
            full_from = std::max(full_from, from[q] + (kLanes - 1 - q));
            full_to = std::min(full_to, to[q] + (kLanes - 1 - q));
        }
        long long last = to[0] + kLanes - 1;
        long long t = first;
        for (; t < std::min(full_from, last); ++t)
            for (int q = 0; q < kLanes; ++q) cell(q, t);
        for (; t < full_to; ++t) {
            double r = reciprocal[static_cast<std::size_t>(i0 + t)];
#pragma GCC unroll 8
            for (int q = 0; q < kLanes; ++q) {
                long long j = t - (kLanes - 1 - q);
                double jd = static_cast<double>(j);
                val[q] = (B[j] * iv[q] + val[q] * jd) * r;
                B[j] = val[q];
            }
        }
        for (; t < last; ++t)
            for (int q = 0; q < kLanes; ++q) cell(q, t);
    }
    for (long long i = i0; i <= m; ++i) {
        long long from, to;
        band(i, from, to);
        double val = from != 0 ? 1.0 : 0.0, id = static_cast<double>(i);
        for (long long j = from; j < to; ++j) {
            double jd = static_cast<double>(j);
            val = (B[j] * id + val * jd) * reciprocal[static_cast<std::size_t>(i + j)];
            B[j] = val;
        }
    }
    return B[hi[static_cast<std::size_t>(m)] - 1];
}

// The sample size of the asymptotic distribution for two samples: round(m n / (m + n)).
long long effective_size(std::size_t n1, std::size_t n2) {
    double m = static_cast<double>(std::max(n1, n2)), n = static_cast<double>(std::min(n1, n2));
    return static_cast<long long>(std::nearbyint(m * n / (m + n)));
}
}  // namespace

bool ks_exact_pvalue(long long n1, long long n2, double &d, double &p) {
    long long g = std::gcd(n1, n2);
    long long lcm = (n1 / g) * n2;
    long long h = static_cast<long long>(std::nearbyint(d * static_cast<double>(lcm)));
    d = static_cast<double>(h) * 1.0 / static_cast<double>(lcm);
    if (h == 0) { p = 1.0; return true; }
    p = n1 == n2 ? prob_outside_square(n1, h) : outer_prob_inside(n1, n2, g, h);
    if (!std::isfinite(p)) return false;
    return 0 <= p && p <= 1;
}

double ks_two_sided_pvalue(double d, std::size_t n1, std::size_t n2, bool &exact_failed) {
    double p = std::numeric_limits<double>::quiet_NaN();
    exact_failed = false;
    bool exact = std::max(n1, n2) <= 10000;
    if (exact && !ks_exact_pvalue(static_cast<long long>(n1), static_cast<long long>(n2), d, p)) {
        exact = false;
        exact_failed = true;
    }
    if (!exact) p = kolmogorov_sf(effective_size(n1, n2), d);
    return std::clamp(p, 0.0, 1.0);
}

bool ks_pvalue_bounds(double d, std::size_t n1, std::size_t n2, double &lo, double &hi) {
    if (std::max(n1, n2) <= 10000) return false;
    return kolmogorov_sf_bounds(effective_size(n1, n2), d, lo, hi);
}

}  // namespace ruko::kernels
