// Distances between two distributions or two samples: population stability index,
// Jensen-Shannon distance, relative entropy, first Wasserstein distance and the two-sample
// Kolmogorov-Smirnov statistic with its exact p-value. Pure C++ over contiguous doubles.
#pragma once
#include <cstddef>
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

// The exact two-sided p-value of the statistic d for sample sizes n1, n2. On success returns
// true with `d` replaced by the lattice value h / lcm and `p` the probability; returns false
// when the computation leaves [0, 1] (the caller then uses the asymptotic distribution).
bool ks_exact_pvalue(long long n1, long long n2, double &d, double &p);

}  // namespace ruko::kernels
