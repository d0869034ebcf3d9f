// ruko.model: the model wrappers the pipelines fit and ask for predictions (`BaseModel`, the
// user's `Model`, three default classifiers and `PrecalculatedModel`).
#pragma once
#include "ruko/support/support.h"

namespace ruko::model {
void publish(py::module_ m);
}  // namespace ruko::model
