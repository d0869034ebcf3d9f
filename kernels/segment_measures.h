// Association measures over the rows of one segment, read in place from whole-column arrays:
// the segment is a list of row positions, so no masked copy of a column is made per pair.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ruko::kernels {

// Positions of the set flags, ascending.
std::vector<std::uint32_t> selected_rows(const std::uint8_t *flags, std::size_t n);

// A column of doubles read in place: element r is base[r * step] (a column of a row-major table
// has the table's width as its step).
struct Strided {
    const double *base = nullptr;
    std::ptrdiff_t step = 1;
    double operator[](std::size_t r) const { return base[static_cast<std::ptrdiff_t>(r) * step]; }
};

// Pearson's r of x and y over `rows`, normalised as a correlation matrix is (NaN when undefined,
// including fewer than two rows).
double pearson_rows(Strided x, Strided y, const std::vector<std::uint32_t> &rows);

// Cramer's V of two code columns over `rows` (codes of the whole column, -1 missing); NaN for
// fewer than two rows.
double cramers_v_rows(const std::int64_t *x, std::size_t x_categories, const std::int64_t *y, std::size_t y_categories,
                      const std::vector<std::uint32_t> &rows);

// Rank-biserial measure of the categories of `codes` against `y` over `rows`, the categories
// ordered by first appearance within the rows (as factorising the segment orders them). NaN for
// fewer than two rows or a single category; nothing when a row's category is missing.
std::optional<double> rank_biserial_rows(const std::int64_t *codes, std::size_t categories, Strided y,
                                         const std::vector<std::uint32_t> &rows);

}  // namespace ruko::kernels
