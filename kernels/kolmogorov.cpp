#include "kernels/kolmogorov.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "kernels/parallel.h"

namespace ruko::kernels {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double clip01(double p) { return std::clamp(p, 0.0, 1.0); }

// ln k! - (k ln k - k + ln(2 pi k) / 2), k >= 1: a table below 10, the Stirling series above
// (its first omitted term is below 1e-17 there).
double stirling_remainder(double k) {
    static const std::array<double, 10> small = [] {
        std::array<double, 10> t{};
        for (int i = 1; i < 10; ++i) {
            long double v = static_cast<long double>(i);
            t[static_cast<std::size_t>(i)] = static_cast<double>(
                std::lgamma(v + 1) - (v * std::log(v) - v + std::log(2 * static_cast<long double>(kPi) * v) / 2));
        }
        return t;
    }();
    if (k < 10) return small[static_cast<std::size_t>(k)];
    double r = 1.0 / k, r2 = r * r;
    return r * (1.0 / 12 + r2 * (-1.0 / 360 + r2 * (1.0 / 1260 + r2 * (-1.0 / 1680 +
                r2 * (1.0 / 1188 + r2 * (-691.0 / 360360 + r2 * (1.0 / 156)))))));
}

// ln(n! / n^n).
long double log_factorial_over_power(long long n) {
    long double dn = static_cast<long double>(n);
    return -dn + std::log(2 * static_cast<long double>(kPi) * dn) / 2 + stirling_remainder(static_cast<double>(n));
}

// Sum of positive terms with the rounding error carried along (Neumaier).
struct CarefulSum {
    double sum = 0.0, carry = 0.0;
    void add(double v) {
        double t = sum + v;
        carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
    }
    double value() const { return sum + carry; }
};

// The one-sided tail as the exact sum over j of C(n, j) (1 - x - j/n)^(n-j) (x + j/n)^(j-1) x.
// Each term is taken in logarithms with the factorials written through Stirling's formula, so
// that the large parts (n ln n and the like) cancel before rounding: the exponent is then a sum
// of terms of size n x rather than n.
double smirnov_sum(long long n, double x) {
    const double dn = static_cast<double>(n), nx = dn * x;
    const double rem_n = stirling_remainder(dn);
    const double last = std::floor(dn - nx);
    const auto count = static_cast<std::size_t>(std::max(0.0, std::min(last, dn - 1)));
    auto term = [&](double j) {
        double rest = dn - j;
        if (nx >= rest) return 0.0;
        double a = rest * std::log1p(-nx / rest) + j * std::log1p(nx / j);
        double share = (nx + j) / dn;
        double b = -0.5 * std::log(2 * kPi * share * share * j * (rest / dn));
        return x * std::exp(a + b + rem_n - stirling_remainder(j) - stirling_remainder(rest));
    };
    // Each term costs a few logarithms, so a long sum is worth spreading over threads.
    std::size_t ranges = std::clamp<std::size_t>(count / 50000, 1, worker_count());
    std::vector<CarefulSum> parts(ranges);
    for_ranges(count, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
        for (std::size_t j = begin + 1; j <= end; ++j) parts[r].add(term(static_cast<double>(j)));
    });
    CarefulSum total;
    total.add(std::exp(dn * std::log1p(-x)));
    for (const auto &p : parts) total.add(p.value());
    return total.value();
}

// P(D_n < x) by Durbin's matrix as Marsaglia, Tsang and Wang evaluate it: with x = (k - h) / n,
// n!/n^n times the central entry of H^n for a (2k-1)-square matrix H. The powers are kept as a
// matrix and a binary exponent so that nothing overflows.
double durbin_cdf(long long n, double x) {
    const double nd = static_cast<double>(n) * x;
    if (nd <= 0.5) return 0.0;
    const auto k = static_cast<std::size_t>(std::ceil(nd));
    const double h = static_cast<double>(k) - nd;
    const std::size_t m = 2 * k - 1;
    std::vector<double> inv_fact(m + 1);
    inv_fact[0] = 1.0;
    for (std::size_t i = 1; i <= m; ++i) inv_fact[i] = inv_fact[i - 1] / static_cast<double>(i);

    using Matrix = std::vector<double>;
    Matrix H(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j <= std::min(i + 1, m - 1); ++j) H[i * m + j] = inv_fact[i + 1 - j];
    for (std::size_t i = 0; i < m; ++i) {
        H[i * m] = (1.0 - std::pow(h, static_cast<double>(i + 1))) * inv_fact[i + 1];
        H[(m - 1) * m + i] = (1.0 - std::pow(h, static_cast<double>(m - i))) * inv_fact[m - i];
    }
    H[(m - 1) * m] = (1.0 - 2 * std::pow(h, static_cast<double>(m)) +
                      std::pow(std::max(0.0, 2 * h - 1), static_cast<double>(m))) * inv_fact[m];

    auto multiply = [m](const Matrix &a, const Matrix &b) {
        Matrix c(m * m, 0.0);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t l = 0; l < m; ++l) {
                double v = a[i * m + l];
                if (v == 0.0) continue;
                const double *row = &b[l * m];
                double *out = &c[i * m];
                for (std::size_t j = 0; j < m; ++j) out[j] += v * row[j];
            }
        return c;
    };
    // Scales a matrix so that its largest entry lies in [0.5, 1), adding the shift to `exponent`.
    auto normalise = [](Matrix &a, long long &exponent) {
        double top = 0.0;
        for (double v : a) top = std::max(top, std::fabs(v));
        if (top == 0.0 || !std::isfinite(top)) return;
        int e = 0;
        std::frexp(top, &e);
        for (double &v : a) v = std::ldexp(v, -e);
        exponent += e;
    };

    Matrix power, base = H;
    long long power_exp = 0, base_exp = 0;
    bool have_power = false;
    for (long long e = n; e > 0; e >>= 1) {
        if (e & 1) {
            if (have_power) {
                power = multiply(power, base);
                power_exp += base_exp;
            } else {
                power = base;
                power_exp = base_exp;
                have_power = true;
            }
            normalise(power, power_exp);
        }
        if (e > 1) {
            base = multiply(base, base);
            base_exp *= 2;
            normalise(base, base_exp);
        }
    }
    double centre = power[(k - 1) * m + (k - 1)];
    if (!(centre > 0.0)) return 0.0;
    long double log_p = std::log(static_cast<long double>(centre)) +
                        static_cast<long double>(power_exp) * std::log(2.0L) + log_factorial_over_power(n);
    return static_cast<double>(std::exp(log_p));
}

// The Pelz-Good series for P(D_n <= x): K0 + K1/sqrt(n) + K2/n + K3/n^1.5 with z = x sqrt(n),
// each K in its theta-function form for small z, summed over ceil(16 z / pi) terms.
double pelz_good_cdf(long long n, double x) {
    const double dn = static_cast<double>(n);
    const double z = std::sqrt(dn) * x;
    const double z2 = z * z, z3 = z2 * z, z4 = z2 * z2, z6 = z4 * z2;
    const double pi2 = kPi * kPi, pi4 = pi2 * pi2, pi6 = pi4 * pi2;
    const double qlog = -pi2 / 8 / z2;
    if (qlog < -708) return 0.0;
    const double q = std::exp(qlog);
    const double k1a = -z2, k1b = pi2 / 4;
    const double k2a = 6 * z6 + 2 * z4, k2b = (2 * z4 - 5 * z2) * pi2 / 4, k2c = pi4 * (1 - 2 * z2) / 16;
    const double k3d = pi6 * (5 - 30 * z2) / 64, k3c = pi4 * (-60 * z2 + 212 * z4) / 16;
    const double k3b = pi2 * (135 * z4 - 96 * z6) / 4, k3a = -30 * z6 - 90 * z4 * z4;

    // Sums over odd m = 2k - 1 of c(m) q^(m^2), by Horner's scheme in q^(8k).
    std::array<double, 4> K{0, 0, 0, 0};
    const auto maxk = static_cast<long long>(std::ceil(16 * z / kPi));
    for (long long k = maxk; k >= 1; --k) {
        const double m = static_cast<double>(2 * k - 1), m2 = m * m, m4 = m2 * m2, m6 = m4 * m2;
        const double qp = std::pow(q, static_cast<double>(8 * k));
        const std::array<double, 4> c{1.0, k1a + k1b * m2, k2a + k2b * m2 + k2c * m4,
                                      k3a + k3b * m2 + k3c * m4 + k3d * m6};
        for (std::size_t i = 0; i < 4; ++i) K[i] = K[i] * qp + c[i];
    }
    const double sqrt2pi = std::sqrt(2 * kPi);
    const std::array<double, 4> scale{z, 6 * z4, 72 * z6 * z, 6480 * z6 * z4};
    for (std::size_t i = 0; i < 4; ++i) K[i] = K[i] * q * sqrt2pi / scale[i];

    // The sums over all k >= 1 of K2 and K3.
    const double q2 = std::exp(-pi2 / 2 / z2), sqrt3z = std::sqrt(3.0) * z;
    double s2 = 0.0, s3 = 0.0;
    for (long long k = maxk; k >= 1; --k) {
        const double dk = static_cast<double>(k), k2 = dk * dk, kpi = kPi * dk;
        const double w = k2 * std::pow(q2, k2);
        s2 += w;
        s3 += (sqrt3z + kpi) * (sqrt3z - kpi) * w;
    }
    K[2] += s2 * pi2 * sqrt2pi / (-36 * z3);
    K[3] += s3 * pi2 * sqrt2pi / (216 * z6);
    const double root = std::sqrt(dn);
    return K[0] + K[1] / root + K[2] / dn + K[3] / (dn * root);
}

}  // namespace

double smirnov_sf(long long n, double x) {
    if (std::isnan(x)) return kNaN;
    if (x <= 0) return 1.0;
    if (x >= 1) return 0.0;
    const double dn = static_cast<double>(n);
    if (n > 1000000) {
        // Too many terms for the sum: the leading terms of the large-n expansion.
        const double v = 6 * dn * x + 1;
        const double log_p = -v * v / 18 / dn;
        return log_p < -std::log(2.0) ? std::exp(log_p) : 1.0 - -std::expm1(log_p);
    }
    return clip01(smirnov_sum(n, x));
}

double kolmogorov_sf(long long n, double x) {
    if (std::isnan(x)) return kNaN;
    if (x >= 1) return 0.0;
    if (x <= 0) return 1.0;
    const double dn = static_cast<double>(n), t = dn * x;
    if (t <= 1.0) {
        // Between 1/(2n) and 1/n the distribution is n!/n^n (2t - 1)^n (Ruben and Gambino).
        if (t <= 0.5) return 1.0;
        double p;
        if (n <= 140) {
            p = 1.0;
            for (long long i = 1; i <= n; ++i) p *= static_cast<double>(i) * (1.0 / dn) * (2 * t - 1);
        } else {
            p = static_cast<double>(std::exp(log_factorial_over_power(n) + dn * std::log(2 * t - 1)));
        }
        return clip01(1.0 - p);
    }
    if (t >= dn - 1) return clip01(2 * std::pow(1.0 - x, dn));
    // Past 1/2 the two one-sided events exclude each other.
    if (x >= 0.5) return clip01(2 * smirnov_sf(n, x));
    const double nx2 = t * x;
    if (n <= 140) {
        if (nx2 <= 4) return clip01(1.0 - durbin_cdf(n, x));
        return clip01(2 * smirnov_sf(n, x));
    }
    if (nx2 >= 370.0) return 0.0;
    if (nx2 >= 2.2) return clip01(2 * smirnov_sf(n, x));
    if (n <= 100000 && dn * std::pow(x, 1.5) <= 1.4) return clip01(1.0 - durbin_cdf(n, x));
    return clip01(1.0 - pelz_good_cdf(n, x));
}

bool kolmogorov_sf_bounds(long long n, double x, double &lo, double &hi) {
    if (n <= 140 || !(x > 0 && x < 0.5)) return false;
    const double dn = static_cast<double>(n), t = dn * x, nx2 = t * x;
    if (t <= 1.0 || t >= dn - 1 || nx2 >= 370.0) return false;
    const bool durbin = n <= 100000 && dn * std::pow(x, 1.5) <= 1.4;
    if (nx2 < 2.2 && !durbin) return false;  // the Pelz-Good series
    hi = std::min(1.0, 2 * std::exp(-2 * nx2) * (1 + 1e-9));
    const double v = 6 * t + 1;
    lo = 0.5 * std::exp(-v * v / (18 * dn) - 0.6 * nx2 * x * x);
    if (lo < 1e-290) lo = 0;  // the computed value may underflow to 0 there
    return true;
}

}  // namespace ruko::kernels
