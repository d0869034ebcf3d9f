// ruko.pipelines.pipeline_steps.utils: turns the segments one grown root-cause tree reported into
// segments, issues and aggregate counts of the running pipeline.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::pipeline_steps::utils {
void publish(py::module_ m);

// What one grown tree reported, with the labels its step gave the business rules.
struct TreeFindings {
    py::object segment_masks;           // label -> SegmentSummary (only the keys are read)
    py::object segment_business_rules;  // label -> business rule
    py::object all_segments;            // business rule -> SegmentSummary
    py::object critical_segments;       // business rule -> SegmentSummary (membership only)
};

// update_segments with its keywords as C++ arguments (None for an absent one).
void update_segments(const TreeFindings &tree, py::object pipeline, py::object issue_name, py::object threshold_interval,
                     py::object feature, py::object metric, py::object measure, py::object issue_aggregate);

// Gives each business rule of `all_segments` its label for the whole run (the next free one the
// first time the run meets the rule) and fills the tree's two label maps in the map's order.
class SegmentLabels {
  public:
    TreeFindings label(py::object all_segments, py::object critical_segments);

  private:
    py::dict existing_;  // business rule -> label
    long next_ = 0;
};

// The findings side of one run of a root-cause step: one label map for the run, one issue
// aggregate per (scored callable, side), each added to the pipeline before the first tree whose
// segments it counts.
class RootCauseRun {
  public:
    explicit RootCauseRun(py::object pipeline) : pipeline_(std::move(pipeline)) {}
    // Grows `tree`, labels its segments and records them under `issue_name` with the threshold
    // `interval`, scored by `callable` (a metric, or a measure when `is_metric` is false) on the
    // side `above`, counting them on that side's aggregate; returns the aggregate. With
    // `nan_root_is_issue`, an upper-side tree whose root scores NaN reports the root ("all") as
    // an issue, as the plain scans report a value that could not be computed, when the root holds
    // at least `nan_root_min_rows` rows (None: any number).
    py::object record(py::object tree, bool above, py::object issue_name, py::object interval, py::object callable,
                      bool is_metric, py::object feature, bool nan_root_is_issue = false,
                      py::object nan_root_min_rows = py::none());

  private:
    // The aggregate of `callable` on the side `above`, made on first use.
    py::object aggregate(py::object callable, bool above, py::object name, bool is_metric, py::object interval);
    py::object pipeline_;
    SegmentLabels labels_;
    py::dict aggregates_;  // (callable name, side) -> IssueAggregate
};

// The side names of a root-cause search: "above_threshold" / "below_threshold".
inline const char *side_post_fix(bool above) { return above ? "above_threshold" : "below_threshold"; }
// The sides a step searches, lower first: false (below) unless ignored, then true (above).
std::vector<bool> searched_sides(bool ignore_lower, bool ignore_upper);
// The interval of a callable: its entry in `lookup` (when not None and present), else `fallback`.
py::object interval_for(py::handle lookup, py::handle name, py::object fallback);
// The default minimum segment size of the root-cause scans: 2 % of `rows`, rounded up (a float).
py::object two_percent_of(py::handle rows);
}  // namespace ruko::pipelines::pipeline_steps::utils
