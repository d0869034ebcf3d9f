// ruko.ruko_dataissues.utils: the detectors that compare one column of two tables (categories one
// side lacks, values beyond the base range, identical values) or their column sets, and the guess
// of categorical and continuous columns. The column work is native: each column is read once per
// table, without the interpreter lock, several columns at a time.
#pragma once
#include <optional>

#include "kernels/column_values.h"
#include "ruko/support/support.h"

namespace ruko::ruko_dataissues::utils {
void publish(py::module_ m);

// What to look for in one pair of columns.
struct Checks {
    bool missing_categories = false;  // values of the base column the comparison column lacks
    bool unknown_categories = false;  // values of the comparison column the base column lacks
    bool range = false;               // comparison minimum below / maximum above the base's
    bool identical = false;           // same values position by position
};

// What was found: sorted category lists (a missing value, when reported, last), the comparison's
// extreme when it lies beyond the base's (None otherwise), and the identity of the columns.
struct Findings {
    py::list missing, unknown;
    py::object below = py::none(), above = py::none();
    bool identical = false;
};

struct ColumnPair {
    py::object base, comparison;  // pandas series
    Checks checks;
    // The base column's values as the role guess collected them (extremes always, distinct values
    // unless the count stopped early), so the base column is not read twice.
    std::optional<kernels::ValueProfile> base_profile;
    // Native values come back as numpy scalars of the column's dtype (as a column's `unique`
    // gives them) instead of the interpreter's numbers (as iterating the column gives them).
    bool numpy_scalars = false;
    Findings findings;
};

// Runs the checks of every pair. Missing values form one category that equals the other side's
// missing values; identical columns have equal lengths and equal values at every position, a
// missing value equal to a missing value.
void compare_pairs(std::vector<ColumnPair> &pairs);

// The role guess over the columns of a data frame, in column order: categorical when the column
// has fewer than one distinct value per thousand rows or a dtype outside int16/32/64 and
// float16/32/64. `profiles` receives, per column, what the count collected (nothing for columns
// the dtype decides). ZeroDivisionError for a table with columns and no rows.
std::vector<bool> guess_categorical(py::object frame, std::vector<std::optional<kernels::ValueProfile>> *profiles);

// guess_cont_cat_col: (categorical names, continuous names) as numpy text arrays.
py::object guess_cont_cat_col(py::object data, py::object names_col);

// The first column labelled `label` of `frame`.
py::object column_of(py::object frame, py::handle label);
}  // namespace ruko::ruko_dataissues::utils
