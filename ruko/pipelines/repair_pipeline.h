// ruko.pipelines.repair_pipeline: the pipeline that carries the repair's resampling steps; a
// debias pipeline runs it as a child over the data pipeline's store.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::repair_pipeline {
void publish(py::module_ m);

// Pipeline.__init__(self, **kwargs) with `given` added; a key of `given` that `kwargs` repeats
// raises the interpreter's TypeError for a keyword given twice.
void init_pipeline(py::handle self, py::dict given, py::handle kwargs);
}  // namespace ruko::pipelines::repair_pipeline
