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

}  // namespace ruko::kernels
