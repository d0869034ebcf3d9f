// The consistency of predictions over their nearest neighbours (the individual_fairness metric)
// without the neighbour search of scikit-learn, where the result cannot depend on how that
// search orders rows at equal distance or on the last bits of its scaling.
#pragma once
#include <cstddef>
#include <optional>

namespace ruko::kernels {

// 1 minus the mean over rows of |prediction - mean prediction of the row's 5 nearest rows (itself
// included)|, the rows standardised per feature (mean 0, variance 1; a constant feature left
// out), before rounding; NaN with fewer than 10 rows. `features`: rows x columns, row-major.
// None where scikit-learn's result could differ: a value that is not finite, a prediction that
// is not a whole number (their sums then depend on the order the search lists neighbours in), a
// feature so close to constant that its scaling is in doubt, or a row whose fifth and sixth
// nearest rows lie at (nearly) the same distance with different predictions there.
std::optional<double> neighbour_consistency(const double *features, std::size_t rows, std::size_t columns,
                                            const double *predictions);

}  // namespace ruko::kernels
