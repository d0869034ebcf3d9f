// ruko.pipelines.repair_pipeline: the pipeline that carries the repair's resampling steps; a
// debias pipeline runs it as a child over the data pipeline's store.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::repair_pipeline {
void publish(py::module_ m);
}  // namespace ruko::pipelines::repair_pipeline
