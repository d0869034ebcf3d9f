// The parameters the root-cause segment steps and pipelines (metric and drift) share: the tree
// settings of a step and the thresholds of a pipeline, in the order their signatures show them.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::root_cause_params {

// A step's tree settings after its datasets: min_segment_size, max_tree_depth, threshold_lower,
// threshold_upper, threshold_lookup, ignore_upper, ignore_lower, encoders.
std::vector<support::Param> step_tree_params();
// Stores the step's max_tree_depth, threshold_lookup, ignore_lower, ignore_upper and encoders.
void store_tree_settings(py::object self, const support::Args &a);

// A pipeline's thresholds: threshold_lower, threshold_upper, ignore_lower_threshold,
// ignore_upper_threshold, threshold_lookup, min_segment_size.
std::vector<support::Param> pipeline_threshold_params();

}  // namespace ruko::pipelines::root_cause_params
