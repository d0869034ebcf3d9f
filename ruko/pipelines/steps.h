// ruko.pipelines.steps: the catalogue of pipeline steps. Each group of steps has its own file
// under ruko/pipelines/detail/steps/ with a publish function that steps.cpp calls; every step class is
// made with make_step, which applies the rules shared by all step classes.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::steps {

// One constructor parameter of a step class.
struct StepParam {
    std::string name;
    py::object default_value = support::no_default();  // no_default(): required
    std::string attribute = {};                          // empty: the parameter's own name
    // When set, an argument that tests false (None, an empty list) is replaced by a new object.
    std::function<py::object()> replace_false = {};
    py::object annotation = support::no_default();
    std::function<py::object()> make_default = {};  // a default made on first need (see support::Param)
};

using Execute = std::function<void(py::object step, py::object log, py::object pipeline)>;

struct StepSpec {
    std::string name;
    const char *doc = nullptr;  // nullptr: no documentation text
    std::vector<StepParam> params;
    bool execute_kwargs = false;  // execute also takes further keyword arguments and ignores them
    bool init_kwargs = false;     // the constructor also takes further keywords, kept as a dict in `kwargs`
    bool keyword_only = false;    // the constructor takes its parameters by keyword only
    Execute execute;
    const char *execute_doc = nullptr;
    py::object log_annotation = support::no_default();
    py::object execute_returns = support::no_default();
    // Runs after the parameters are stored (fields derived from them).
    std::function<void(py::object step, const support::Args &)> finish_init = {};
    // Adds further members (a static method, ...) to the class, defined before `execute`.
    std::function<void(support::ClassBuilder &)> extra = {};
};

// A class derived from ruko.pipeline.Step alone, published in `m`: `__init__` stores every
// parameter in its attribute and checks nothing; `execute(log, pipeline)` runs spec.execute.
py::object make_step(py::module_ m, const StepSpec &spec);

void publish(py::module_ m);
// A step class of the catalogue by name, looked up once per process.
inline py::object step(const char *name) { return support::cached_attr("ruko.pipelines.steps", name); }

// The all-rows segment of a step whose findings concern a whole dataset: the store's maps
// `segment_masks` and `segment_business_rules` (created together when the store has none) get
// the entry "all" (an empty mask, the rule "all") when it is missing, and the global segment
// "all" with that rule and mask and the dataset's row count goes to the pipeline.
// The store's segment masks and business rules (made empty when `made` is false), holding the
// segment "all" (an empty mask: every row).
std::pair<py::object, py::object> masks_with_all(py::object store, bool made);
void add_all_rows_segment(py::object pipeline, py::object dataset);

// Small helpers shared by the step groups.
using support::truthy;
using support::contains;
// Appends (step_name, name, value) triples to the store's shared "thresholds" list, created
// empty when the store reads none (the list found through a parent store is extended in place).
void add_thresholds(py::object store, const char *step_name, const std::vector<std::pair<const char *, py::object>> &entries);
// A segment's mask as one flag per row over `n` rows; another length is numpy's IndexError.
std::vector<std::uint8_t> mask_flags(py::handle mask, size_t n);
// The positions of a segment's rows, ascending: the set flags of mask_flags, read in place.
std::vector<std::uint32_t> mask_rows(py::handle mask, size_t n);
// The positions of a segment's rows where its mask (a numpy boolean array) is one flag per row of
// `n` rows: columns are then gathered at the segment's rows instead of masked whole, the same
// values in the same order. None for any other mask, which the columns are indexed with as given.
py::object mask_positions(const py::object &mask, size_t n);
// True when the store reads `key` (its own map or a parent's).
bool holds(py::object store, const char *key);
// Who a step's writings to the store belong to: the pipeline that runs it (its id) and the step's
// place among that pipeline's steps, so that the pipeline run again replaces what the step wrote
// before. None when the step is not one of the pipeline's steps (executed on its own).
py::object step_maker(py::handle step, py::handle pipeline);
// The three result lists of a metric list, each metric routed by its name: plain values (all but
// the equal-opportunity and equal-odds metrics), privileged-minus-unprivileged differences (all
// but accuracy, the two rates and the counterfactual fairness) and per-group values (all but the
// counterfactual fairness). `keywords` makes the eight keyword arguments of each call.
struct MetricResults {
    py::list computed, diff, per_group;
};
MetricResults compute_metrics(py::handle metrics, const std::function<py::dict()> &keywords);
// The eight keyword arguments of a metric call: `pred`, `label`, `protected`, `data` and the four
// outcome and group fields of the bias parameters.
py::dict metric_keywords(py::handle pred, py::handle label, py::handle protected_values, py::handle data,
                         py::handle bias_params);
// The metric list a pipeline uses: the given one when it tests true, else a new list holding
// true_pos_rate.
py::object metrics_or_default(py::handle metrics);

// The false-negative KPIs of predictions on validation rows: per protected group the share of
// actual positives predicted negative, in percent, the gap between the groups and what it costs.
// A group without actual positives gives NaN (no division by zero).
struct FalseNegativeKpis {
    double percentage_privileged, percentage_unprivileged, gap, mislabeled, gain;
};
FalseNegativeKpis false_negative_kpis(py::handle predicted, py::handle actual, py::handle protected_values,
                                      py::handle bias_params);
// Writes the five KPIs into `kpis` in their order; a negative gap, estimate or gain becomes 0.
void write_false_negative_kpis(py::handle kpis, const FalseNegativeKpis &k);

// The groups of the catalogue; add a declaration here and a call in steps.cpp for a new group.
namespace data { void publish(py::module_ m); }
namespace repair { void publish(py::module_ m); }
namespace segments {
void publish_head(py::module_ m);  // group labels, clustering, per-segment fit, ranking
void publish_tail(py::module_ m);  // tree segments, last
}  // namespace segments
namespace leakage { void publish(py::module_ m); }  // target and demographic leakage
namespace stats {
void publish_neighbors(py::module_ m);
void publish(py::module_ m);  // ProfilerStep, ProtectedStatsStep
}  // namespace stats

}  // namespace ruko::pipelines::steps
