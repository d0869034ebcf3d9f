// ruko.pipelines.identify_rca_concept_drift_pipeline: the concept drift root-cause scan, whose step
// grows one concept-drift tree per feature, measure and searched side.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::identify_rca_concept_drift_pipeline {
void publish(py::module_ m);
}
