// The values a scan reads from table-backed datasets: pandas' nullable number and boolean
// columns (Int64, Float64, boolean, ...) as numpy columns, so that every scan meets the values
// a plain numpy table of them would give.
#pragma once
#include <vector>

#include "ruko/support/support.h"

namespace ruko::datasets::pandas::scan_values {

// The datasets as the scans read them, in order: each table-backed dataset with a nullable
// number or boolean feature or target becomes a copy of itself (same identity, name, checksum
// and roles) whose tables and target series hold that column as numpy values, float64 with NaN
// for pd.NA when the column misses a value in any of `datasets`, else its own numpy dtype. Any
// other dataset (None included) comes back as it is. The datasets' tables are left unchanged;
// a view shares the codes its dataset keeps of its text columns (given an empty store of them
// when it has none yet), which every scan checks against the rows before it reads them. With `only` (names), only those features (and the target) are read so, for a scan
// that reads no other. With `tables` (names of the datasets' tables, such as "_all_features"),
// only those tables are converted, for a scan that reads no other; which columns read as float64
// is still decided over every table.
// A view whose categorical "boolean" features read as float64 names them (`boolean_features`),
// for the trees' rules to write their values True / False.
std::vector<py::object> scan_views(const std::vector<py::object> &datasets, py::object only = py::none(),
                                   py::object tables = py::none());
inline py::object scan_view(py::object dataset, py::object only = py::none()) {
    return scan_views({std::move(dataset)}, std::move(only))[0];
}

// The dataset that `dataset`, a scan view, was made from; any other dataset itself.
py::object source_dataset(py::object dataset);

// The categorical "boolean" features that `dataset`, a scan view, reads as float 0/1 (a set);
// None for any other dataset or where there are none.
py::object boolean_features(py::handle dataset);

}  // namespace ruko::datasets::pandas::scan_values
