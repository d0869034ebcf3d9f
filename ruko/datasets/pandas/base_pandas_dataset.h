// ruko.datasets.pandas.base_pandas_dataset: the table-backed implementation of the dataset
// interface (`BasePandasDatasetMixin`) and the restricted condition evaluator `query_eval`.
#pragma once
#include <optional>

#include "ruko/support/support.h"

namespace ruko::datasets::pandas::base_pandas_dataset {
void publish(py::module_ m);

// The published mixin class, for the concrete datasets written in C++.
py::object mixin_class();

// The summary histogram [labels, counts] of one column of a dataset's converted table: counts of
// text values most frequent first, of whole numbers (at most 100 distinct) per value, else of
// `bins` equal-width intervals.
py::object column_histogram(py::object column, py::object bins);
// The histogram of a column whose cells are all texts (exact str) or missing values (None, NaN,
// pandas' NA), counted natively: the same as column_histogram of the column or of its string
// conversion. Nothing for any other column, or one without texts.
std::optional<py::list> text_histogram(py::object column);

// What `features<suffix>` (suffix "_training", "_validation", ...) of one of our datasets selects:
// the dataset's own table and the positions of the feature columns, so that a caller reading
// column by column needs no copy of the whole table. Nothing when the dataset is not one of
// ours or its class defines that property anew.
std::optional<std::pair<py::object, py::object>> feature_table(py::object dataset, const std::string &suffix);
}  // namespace ruko::datasets::pandas::base_pandas_dataset
