// The target and demographic leakage steps: every segment and feature tested with one metric
// (numpy's corrcoef by default, computed natively over the segment's rows).
#include "ruko/pipelines/pipeline_steps/leakage_steps.h"
#include "ruko/pipelines/steps.h"

namespace ruko::pipelines::steps::leakage {
namespace sp = ruko::support;
using pipeline_steps::leakage_steps::LeakageTable;

namespace {

using sp::np;

// What differs between the two steps, which otherwise run the same code. `second` is the prefix of
// the dataset attribute that each feature is tested against, so "target" with the "_training"
// split reads `target_training`. `summary` marks the step that also writes the joint
// `issues_summary`.
struct Member {
    const char *step_name, *tag, *issue_name, *second, *data_key, *issues_key;
    bool summary;
};
const Member kTarget{"TargetLeakageStep", "Identify Data Leakage - Target leakage", "target_leakage_issue", "target",
                     "target_leakage_data", "target_leakage_issues", false};
const Member kDemographic{"DemographicLeakageStep", "Identify Data Leakage - Demographic leakage",
                          "demographic_leakage_issue", "protected", "demographic_leakage_data",
                          "demographic_leakage_issues", true};

void leakage(const Member &member, py::object step, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object metric = step.attr("issue_metric"), threshold = step.attr("issue_threshold");
    py::object group_threshold = step.attr("group_threshold");
    add_thresholds(store, member.step_name,
                   {{"group_threshold", group_threshold}, {"issue_threshold", threshold}, {"issue_metric", metric}});
    pipeline.attr("add_tag")(member.tag);
    py::list rows;
    py::str issue_name(member.issue_name);
    py::object aggregate = sp::cached_attr("ruko.pipeline_output", "IssueAggregate")(
        py::arg("name") = issue_name, py::arg("threshold") = py::make_tuple(0, threshold));
    py::object ib = sp::cached_attr("ruko.pipeline_output", "IssueBuilder")();
    py::object dataset = store.attr("dataset");
    // The training rows are tested when there are any, else the validation rows. The same suffix
    // selects the table and the second column, or their rows would not match.
    std::string split = sp::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT) ? "_training" : "_validation";
    LeakageTable table(dataset, split, dataset.attr((member.second + split).c_str()));
    py::object masks = store.attr("segment_masks");
    py::list names = sp::builtin("list")(dataset.attr("feature_names"));
    // An identity test: only numpy's own function object takes the native path. A wrapper around
    // it, or another metric, is called pair by pair in the loop below.
    bool corrcoef = metric.is(np("corrcoef"));
    py::list labels = sp::builtin("list")(masks);
    std::vector<LeakageTable::Segment> segments;
    for (py::handle label : labels) segments.push_back(table.segment(masks[label]));
    // numpy's corrcoef is computed natively for every segment and feature at once.
    std::vector<std::vector<std::optional<double>>> fast;
    // `fast` is indexed by feature, then by segment. It stays empty for another metric, so the
    // bound check on `i` in the loop then sends every pair to the metric call.
    if (corrcoef)
        fast = table.native_all(std::vector<std::optional<std::pair<kernels::CorrelationMeasure, bool>>>(
                                    table.columns(), std::pair{kernels::CorrelationMeasure::pearson, true}),
                                segments);
    for (size_t s = 0; s < segments.size(); ++s) {
        py::object label = labels[s];
        LeakageTable::Segment &segment = segments[s];
        py::int_ volume(segment.rows.size());
        for (size_t i = 0; i < names.size(); ++i) {
            // An empty optional, even on the native path, sends the pair to the metric itself. Its
            // result is read at [0][1], so a custom metric must return something shaped like
            // corrcoef's 2x2 matrix, with the wanted value off the diagonal.
            std::optional<double> value_of = i < fast.size() ? fast[i][s] : std::nullopt;
            py::object value = value_of ? sp::float64(*value_of)
                                        : py::object(metric(table.column(segment, i), table.second(segment))[py::int_(0)][py::int_(1)]);
            auto [row_issue, volume_issue] = pipeline_steps::leakage_steps::report_pair(
                pipeline, aggregate, ib, issue_name, label, names[i], metric, value, threshold, group_threshold, volume, true);
            rows.append(py::make_tuple(label, names[i], value, row_issue, volume, volume_issue));
        }
        segment = {};  // its masked copy and rows are not needed again
    }
    py::list issues = pipeline_steps::leakage_steps::issue_rows(rows, issue_name);
    // Both keys are written before the summary, so they stay in the store if building the summary
    // raises.
    store.attr(member.data_key) = rows;
    store.attr(member.issues_key) = issues;
    if (member.summary) {
        // Reads the issues of the target step, so that step must have run first. Working on a copy
        // leaves that step's list unchanged: 2 target issues and 3 demographic ones give a summary
        // of 5 rows while `target_leakage_issues` keeps its 2.
        py::list summary = sp::builtin("list")(store.attr("target_leakage_issues"));
        for (py::handle row : issues) summary.append(row);
        store.attr("issues_summary") = summary;
    }
    pipeline.attr("add_aggregate_issue")(aggregate);
}

}  // namespace

void publish(py::module_ m) {
    auto corrcoef = [] { return np("corrcoef"); };
    // The execute lambda keeps only the pointer, which stays valid because both members have
    // static storage.
    for (const Member *member : {&kTarget, &kDemographic}) {
        std::string what = member == &kTarget ? "target" : "demographic (protected) feature";
        std::string doc = std::string("Assess whether there is ") + (member == &kTarget ? "target" : "demographic") +
                          " leakage: whether the features used by the model are highly correlated with the " + what +
                          ".\n:param issue_metric: default numpy's corrcoef\n:param issue_threshold: default 0.9\n"
                          ":param group_threshold: rows below which a segment is a low-volume group";
        make_step(m, {.name = member->step_name,
                      .doc = doc.c_str(),
                      .params = {{"issue_metric", sp::no_default(), {}, {}, sp::no_default(), corrcoef}, {"issue_threshold", py::float_(0.9)}, {"group_threshold", py::int_(1000)}},
                      .execute = [member](py::object step, py::object, py::object pipeline) { leakage(*member, step, pipeline); }});
    }
}

}  // namespace ruko::pipelines::steps::leakage
