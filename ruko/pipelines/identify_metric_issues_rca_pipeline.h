// ruko.pipelines.identify_metric_issues_rca_pipeline: the root-cause metric scans. One step grows a
// metric tree per metric and searched side over a dataset's validation rows and records the
// segments where the metric (or its privileged/unprivileged gap) lies beyond the threshold.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::identify_metric_issues_rca_pipeline {
void publish(py::module_ m);
}
