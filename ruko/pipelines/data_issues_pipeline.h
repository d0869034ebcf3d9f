// ruko.pipelines.data_issues_pipeline: the data-issue steps (missing ids, ordering violations,
// duplicate rows, the comparison of two datasets) and the pair and single-dataset pipelines.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::data_issues_pipeline {
void publish(py::module_ m);
}  // namespace ruko::pipelines::data_issues_pipeline
