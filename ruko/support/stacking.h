// Tables made from parts or columns without copying data where the parts allow it: the stack of
// three parts (over one table's memory when they are consecutive rows of it), row views, frames
// of columns, a frame without one column.
#pragma once
#include <utility>
#include <vector>

#include "ruko/support/support.h"

namespace ruko::support {

// pandas.RangeIndex(n).
py::object range_index(size_t n);

// Stacks the parts (tables when `tables`, else series) into one object numbered from 0 and
// returns it with the parts as they are to be stored. When the parts agree in layout they are
// stored as renumbered views of the stack, so the data is held once; else each is stored as a
// renumbered copy and the stack is built from the copies. With `share_rows`, a large stack of
// parts that are consecutive rows of one table is built over that table's memory instead of
// copied, and a lone part with rows may be stacked uncopied: only for tables ruko has just made,
// which no caller holds. Without it the stack never shares memory with the given parts.
std::pair<py::object, std::vector<py::object>> stack(const std::vector<py::object> &parts, bool tables, bool share_rows);

// series.reset_index(drop=True): a copy numbered from 0. A series of pandas' own class numbered
// so already (from 0 in steps of 1, unnamed index) is copied directly, which is several times
// cheaper and gives the same series.
py::object renumbered_copy(py::object series);

// A renumbered view (no data copy) of rows [start, start + n) of `stacked`.
py::object row_view(py::object stacked, size_t start, size_t n);

// A data frame of `columns` (by position; arrays, or series over rows numbered from 0) labelled
// `labels`, over rows numbered from 0. A small one is copied into one block per dtype (cheap, and
// later pandas operations run per block); a large one keeps the columns without a copy.
py::object frame_of(const std::vector<py::object> &columns, py::object labels, size_t rows);
// Whether frame_of keeps the columns of a table of `rows` rows without a copy.
bool frame_of_shares(size_t rows);
// `frame` without its column `label` (unique), sharing the data of the other columns.
py::object without_column(py::object frame, py::object label);

}  // namespace ruko::support
