// The summary histograms of a dataset's columns: texts counted most frequent first, whole numbers
// per value, other numbers in equal-width bins as pandas' cut makes them. Served to the datasets'
// histogram and to the charts.
#pragma once
#include <optional>

#include "ruko/support/support.h"

namespace ruko::datasets::pandas::histograms {

// The summary histogram [labels, counts] of one column of a dataset's converted table: counts of
// text values most frequent first, of whole numbers (at most 100 distinct) per value, else of
// `bins` equal-width intervals.
py::object column_histogram(py::object column, py::object bins);
// The histogram of a column whose cells are all texts (exact str) or missing values (None, NaN,
// pandas' NA), counted natively: the same as column_histogram of the column or of its string
// conversion. Nothing for any other column, or one without texts.
std::optional<py::list> text_histogram(py::object column);
// The same over a column's cells (borrowed, `n` of them).
std::optional<py::list> text_histogram(PyObject *const *cells, size_t n);
// The histogram of a column of numbers read as doubles (missing as NaN) in `bins` bins, natively;
// nothing when `bins` is not a positive int (the caller bins with pandas).
std::optional<py::list> numeric_histogram(const double *values, size_t n, py::object bins);

// BasePandasDatasetMixin.histogram: the histogram of the first column named `feature_name` of
// the dataset's to_dataframe.
py::object dataset_histogram(py::object self, py::object feature_name, py::object bins);

}  // namespace ruko::datasets::pandas::histograms
