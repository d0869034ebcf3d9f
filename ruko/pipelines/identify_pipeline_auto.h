// ruko.pipelines.identify_pipeline_auto: the bias-source and feature-leak pipelines whose segments
// come from the issue-tree search instead of clusters, labels or feature levels.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::identify_pipeline_auto {
void publish(py::module_ m);
}  // namespace ruko::pipelines::identify_pipeline_auto
