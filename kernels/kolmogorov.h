// Survival functions of the one-sample Kolmogorov-Smirnov statistics for a sample of size n:
// the one-sided D+ (Smirnov) and the two-sided D. Each region of (n, x) uses the method that
// SciPy's `smirnov` and `kstwo.sf` use there (exact sums and matrix powers, the Pelz-Good series,
// closed forms at the ends), so the values agree with SciPy's to about 1e-12.
#pragma once

namespace ruko::kernels {

// P(D+_n >= x), n >= 1: the Birnbaum-Tingey sum for n up to a million, past that the closed
// approximation exp(-(6nx + 1)^2 / (18n)).
double smirnov_sf(long long n, double x);

// P(D_n >= x), n >= 1 (NaN for NaN x): 1 for x <= 0, 0 for x >= 1.
double kolmogorov_sf(long long n, double x);

// Bounds on kolmogorov_sf(n, x) where the value itself takes a long sum or a matrix power
// (n > 140, 0 < x < 1/2, 1 < n x < n - 1, n x^2 < 370, outside the Pelz-Good region): true with
// lo <= kolmogorov_sf(n, x) <= hi, false where the value is cheap to compute. Above, Massart's
// 2 exp(-2 n x^2); below, half of Smirnov's approximation of the one-sided tail with a
// fourth-order term, exp(-(6 n x + 1)^2 / (18 n) - 0.6 n x^4), which the computed values exceed
// by a factor of at least 1.19 over that region (0 where the value may underflow).
bool kolmogorov_sf_bounds(long long n, double x, double &lo, double &hi);

}  // namespace ruko::kernels
