// ruko.datasets.builders.bias_dataset_builder: the builder of bias datasets (the simple builder
// plus a protected attribute, named or invented) and bias-parameter records.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::builders::bias_dataset_builder {
void publish(py::module_ m);
}  // namespace ruko::datasets::builders::bias_dataset_builder
