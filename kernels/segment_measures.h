// Association measures over the rows of one segment, read in place from whole-column arrays:
// the segment is a list of row positions, so no masked copy of a column is made per pair.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/rank.h"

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

// Several row groups (segments, or one group's rows within each segment; they may overlap) laid
// out for passes over whole columns: every row some group holds, ascending, with the groups
// holding it. One pass then reads a column once, in row order, for all groups, and each group
// still meets its rows in ascending order, so its sums come out exactly as over a gathered copy.
struct RowGroups {
    std::vector<std::uint32_t> rows;     // rows in at least one group, ascending
    std::vector<std::uint32_t> starts;   // the groups of rows[k] are members[starts[k] .. starts[k + 1])
    std::vector<std::uint32_t> members;
    std::vector<std::size_t> sizes;      // rows per group
    bool single = false;                 // every row in exactly one group: members[k] is that of rows[k]
    std::size_t count() const { return sizes.size(); }
};
// The groups of ascending row lists over a table of n rows.
RowGroups row_groups(const std::vector<const std::vector<std::uint32_t> *> &groups, std::size_t n);

// What Pearson's coefficient needs of one column per group: its mean, range and centred sum of
// squares, summed in row order as pearson() sums them.
struct GroupMoments {
    std::vector<double> mean, squares;
    std::vector<ValueRange> range;
};
GroupMoments group_moments(Strided values, const RowGroups &groups);

// pearson_rows of `column` and `other` (column first when `column_first`) over every group, given
// the moments of `other`: one pass of the column for its means, one for the centred sums. Equal
// bit for bit to pearson_rows over each group's rows.
std::vector<double> pearson_groups(Strided column, Strided other, const GroupMoments &other_moments, bool column_first,
                                   const RowGroups &groups);

// Cramer's V of two code columns over every group, from one counting pass. Each group's table
// takes its categories in order of first appearance within the group (as factorising the
// group's rows orders them), so its chi-square sums in the same order as a measure called on
// the group's rows. NaN for a group of fewer than two rows or with one category on a side.
std::vector<double> cramers_v_groups(const std::int64_t *x, std::size_t x_categories, const std::int64_t *y,
                                     std::size_t y_categories, const RowGroups &groups);

}  // namespace ruko::kernels
