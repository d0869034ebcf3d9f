/*
 * Computes accuracy or bias metrics for a dataset, tests them against threshold intervals and
 * reports what falls outside, through step classes and two pipeline classes built from the same
 * functions with a bias flag. On the first run init_steps builds an optional model fit, then a
 * calculation step, then TestMetricIssue. They must run in that order: the calculation may predict
 * with the fitted model and leaves its values in the store's metrics, which the test reads back.
 * The test adds segments, issues and aggregates to the pipeline and puts an issues_summary frame
 * in the store. Only the label "all" is ever attached to an issue, because values are computed
 * over all rows.
 */
#include "ruko/pipelines/identify_metric_issues_pipeline.h"

#include "ruko/calculation_handlers.h"
#include "ruko/pipeline.h"
#include "ruko/pipeline_output.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/model_input.h"
#include "ruko/support/real_values.h"

namespace ruko::pipelines::identify_metric_issues_pipeline {
namespace sp = ruko::support;
using steps::StepParam;
using steps::StepSpec;
using steps::truthy;

namespace {

using pipeline_output::output;
// The entries are callables with a __name__. That name selects them in metric_filter, keys the
// computed values and finds the callable again in the threshold test, so it must be unique within
// a registry.
py::object registry(bool bias) { return sp::cached_attr("ruko.metrics", bias ? "BIAS_METRICS" : "ACCURACY_METRICS"); }

// ---------------------------------------------------------------- threshold test

class MetricTest {
  public:
    // One object serves one execute call, so a repeated run starts with empty rows and fresh
    // aggregates.
    MetricTest(py::object step, py::object log, py::object pipeline)
        : step_(std::move(step)), log_(std::move(log)), pipeline_(std::move(pipeline)) {
        // Iterating a missing list fails here, before anything is reported.
        for (py::handle metric : py::iter(step_.attr("metrics_list"))) lookup_[metric.attr("__name__")] = metric;
        // With both flags set no aggregate is made and no number can fail. The pipeline
        // constructor refuses that combination, but a step built directly does not check it.
        ignore_lower_ = truthy(step_.attr("ignore_lower_threshold"));
        ignore_upper_ = truthy(step_.attr("ignore_upper_threshold"));
        store_ = pipeline_.attr("store");
    }

    // Runs before the values are tested, so segments are in the pipeline ahead of the issues that
    // name them. The tags are the names in metrics_list, which can be more than the metrics
    // actually computed when a metric_filter was given. Masks and rules share their labels: a mask
    // without a rule under the same label fails here.
    void report_segments() {
        auto [masks, rules] = steps::masks_with_all(store_, steps::holds(store_, "segment_masks"));
        py::object builder = output("SegmentBuilder")();
        for (py::handle label : masks) {
            py::set tags;
            for (auto item : lookup_) tags.add(item.first);
            builder.attr("reset")();
            builder.attr("add_name")(label)
                .attr("add_tag")(tags)
                .attr("add_business_rule")(rules[label])
                .attr("add_mask")(masks[label]);
            // The same builder is reused for the next label, so reset must come first in each
            // round and the built segment must be handed over before it.
            pipeline_.attr("add_segment")(builder.attr("build")());
        }
    }

    // Issues reach the pipeline while the values are being tested; aggregates follow only after
    // the loop, when their counts are complete. The summary is written last, so a failure in any
    // test leaves the store's earlier issues_summary in place.
    void test_all() {
        py::object values = store_.attr("metrics");
        for (auto item : py::reinterpret_borrow<py::dict>(sp::builtin("dict")(values)))
            test(py::reinterpret_borrow<py::object>(item.first), py::reinterpret_borrow<py::object>(item.second));
        // Insertion order decides the reporting order: metric by metric as stored, with below
        // ahead of above.
        for (auto item : aggregates_) pipeline_.attr("add_aggregate_issue")(item.second);
        py::object frame = sp::cached_attr("pandas", "DataFrame");
        py::list columns;
        for (const char *c : {"issue", "feature", "metric", "segment"}) columns.append(c);
        // The frame has its four columns even without issues, so readers can select them without
        // checking for emptiness first. Their order must match the cells appended to a row in
        // test.
        store_.attr("issues_summary") = py::len(rows_) > 0 ? frame(rows_, py::arg("columns") = columns)
                                                           : frame(py::arg("columns") = columns);
    }

  private:
    // Returns a null C++ object, not Python None, when the side is ignored and so has no
    // aggregate. Callers test the handle for truth before using it.
    py::object aggregate(const py::str &name) const {
        return aggregates_.contains(name) ? py::object(aggregates_[name]) : py::object();
    }
    // Does nothing for an ignored side, which lets test call it for both sides without looking at
    // the flags.
    void count_tested(const py::str &name) const {
        if (py::object a = aggregate(name)) a.attr("add_issue_tested")();
    }

    // Tests one value and records the result on the aggregates of its metric. A stored name with
    // no callable of that name in metrics_list raises a KeyError as soon as a side is tested.
    void test(py::object m, py::object v) {
        py::object lookup = step_.attr("threshold_lookup");
        // A lookup entry replaces both ends of the general interval for that metric; the two are
        // not merged. With (0.5, 1.0) in general and an entry (0.7, 0.9), a value of 0.6 fails.
        py::object interval = lookup.contains(m) ? py::object(lookup[m]) : py::object(step_.attr("threshold_interval"));
        auto [lo, hi] = sp::unpack_pair(interval);
        py::str below(py::str(m) + py::str("_below_threshold")), above(py::str(m) + py::str("_above_threshold"));
        py::list tested;
        if (!ignore_lower_) tested.append(below);
        if (!ignore_upper_) tested.append(above);
        log_.attr("info")(py::str("Threshold issues ") + py::str(tested));
        py::object aggregate_class = output("IssueAggregate");
        for (py::handle name : tested)
            aggregates_[name] = aggregate_class(py::arg("name") = name, py::arg("metric") = lookup_[m],
                                                py::arg("threshold") = interval);
        // An ignored side is widened to take in the value itself, so the comparison below needs no
        // special case. With (0.5, 1.0) and the lower side ignored, 0.3 gives lower = min(0.3,
        // 0.5) = 0.3 and passes, while 1.2 keeps lower = 0.5 and still fails against 1.0.
        py::object lower = lo, upper = hi;
        if (ignore_lower_) lower = sp::builtin("min")(v, lo);
        if (ignore_upper_) upper = sp::builtin("max")(v, hi);
        // Logs the widened bounds, which can differ from the configured ones. The aggregates and
        // issues carry the configured interval.
        log_.attr("info")(py::str("Min threshold = ") + py::str(lower) + py::str(", Max threshold = ") + py::str(upper));
        // Both ends are inclusive: with (0.5, 1.0), exactly 0.5 and exactly 1.0 pass.
        if (sp::compare(lower, v, Py_LE) && sp::compare(v, upper, Py_LE)) {
            count_tested(below);
            count_tested(above);
            return;
        }
        // The range test has already failed, so for a number "not below" means above. Each value
        // can therefore give at most one issue.
        bool is_below = sp::compare(lower, v, Py_GT);
        py::str outcome = is_below ? below : above;
        py::object found = aggregate(outcome);
        if (!found) {
            // Only a value that is not a number lands on an ignored side: no finding, one test.
            count_tested(is_below ? above : below);
            return;
        }
        // Only the side that held is counted here; the failing side receives the issue itself
        // through add_issue_found at the end. For 1.2 against (0.5, 1.0) with both sides tested,
        // below is counted as tested and above gets the issue.
        count_tested(is_below ? above : below);
        // The cells follow the summary columns issue, feature, metric, segment. Feature is None
        // because the metric concerns the whole dataset, and segment is a list.
        py::list row;
        row.append(outcome);
        row.append(py::none());
        row.append(m);
        py::list segment;
        segment.append("all");
        row.append(segment);
        rows_.append(row);
        py::object issue = output("IssueBuilder")()
                               .attr("add_issue_name")(outcome)
                               .attr("add_metric")(lookup_[m], v)
                               .attr("add_segment")("all")
                               .attr("add_threshold")(found.attr("threshold"))
                               .attr("build")();
        // The pipeline and the aggregate receive the same issue object.
        pipeline_.attr("add_issue")(issue);
        found.attr("add_issue_found")(issue);
    }

    py::object step_, log_, pipeline_, store_;
    // lookup_ maps a metric name to its callable. aggregates_ maps an outcome name such as
    // "<metric>_below_threshold" to its aggregate and holds entries for tested sides only.
    py::dict lookup_, aggregates_;
    py::list rows_;
    bool ignore_lower_ = false, ignore_upper_ = false;
};

void test_metric_issues(py::object step, py::object log, py::object pipeline) {
    MetricTest t(step, log, pipeline);
    t.report_segments();
    t.test_all();
}

// ---------------------------------------------------------------- calculation

// Predictions for the step's rows: a registered prediction handler for the features' type (which
// also gives new features), else the pipeline's model. Predictions handed to the constructor are
// kept; those the step obtained are obtained again on every run, so a refitted model is never
// scored with an earlier model's predictions.
void obtain_predictions(py::object step, py::object pipeline) {
    py::object pred = step.attr("pred");
    // The flag tells predictions made by an earlier run from those the caller supplied. It is
    // absent before the first run, hence the default of false.
    bool made = truthy(py::getattr(step, "_made_pred", py::bool_(false)));
    if (!pred.is_none() && !made) return;
    // Starts from the features given to the constructor, not from x, since a handler may have
    // replaced x on an earlier run and its output must not be fed in again.
    py::object features = step.attr("_given_x");
    py::object handler =
        calculation_handlers::get_calculation_handler(py::str("predictions"), py::type::of(features));
    if (!handler.is_none()) {
        // A random suffix gives each run its own label, which keeps it from clashing with an
        // existing column or a label from an earlier run.
        py::str label = py::str("predictions_") + py::str(sp::cached_attr("uuid", "uuid4")());
        py::object result = handler(pipeline.attr("model"), features, py::arg("prediction_label") = label,
                                    py::arg("target_label") = step.attr("label"),
                                    py::arg("exclude_labels") = step.attr("exclude_features"));
        // Features and predictions are replaced together, so the metrics read a matching pair. In
        // the other branch x stays as it was.
        auto [new_features, new_pred] = sp::unpack_pair(result);
        step.attr("x") = new_features;
        step.attr("pred") = new_pred;
    } else {
        step.attr("pred") = sp::predict(pipeline.attr("model"), features);
    }
    // Set only once predictions were obtained. If the handler or the model raises on the first
    // run, pred is still None and the next run tries again.
    step.attr("_made_pred") = true;
}

// A metric's value over all rows must be a number to be tested and stored.
void check_metric_value(py::handle value, py::handle name) {
    sp::check_real_value(value, false, [&] {
        return sp::ValueSource{"metric", py::reinterpret_borrow<py::object>(name), "segment", py::str("all")};
    });
}

// Fills the store's metrics for the threshold test. Predictions come first because obtaining them
// may also replace the step's x, which is read for each metric below.
void calculate(py::object step, py::object log, py::object pipeline, bool bias) {
    obtain_predictions(step, pipeline);
    py::object reg = registry(bias);
    py::object filter = step.attr("metric_filter");
    py::object selected = reg;
    // The registry's order is kept, whatever the order of the filter. Names unknown to the
    // registry select nothing, and an empty filter, unlike None, leaves no metrics at all.
    if (!filter.is_none()) {
        py::object wanted = sp::builtin("set")(filter);
        py::list chosen;
        for (py::handle entry : reg)
            if (steps::contains(wanted, entry.attr("__name__"))) chosen.append(entry);
        selected = chosen;
    }
    step.attr("metrics") = selected;
    py::object metric_diff = sp::cached_attr("ruko.metrics", "metric_diff");
    py::dict values;
    for (py::handle entry : selected) {
        py::object name = entry.attr("__name__");
        // Read afresh for every entry; missing parameters fail at the first outcome label.
        py::object params = step.attr("bias_params");
        py::dict kw;
        kw["data"] = step.attr("x");
        kw["pred"] = step.attr("pred");
        kw["label"] = step.attr("label");
        kw["positive_outcome_label"] = params.attr("positive_outcome_label");
        kw["negative_outcome_label"] = params.attr("negative_outcome_label");
        if (bias) {
            kw["protected"] = step.attr("protected");
            kw["privileged"] = params.attr("privileged");
            kw["unprivileged"] = params.attr("unprivileged");
            // The metric itself is passed to metric_diff together with the groups to compare, and
            // the gap is read from the result under the metric's name.
            py::object gap = metric_diff(py::arg("metric") = entry, **kw)[name];
            check_metric_value(gap, name);
            // Only the size of the gap is stored: -0.2 and 0.2 both become 0.2, so the thresholds
            // cannot tell which group was favoured. The check comes first so that abs receives a
            // real number.
            values[name] = sp::builtin("abs")(gap);
        } else {
            // Passed explicitly as None, so accuracy metrics are called with the same keywords as
            // metric_diff gets for bias, without any groups.
            kw["protected"] = py::none();
            kw["privileged"] = py::none();
            kw["unprivileged"] = py::none();
            py::object value = entry(**kw)[name];
            check_metric_value(value, name);
            values[name] = value;
        }
    }
    // Written only after all metrics succeeded. If one raises, the store keeps its previous values
    // rather than a partial set.
    py::object store = pipeline.attr("store");
    store.attr("metrics") = values;
    log.attr("info")(py::str(bias ? "Computed bias metrics for the dataset " : "Computed acurracy metrics for the dataset ") +
                     py::str(store.attr("metrics")));
}

// Keeps the original features for obtain_predictions and rejects missing input at construction. A
// missing pred is accepted, since it is obtained when the step runs.
void check_inputs(py::object step, const sp::Args &a, bool bias) {
    step.attr("_given_x") = a["x"];
    if (a["x"].is_none())
        sp::raise_value_error(std::string("Input feature(s) need to be specified in order to calculate ") +
                              (bias ? "bias" : "accuracy") + " metrics.");
    if (a["label"].is_none())
        sp::raise_value_error(bias ? "Output labels/values need to be specified in order to calculate bias metrics."
                                   : "Output labels/values need to be specified in order to  calculate accuracy metrics.");
}

// Both calculation classes share calculate and differ by the flag, which the lambdas capture by
// value because they outlive the loop. Used on its own, TestMetricIssue tests both sides by
// default, whereas the pipelines ignore the lower side by default.
void publish_steps(py::module_ m) {
    auto new_dict = [] { return py::object(py::dict()); };
    steps::make_step(m, {.name = "TestMetricIssue",
                  .params = {{"threshold_interval"},
                             {"threshold_lookup", py::none(), {}, new_dict},
                             {"metrics_list", py::none()},
                             {"ignore_lower_threshold", py::bool_(false)},
                             {"ignore_upper_threshold", py::bool_(false)}},
                  .execute_kwargs = true,
                  .execute = test_metric_issues});
    for (bool bias : {false, true}) {
        std::vector<StepParam> params{{"metric_filter", py::none()}, {"x", py::none()}, {"pred", py::none()},
                                      {"label", py::none()}};
        // Placed between label and exclude_features, so the parameter lists of the two classes
        // differ from this position on.
        if (bias) params.push_back({"protected", py::none()});
        params.push_back({"exclude_features", py::none()});
        params.push_back({"bias_params", py::none()});
        steps::make_step(m, {.name = bias ? "CalculateBiasMetrics" : "CalculateAccuracyMetrics",
                      .params = params,
                      .execute_kwargs = true,
                      .execute = [bias](py::object s, py::object log, py::object p) { calculate(s, log, p, bias); },
                      .finish_init = [bias](py::object step, const sp::Args &a) {
                          // Each step gets its own new list, so changing one step's exclusions
                          // cannot affect another's.
                          if (step.attr("exclude_features").is_none()) step.attr("exclude_features") = py::list();
                          check_inputs(step, a, bias);
                      }});
    }
}

// ---------------------------------------------------------------- pipelines

const char *const kLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";
// Indexed by the bias flag: 0 for accuracy, 1 for bias.
const char *const kProtectedWarning[2] = {
    "Ruko removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can be "
    "found in the protected_train or protected_valid fields of each dataset",
    "Ruko removed the column encoding the protected attribute values from the dataset. The models are fitted  and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can be "
    "found in the  protected_train or protected_valid fields of each dataset"};

// Takes the type of the actual object, so error messages name a subclass when one is used.
std::string class_name(py::object self) { return py::str(py::type::of(self).attr("__name__")); }

// Validates, fills a new store and then runs the base constructor. The checks must stay first,
// since later lines read attributes of dataset and bias_params without testing them for None.
void construct(const sp::Args &a, bool bias) {
    py::object self = a["self"];
    auto check_thresholds = [&] {
        if (truthy(a["ignore_lower_threshold"]) && truthy(a["ignore_upper_threshold"]))
            sp::raise_value_error("Both the upper and lower threshold cannot be ignored.");
    };
    auto check_dataset = [&] {
        if (a["dataset"].is_none())
            sp::raise_value_error("A " + class_name(self) + " object needs a Dataset object to read data from.");
    };
    // The order decides which error is seen when both are wrong. With no dataset and both sides
    // ignored, the bias pipeline complains about the dataset and the accuracy pipeline about the
    // thresholds.
    if (bias) {
        check_dataset();
        check_thresholds();
    } else {
        check_thresholds();
        check_dataset();
    }
    // The outcome labels (and, for bias metrics, the groups) come from the bias parameters alone.
    if (a["bias_params"].is_none())
        sp::raise_value_error("A " + class_name(self) +
                              " object needs bias parameters (BiasParams) to read the outcome labels from.");
    self.attr("model") = a["model"];
    self.attr("metric_filter") = a["metric_filter"];
    py::object store = sp::cached_attr("ruko.store", "Store")();
    self.attr("threshold_lookup") = a["threshold_lookup"];
    store.attr("dataset") = a["dataset"];
    store.attr("bias_params") = a["bias_params"];
    self.attr("refit") = a["refit"];
    self.attr("threshold_interval") = py::make_tuple(a["threshold_lower"], a["threshold_upper"]);
    self.attr("ignore_lower_threshold") = a["ignore_lower_threshold"];
    self.attr("ignore_upper_threshold") = a["ignore_upper_threshold"];
    store.attr("model") = a["model"];
    py::dict extra = a["kwargs"];
    // The store is built here and passed on by keyword, so a caller's own would collide with it.
    // The message has the form Python uses for a repeated argument.
    if (extra.contains("store"))
        sp::raise_type_error("__init__() got multiple values for keyword argument 'store'");
    // Tags and the log are used only after this call, on an initialised base object.
    pipeline::pipeline_class().attr("__init__")(self, py::arg("store") = store, **extra);
    self.attr("add_tag")(bias ? "scan bias metrics pipeline" : "scan accuracy metrics pipeline");
    py::object log = self.attr("log");
    py::object model = self.attr("model");
    if (!model.is_none() && !model.attr("model_fitted").is_none()) log.attr("warning")(kLeakWarning);
    // Warns when the protected column is not among the dataset's features.
    py::object names = a["dataset"].attr("feature_names");
    if (!steps::contains(names, a["bias_params"].attr("protected"))) log.attr("warning")(kProtectedWarning[bias]);
}

// Steps that already exist are kept, so thresholds, filter or refit changed on the pipeline after
// the first run have no effect until steps is emptied.
void init_steps(py::object self, bool bias) {
    py::object current = self.attr("steps");
    if (!current.is_none() && truthy(current)) return;
    py::object store = self.attr("store");
    py::object dataset = store.attr("dataset");
    // Exactly four values, in this order: features, predictions, labels and the features to
    // exclude.
    std::vector<py::object> params = sp::unpack(dataset.attr("get_metric_calculation_params")(), 4);
    py::object protected_values = bias ? py::object(dataset.attr("get_protected_metric_calculation_params")()) : py::none();
    py::list built;
    // Fitting is needed only when the dataset brings no predictions and there is a model to make
    // them. With predictions present the model is neither fitted nor used for scoring.
    if (params[1].is_none() && !self.attr("model").is_none()) {
        built.append(sp::cached_attr("ruko.pipelines.steps", "FitModelStep")(
            dataset.attr("features_training"), dataset.attr("target_training"), py::arg("refit") = self.attr("refit")));
    }
    py::module_ mod = sp::import("ruko.pipelines.identify_metric_issues_pipeline");
    py::dict kw;
    kw["x"] = params[0];
    kw["metric_filter"] = self.attr("metric_filter");
    kw["pred"] = params[1];
    kw["label"] = params[2];
    if (bias) kw["protected"] = protected_values;
    kw["exclude_features"] = params[3];
    kw["bias_params"] = store.attr("bias_params");
    built.append(mod.attr(bias ? "CalculateBiasMetrics" : "CalculateAccuracyMetrics")(**kw));
    // The whole registry is passed even when a filter is set: the test looks callables up by the
    // names actually stored, so extra entries only add segment tags.
    built.append(mod.attr("TestMetricIssue")(py::arg("threshold_interval") = self.attr("threshold_interval"),
                                             py::arg("threshold_lookup") = self.attr("threshold_lookup"),
                                             py::arg("ignore_lower_threshold") = self.attr("ignore_lower_threshold"),
                                             py::arg("ignore_upper_threshold") = self.attr("ignore_upper_threshold"),
                                             py::arg("metrics_list") = registry(bias)));
    self.attr("steps") = built;
}

// With the defaults only values above 1.0 are reported. The 0.5 lower bound takes effect once
// ignore_lower_threshold is passed as False; until then an accuracy of 0.3 passes.
void publish_pipeline(py::module_ m, bool bias) {
    const char *name = bias ? "BiasMetricsScanPipeline" : "AccuracyMetricsScanPipeline";
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), name);
    c.ns["TYPE"] = bias ? "bias-metrics-issue" : "accuracy-metrics-issue";
    using sp::Kind;
    py::object dataset_type = bias ? sp::cached_attr("ruko.datasets.bias_dataset", "BiasDataset")
                                   : sp::cached_attr("ruko.datasets.abstract_dataset", "AbstractDataset");
    py::object boolean = sp::builtin("bool"), real = sp::builtin("float");
    c.method("__init__",
             {sp::annotated("dataset", py::none(), dataset_type),
              sp::annotated("model", py::none(), sp::cached_attr("ruko.model", "Model")),
              sp::annotated("refit", py::bool_(false), boolean),
              sp::annotated("bias_params", py::none(), sp::cached_attr("ruko.biasparams", "BiasParams")),
              sp::annotated("threshold_lower", py::float_(0.5), real),
              sp::annotated("threshold_upper", py::float_(1.0), real),
              sp::annotated("ignore_lower_threshold", py::bool_(true), boolean),
              sp::annotated("ignore_upper_threshold", py::bool_(false), boolean),
              sp::annotated("metric_filter", py::none(), sp::typing("List")[sp::builtin("str")]),
              sp::annotated("threshold_lookup", py::none(), sp::builtin("dict")),
              {"kwargs", sp::no_default(), Kind::var_keyword}},
             [bias](const sp::Args &a) {
                 construct(a, bias);
                 return py::none();
             });
    c.method("init_steps", {}, [bias](const sp::Args &a) {
        init_steps(a["self"], bias);
        return py::none();
    }, "Builds the fit, calculation and threshold-test steps on the first run.");
    c.method("get_model_architecture", {}, [](const sp::Args &a) { return a["self"].attr("model").attr("model_architecture"); },
             "Return the model\"s architecture");
    c.method("get_model_fit", {}, [](const sp::Args &a) { return a["self"].attr("model").attr("model_fitted"); },
             "Return the model\"s fit");
    c.method("get_model", {}, [](const sp::Args &a) { return a["self"].attr("model"); }, "Get the model from the pipeline");
    c.method("get_issues_summary", {}, [](const sp::Args &a) { return a["self"].attr("store").attr("issues_summary"); });
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()), "The Data Pipeline");
}

}  // namespace

// Gives the outcome labels and groups in a fixed order, positive, negative, privileged,
// unprivileged, with None for all four when there are no bias parameters.
BiasValues bias_values(py::handle bias_params) {
    if (bias_params.is_none()) return {py::none(), py::none(), py::none(), py::none()};
    return {bias_params.attr("positive_outcome_label"), bias_params.attr("negative_outcome_label"),
            bias_params.attr("privileged"), bias_params.attr("unprivileged")};
}

// The step classes must end up in the module that init_steps imports by its full name, because the
// pipelines find them there as attributes when they first run.
void publish(py::module_ m) {
    publish_steps(m);
    publish_pipeline(m, false);
    publish_pipeline(m, true);
}

}  // namespace ruko::pipelines::identify_metric_issues_pipeline
