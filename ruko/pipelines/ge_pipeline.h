// ruko.pipelines.ge_pipeline: the expectation scan. `GEPipeline` runs one `GEStep`, which gets
// Great Expectations results for a dataset (results handed in, a validator, a JSON suite or a
// context with a suite name) and reports the all-rows segment, one aggregate per expectation
// and one issue per failed expectation.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::ge_pipeline {
void publish(py::module_ m);
}
