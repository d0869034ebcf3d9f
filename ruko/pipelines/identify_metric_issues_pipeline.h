// ruko.pipelines.identify_metric_issues_pipeline: the plain accuracy- and bias-metric scans. A
// calculation step computes the metrics of a model on a dataset's validation rows into the store;
// `TestMetricIssue` tests each value against its threshold interval and reports the all-rows
// segment, issues, aggregates and a summary table.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::identify_metric_issues_pipeline {
void publish(py::module_ m);

// `store.<key>` for the four fields of BiasParams the metrics read; all None without parameters.
struct BiasValues {
    py::object positive, negative, privileged, unprivileged;
};
BiasValues bias_values(py::handle bias_params);
}  // namespace ruko::pipelines::identify_metric_issues_pipeline
