// ruko.datasets.pandas.base_pandas_dataset: the table-backed implementation of the dataset
// interface (`BasePandasDatasetMixin`) and the restricted condition evaluator `query_eval`.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::pandas::base_pandas_dataset {
void publish(py::module_ m);

// The published mixin class, for the concrete datasets written in C++.
py::object mixin_class();
}  // namespace ruko::datasets::pandas::base_pandas_dataset
