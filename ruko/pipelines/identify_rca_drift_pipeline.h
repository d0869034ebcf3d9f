// ruko.pipelines.identify_rca_drift_pipeline: the feature and target drift root-cause scans. Their
// steps grow one drift tree per feature (or on the target), measure and searched side and record
// the segments whose drift lies beyond the threshold; `calculate_breakpoints` gives the bin edges
// both datasets share. The concept drift root-cause scan builds its step and pipeline from the
// same pieces.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::identify_rca_drift_pipeline {
void publish(py::module_ m);

// What differs between the three drift root-cause steps.
enum class Scope { feature, target, concept_drift };
struct DriftStepKind {
    const char *name;    // the step class
    const char *tag;     // added to the pipeline once per run
    const char *prefix;  // of the issue names: "<prefix>_above_threshold"
    Scope scope;
};

// ValueError naming the features of `base` that `comparison` lacks: the trees of a drift
// root-cause scan split both datasets on every feature of the base dataset.
void check_comparison_features(py::object base, py::object comparison);

// Publishes the step class of `kind` in `m`.
void publish_step(py::module_ m, const DriftStepKind &kind);
// Publishes a pipeline class holding one step of `step_class` (a step of `m`); with
// `lower_tested` it takes the drift pipelines' lower_tested_measures and hands it to the step.
void publish_pipeline(py::module_ m, const char *name, const char *type, const char *doc, const char *step_class,
                      bool has_features, bool lower_tested);
}  // namespace ruko::pipelines::identify_rca_drift_pipeline
