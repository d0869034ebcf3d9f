// ruko.datasets.pandas.bias_pandas_dataset: the table-backed bias dataset (protected attribute per
// part, checksums with the protected parts, history entry of its own, protected views, profile,
// ordering check, filtering) and its prediction cache with protected values.
#pragma once
#include "ruko/support/support.h"
#include "ruko/datasets/pandas/base_pandas_dataset.h"

namespace ruko::datasets::pandas::bias_pandas_dataset {
void publish(py::module_ m);

// The protected attribute's name when the constructor is given none.
inline constexpr const char *kDefaultProtectedName = "protected";

// The table whose converted form (convert_dtypes) is the dataset's to_dataframe: the stored rows
// with the protected values beside them; None when the protected name is also a column's name.
py::object stored_table(py::object self);

// A BiasPandasDataset constructed from the keyword arguments of its __init__, holding its tables
// as `how` allows (see base_pandas_dataset::Construction).
py::object construct(py::dict kwargs, const base_pandas_dataset::Construction &how);
}  // namespace ruko::datasets::pandas::bias_pandas_dataset
