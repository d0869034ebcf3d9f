// ruko.datasets.pandas.bias_pandas_dataset: the table-backed bias dataset (protected attribute per
// part, checksums with the protected parts, history entry of its own, protected views, profile,
// ordering check, filtering) and its prediction cache with protected values.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::pandas::bias_pandas_dataset {
void publish(py::module_ m);
}  // namespace ruko::datasets::pandas::bias_pandas_dataset
