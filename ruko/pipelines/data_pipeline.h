// ruko.pipelines.data_pipeline: the baseline pipeline of the fairness scans. It keeps the dataset,
// bias parameters and model in its store, creates the entries later pipelines fill, and by
// default fits the model, computes metrics and KPIs and bins the continuous features.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::data_pipeline {
void publish(py::module_ m);

// Logged by the pipelines that are handed an already fitted model.
extern const char *const kLeakWarning;

inline py::object data_pipeline_class() {
    return support::cached_attr("ruko.pipelines.data_pipeline", "DataPipeline");
}
}  // namespace ruko::pipelines::data_pipeline
