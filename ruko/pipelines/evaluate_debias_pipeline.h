// ruko.pipelines.evaluate_debias_pipeline: the repair evaluation, which runs the identify pipeline
// again on a debias pipeline's repaired data and answers its tables before and after the repair.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::evaluate_debias_pipeline {
void publish(py::module_ m);
}  // namespace ruko::pipelines::evaluate_debias_pipeline
