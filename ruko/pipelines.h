// ruko.pipelines: the package that gathers every pipeline class and the published steps of
// ruko.pipelines.steps under one import path.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines {
void publish(py::module_ m);
}
