// ruko.pipelines.identify_concept_drift_pipeline: the concept drift pipeline, its calculation
// step (the largest measure value over each feature's classes) and its threshold test.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::identify_concept_drift_pipeline {
void publish(py::module_ m);
}
