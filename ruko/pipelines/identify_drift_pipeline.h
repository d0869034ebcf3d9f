// ruko.pipelines.identify_drift_pipeline: the feature and target drift pipelines, their measure
// calculation steps and threshold tests. The concept drift module shares the store preparation,
// the threshold test and the pipelines' argument checks defined here.
#pragma once
#include "ruko/pipelines/steps.h"
#include "ruko/support/support.h"

namespace ruko::pipelines::identify_drift_pipeline {
void publish(py::module_ m);

// Puts the all-rows segment into the store when the store chain lacks it: the two segment maps
// (when absent), the label "all" with an empty mask and the rule "all", and global_segment_size.
void prepare_segments(py::object store, py::object base);

// How one threshold-test step reads and reports its values.
enum class Layout {
    per_feature,      // store map feature -> measure -> value; two log lines per value
    target,           // store map measure -> value; issues carry no feature
    concept_feature,  // as per_feature, one log line per feature instead
};
struct DriftTest {
    const char *prefix;          // "feature_drift": names "<prefix>_below_threshold" / "_above_threshold"
    const char *first_line;      // logged at the start of execute
    const char *measures_field;  // the step's field holding the measure callables
    const char *values_key;      // the store key holding the values
    Layout layout;
};
// Tests every stored value against its measure's interval and reports segments, issues and
// aggregates into the pipeline, in that order.
void test_drift_values(py::object step, py::object log, py::object pipeline, const DriftTest &test);

// The argument checks and store choice shared by the three drift pipelines.
void check_pipeline_arguments(const support::Args &a, const char *class_name, const char *pair_message_gap);
py::object pipeline_store(const support::Args &a);
// A threshold-test step of class `step_class` set up from a drift pipeline's threshold fields and
// its measure list `measures` (the same name on both).
py::object threshold_step(py::object step_class, py::object pipeline, const char *measures);

// lower_tested_measures, of the threshold-test steps and of the drift pipelines: the names of
// measures whose lower side is tested whatever ignore_lower_threshold says; empty by default.
steps::StepParam lower_tested_step_param();
support::Param lower_tested_param();
// The first parameters of a pipeline over a pair of datasets: pipeline, datasets, the measures
// (`measures`), threshold_lower (default `lower`), threshold_upper and threshold_lookup.
std::vector<support::Param> pair_pipeline_params(const char *measures, double lower);
// Stores the datasets pair (datasets, dataset1, dataset2), threshold_lookup and threshold_interval.
void set_pair_fields(py::object self, const support::Args &a);
// The documentation of a threshold-test step that tests `values`.
std::string threshold_test_doc(const char *values);
}  // namespace ruko::pipelines::identify_drift_pipeline
