// Distances between two distributions or two samples: population stability index,
// Jensen-Shannon distance, relative entropy, first Wasserstein distance and the two-sample
// Kolmogorov-Smirnov statistic with its exact p-value. Pure C++ over contiguous doubles.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <cstdint>
#include <limits>
#include <vector>

namespace ruko::kernels {

// One PSI term: (e - a) * ln(e / a), an exact zero on either side standing as 0.0001.
double psi_term(double e, double a);
// Sum of the PSI terms over the first n bins of the two fraction vectors.
double psi(const double *expected, const double *actual, std::size_t n);
// Jensen-Shannon distance (natural logarithms) of two vectors, each normalised by its sum.
double jensen_shannon(const double *p, const double *q, std::size_t n);
// Relative entropy sum p ln(p / q) of the normalised vectors (infinite where q = 0 < p).
double relative_entropy(const double *p, const double *q, std::size_t n);
// First Wasserstein distance between the empirical distributions of two sorted samples
// (ascending, NaN last; n, m >= 1): the area between their distribution functions.
double wasserstein_sorted(const double *u, std::size_t nu, const double *v, std::size_t nv);

// Two-sample Kolmogorov-Smirnov statistic of two sorted samples without NaN (n1, n2 >= 1):
// the larger of max(F1 - F2) and max(F2 - F1) clipped at 0, the ECDFs taken at every value.
double ks_statistic(const double *sorted1, std::size_t n1, const double *sorted2, std::size_t n2);

// The extremes of F1 - F2 seen so far, each difference computed as i / n1 - j / n2 from the
// counts i, j of values at or below a value, as SciPy computes them.
struct KsExtremes {
    double d1 = 1, d2 = 1;  // the sample sizes
    double max_diff = -std::numeric_limits<double>::infinity();
    double min_diff = std::numeric_limits<double>::infinity();
    void add(std::size_t i, std::size_t j) {
        double diff = static_cast<double>(i) / d1 - static_cast<double>(j) / d2;
        max_diff = std::max(max_diff, diff);
        min_diff = std::min(min_diff, diff);
    }
    double statistic() const {
        double min_s = std::clamp(-min_diff, 0.0, 1.0);
        return min_s > max_diff ? min_s : max_diff;
    }
};

// The statistic d of samples of n1 and n2 values as SciPy's exact method reports it: moved to the
// nearest point h / lcm(n1, n2) of the lattice its p-value is computed on.
inline double ks_lattice_statistic(double d, long long n1, long long n2) {
    long long g = std::gcd(n1, n2);
    long long lcm = (n1 / g) * n2;
    auto h = static_cast<long long>(std::nearbyint(d * static_cast<double>(lcm)));
    return static_cast<double>(h) * 1.0 / static_cast<double>(lcm);
}

// The statistic of two samples of n1 and n2 values given as counts per distinct value:
// `counts(k)` gives the pair (count in the first sample, in the second) of the k-th smallest of
// `values` values. The distribution functions change only at the values, so this is the
// statistic of the sorted samples; a value in neither sample is no point of them.
template <typename Counts> double ks_statistic_of_counts(Counts &&counts, std::size_t values, double n1, double n2) {
    KsExtremes e{n1, n2};
    std::int64_t i = 0, j = 0;
    for (std::size_t k = 0; k < values; ++k) {
        auto [a, b] = counts(k);
        if (a == 0 && b == 0) continue;
        i += a;
        j += b;
        e.add(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
    }
    return e.statistic();
}

// Adds the difference at every distinct value of two sorted runs (no NaN) to `e`, where
// `i0` values of the first sample and `j0` of the second lie below both runs.
template <typename T>
void ks_walk(const T *s1, std::size_t n1, const T *s2, std::size_t n2, std::size_t i0, std::size_t j0, KsExtremes &e) {
    std::size_t i = 0, j = 0;
    while (i < n1 || j < n2) {
        T value = (j >= n2 || (i < n1 && s1[i] <= s2[j])) ? s1[i] : s2[j];
        while (i < n1 && s1[i] <= value) ++i;
        while (j < n2 && s2[j] <= value) ++j;
        e.add(i0 + i, j0 + j);
    }
}

// The exact two-sided p-value of the statistic d for sample sizes n1, n2. On success returns
// true with `d` replaced by the lattice value h / lcm and `p` the probability; returns false
// when the computation leaves [0, 1] (the caller then uses the asymptotic distribution).
// `scratch`, where given, holds the computation's one row of the lattice (a caller that runs
// many p-values on worker threads hands each thread one made beforehand, so the workers
// allocate nothing).
// With a finite `give_up_above`, the computation may stop where the p-value is certainly above
// it: true then with `p` = +inf; likewise with a finite `give_up_below`, `p` = -inf.
bool ks_exact_pvalue(long long n1, long long n2, double &d, double &p, std::vector<double> *scratch = nullptr,
                     double give_up_above = std::numeric_limits<double>::infinity(),
                     double give_up_below = -std::numeric_limits<double>::infinity());

// The two-sided p-value of SciPy's two-sample test (automatic method) for the statistic d:
// exact for samples of at most 10000 values, else the asymptotic distribution of the
// statistic, clipped to [0, 1]. `exact_failed` tells that the exact computation was tried and
// left [0, 1], so the asymptotic one stands instead (SciPy warns then).
double ks_two_sided_pvalue(double d, std::size_t n1, std::size_t n2, bool &exact_failed,
                           std::vector<double> *scratch = nullptr);
// ks_two_sided_pvalue where it can decide a comparison with `limit`, computed only as far as that
// takes: `_upto` gives +inf where the p-value is certainly above `limit` (cut short once the
// lattice rows done so far show it), `_from` gives -inf where it is certainly below (shown by
// the p-value of a smaller statistic, whose narrower band costs less, or by the first half of
// the lattice rows). Anywhere else the value
// is ks_two_sided_pvalue's, bit for bit.
double ks_two_sided_pvalue_upto(double d, std::size_t n1, std::size_t n2, double limit, bool &exact_failed,
                                std::vector<double> *scratch = nullptr);
double ks_two_sided_pvalue_from(double d, std::size_t n1, std::size_t n2, double limit, bool &exact_failed,
                                std::vector<double> *scratch = nullptr);
// The size of the scratch row of ks_exact_pvalue for sample sizes n1, n2.
std::size_t ks_scratch_size(std::size_t n1, std::size_t n2);
// Bounds lo <= ks_two_sided_pvalue(d, n1, n2) <= hi found cheaply where the asymptotic p-value
// is costly (kolmogorov_sf_bounds); false where the exact p-value applies or the value is cheap.
bool ks_pvalue_bounds(double d, std::size_t n1, std::size_t n2, double &lo, double &hi);

}  // namespace ruko::kernels
