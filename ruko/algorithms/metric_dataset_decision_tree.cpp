/*
 * Scores segments of a dataset's validation rows with a model metric, or with the metric's gap
 * between protected groups, and publishes the tree class that does so. The constructor predicts
 * once over all validation rows and hands the result to the dataset's prediction cache. A node is
 * scored first by a native model built from that cache. Where that yields nothing, score_condition
 * reads the cached rows or, with no cache, runs the model on the rows of the condition. Both sides
 * of a split go through score_condition too, so node and split scores share one definition of the
 * metric.
 */
#include "ruko/algorithms/metric_dataset_decision_tree.h"

#include "ruko/algorithms/abstract_dataset_decision_tree.h"
#include "ruko/algorithms/drift_dataset_decision_tree.h"
#include "ruko/algorithms/metric_decision_tree.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/detail/builtins.h"
#include "ruko/support/model_input.h"

namespace ruko::algorithms::metric_dataset_decision_tree {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;

namespace {

const char *const kModule = "ruko.algorithms.metric_dataset_decision_tree";
const char *const kEngine = "ruko.algorithms.abstract_dataset_decision_tree";
using sp::Kind;

using sp::truthy;
using datasets::abstract_dataset::segment;
// Decides whether protected values exist: for other datasets the tree holds None and passes None
// on to the metric.
bool is_bias_dataset(py::handle x) { return py::isinstance(x, sp::cached_attr("ruko.datasets.bias_dataset", "BiasDataset")); }

// Each name serves three times: as an attribute of bias_params, as an attribute of the tree and as
// a keyword of the metric call. A name changed here must change in all three places.
const char *const kBiasFields[] = {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"};

py::object init(const sp::Args &a) {
    py::object self = a["self"], x = a["x"], model = a["model"];
    // Fixed settings of this tree rather than constructor arguments; the segment has to be the
    // validation one because the metric, the cache and the native row positions all refer to
    // validation rows.
    py::dict more(py::arg("dataset_segment") = segment("VALIDATION"),
                  py::arg("cont_split_mode") = sp::cached_attr(kEngine, "SplitMode").attr("PERCENTILES"));
    cm::init_engine(cm::dataset_engine(), a, {"x", "threshold", "min_samples", "max_depth", "maximize",
                                              "find_most_granular", "split_on_features"}, more);
    for (const char *k : {"x", "metric", "model", "use_metric_diff", "bias_params"}) self.attr(k) = a[k];
    py::object params = a["bias_params"];
    // Without bias_params the four fields are still set, to None, so that metric_value and
    // native_split_score can read them unconditionally.
    for (const char *k : kBiasFields) self.attr(k) = params.is_none() ? py::object(py::none()) : params.attr(k);
    self.attr("protected") = is_bias_dataset(x) ? x.attr("get_protected_metric_calculation_params")() : py::none();
    if (cm::compare(x.attr("number_of_validation_samples"), py::int_(0), Py_EQ))
        sp::raise_value_error("The dataset has no validation data.");
    // The four values come in a fixed order: data, the dataset's own predictions, the target and
    // the labels to exclude.
    std::vector<py::object> params4 = sp::unpack(x.attr("get_metric_calculation_params")(), 4);
    py::object data = params4[0], own_predictions = params4[1], target = params4[2], exclude = params4[3];
    py::object handler = sp::cached_attr("ruko.calculation_handlers", "get_calculation_handler")(
        py::str("predictions"), py::type::of(x.attr("features_validation")));
    self.attr("handler") = handler;
    // A fresh UUID keeps the new prediction column from colliding with a column the table already
    // has. A handler may answer with another label, and scoring own predictions through a handler
    // replaces this one altogether.
    self.attr("pred_label") = py::str("prediction_") + py::str(sp::cached_attr("uuid", "uuid4")());
    // Without a model the dataset's own predictions are scored; with neither there is nothing to score.
    bool own = model.is_none();
    if (own && !truthy(x.attr("has_predictions")))
        sp::raise_value_error("No model or model predictions provided in the config.");
    if (!handler.is_none()) {
        if (!own) {
            auto [with_predictions, label] =
                sp::unpack_pair(handler(model, data, py::arg("prediction_label") = self.attr("pred_label"),
                                        py::arg("target_label") = target, py::arg("exclude_labels") = exclude));
            self.attr("pred_data") = with_predictions;
            self.attr("pred_label") = label;
        } else {
            self.attr("pred_data") = data;
            self.attr("pred_label") = own_predictions;
        }
    } else {
        // The target, prediction and protected columns below are added to a copy, not to the table
        // the dataset returned.
        std::vector<py::object> again = sp::unpack(x.attr("get_metric_calculation_params")(), 4);
        py::object pred_data = again[0].attr("copy")();
        pred_data.attr("__setitem__")(x.attr("target_name"), again[2]);
        py::object predictions = own ? py::object(again[1]) : sp::predict(model, x.attr("features_validation"));
        pred_data.attr("__setitem__")(self.attr("pred_label"), predictions);
        if (is_bias_dataset(x)) pred_data.attr("__setitem__")(x.attr("protected_name"), self.attr("protected"));
        self.attr("pred_data") = pred_data;
    }
    // Must follow both branches, which set pred_data and pred_label; later scoring asks the
    // dataset for its cache rather than reading pred_data from the tree.
    x.attr("cache_predictions")(self.attr("pred_data"), self.attr("pred_label"), py::str(""));
    return py::none();
}

// The metric (or its gap between the protected groups) over the given rows, those of `condition`.
py::object metric_value(py::handle self, py::object data, py::object pred, py::object label, py::object protected_values,
                        py::handle condition) {
    // The metric is called by keyword with all of these arguments, the bias fields included even
    // when they are None, so a user's metric has to accept them.
    py::dict arguments(py::arg("data") = data, py::arg("pred") = pred, py::arg("label") = label);
    for (const char *k : kBiasFields) arguments[k] = self.attr(k);
    arguments["protected"] = protected_values;
    py::object metric = self.attr("metric");
    py::object result = truthy(self.attr("use_metric_diff"))
                            ? sp::cached_attr("ruko.metrics", "metric_diff")(py::arg("metric") = metric, **arguments)
                            : metric(**arguments);
    // The result is looked up by the metric's own function name: a metric named accuracy has to
    // return something like {"accuracy": 0.8}. The same lookup serves the gap from metric_diff.
    py::object value = result.attr("__getitem__")(metric.attr("__name__"));
    cm::check_segment_value(value, metric, condition);
    return value;
}

py::object score_from_cache(py::handle self, py::handle cache, py::handle condition) {
    py::object x = self.attr("x");
    // Without a handler the table cached by the constructor also carries target and prediction
    // columns, so the metric gets its data from the dataset instead, under the same condition.
    py::object data = self.attr("handler").is_none()
                          ? py::object(sp::unpack(x.attr("get_metric_calculation_params")(py::arg("mask") = condition), 4)[0])
                          : cache.attr("get_data")(condition);
    return metric_value(self, data, cache.attr("get_predicted")(condition), cache.attr("get_target")(condition),
                        cache.attr("get_protected")(condition), condition);
}

py::object score_condition(py::handle self, py::handle condition) {
    py::object x = self.attr("x");
    py::object cache = x.attr("get_predictions_cache")();
    // Called through the Python attribute, so a subclass that overrides score_from_cache is
    // honoured.
    if (!cache.is_none()) return self.attr("score_from_cache")(cache, condition);
    py::object protected_values =
        is_bias_dataset(x) ? x.attr("get_protected_metric_calculation_params")(py::arg("mask") = condition) : py::none();
    std::vector<py::object> params = sp::unpack(x.attr("get_metric_calculation_params")(py::arg("mask") = condition), 4);
    py::object data = params[0], target = params[2], predictions;
    py::object handler = self.attr("handler");
    if (!handler.is_none()) {
        // The handler's table with predictions replaces data, and its label is passed as pred,
        // just as the constructor stores the pair.
        std::tie(data, predictions) = sp::unpack_pair(handler(self.attr("model"), data,
                                                              py::arg("prediction_label") = self.attr("pred_label"),
                                                              py::arg("target_label") = target,
                                                              py::arg("exclude_labels") = params[3]));
    } else {
        predictions = sp::predict(self.attr("model"), data);
    }
    return metric_value(self, data, predictions, target, protected_values, condition);
}

// The tree's built-in side score for the split search over the dataset's validation rows, read
// from the prediction cache the dataset holds now (the rows in validation order); made again
// when the cache or its table changes. None when a scoring method is overridden.
py::object native_split_score(py::handle self) {
    // The table tree publishes a class of the same name, so the module name decides which one is
    // meant here.
    py::object klass = sp::import(kModule).attr("RukoMetricDecisionTree");
    if (!cm::inherits(self, klass, {"score_condition", "score_from_cache"})) return py::none();
    py::object x = self.attr("x");
    py::object cache = x.attr("get_predictions_cache")();
    if (cache.is_none()) return py::none();
    py::object table = cache.attr("get_data")(py::str(""));
    // Metric and use_metric_diff are part of the key, so assigning another one to the tree also
    // leads to a new model.
    py::tuple key = py::make_tuple(self.attr("metric"), self.attr("use_metric_diff"), cache, table);
    return native::declared_once(self, key, [&]() -> py::object {
        // Native scoring addresses rows by validation position, so the cached table must have one
        // row per validation row. With 100 validation rows and a cached table of 97, positions
        // would no longer line up; None sends scoring through the metric's call.
        if (!cm::compare(py::int_(py::len(table)), x.attr("number_of_validation_samples"), Py_EQ)) return py::none();
        metric_decision_tree::MetricRows r;
        r.metric = self.attr("metric");
        r.gap = truthy(self.attr("use_metric_diff"));
        // The table's type decides which calculation handlers metric_sides looks up; a registered
        // one for this metric rules out native scoring.
        r.data_type = py::type::of(table);
        // The features as the calls hand them to the metric: the cached table with a handler,
        // else the dataset's validation features (both in validation order).
        bool consistency = builtins::kernel_of<kernels::BiasMetric>(r.metric) == kernels::BiasMetric::individual_fairness;
        // For other metrics the features stay unset, since metric_sides reads them only for
        // individual_fairness.
        if (consistency)
            r.data = self.attr("handler").is_none() ? py::object(sp::unpack(x.attr("get_metric_calculation_params")(), 4)[0])
                                                    : table;
        r.pred = cache.attr("get_predicted")(py::str(""));
        r.label = cache.attr("get_target")(py::str(""));
        r.protected_values = cache.attr("get_protected")(py::str(""));
        r.positive = self.attr("positive_outcome_label");
        r.negative = self.attr("negative_outcome_label");
        r.privileged = self.attr("privileged");
        r.unprivileged = self.attr("unprivileged");
        return metric_decision_tree::metric_sides(r);
    });
}

// The metric over the node's validation rows by the declared model; null where the node is
// scored through score_condition.
py::object native_node_score(py::handle self, py::handle anode) {
    // None and null differ here: None is native_split_score's answer for "no native model", while
    // the empty object returned below is what calculate_score tests for. Returning None instead
    // would be taken as the score.
    py::object declared = native_split_score(self);
    if (declared.is_none()) return {};
    py::object x = self.attr("x");
    py::object rows = abstract_dataset_decision_tree::segment_rows(x, self.attr("dataset_segment"), anode.attr("x_mask"));
    if (rows.is_none()) return {};
    auto positions = sp::as_contiguous<std::int64_t>(sp::numpy().attr("asarray")(rows, py::arg("dtype") = "int64"));
    // The sample count bounds the positions: with 100 samples, position 100 or -1 gives null, and
    // the node is then scored through score_condition.
    return metric_decision_tree::declared_rows_score(
        declared, std::vector<std::int64_t>(positions.data(), positions.data() + positions.size()),
        sp::cast<size_t>(x.attr("number_of_validation_samples")));
}

}  // namespace

void publish(py::module_ m) {
    // These attributes come before the class because the constructor's default metric is read back
    // from m.attr("accuracy") below.
    m.attr("RukoBaseDecisionTree") = cm::dataset_engine();
    m.attr("TreeNode") = sp::cached_attr(kEngine, "TreeNode");
    m.attr("accuracy") = sp::cached_attr("ruko.metrics", "accuracy");
    m.attr("metric_diff") = sp::cached_attr("ruko.metrics", "metric_diff");
    sp::ClassBuilder c(kModule, "RukoMetricDecisionTree");
    // The model has no default, so a caller who wants the dataset's own predictions scored must
    // pass None explicitly.
    c.method("__init__",
             {{"x"}, {"model"}, {"metric", m.attr("accuracy")}, {"maximize", py::bool_(true)},
              {"threshold", py::float_(0.5)}, {"min_samples", py::int_(2)}, {"max_depth", py::int_(-1)},
              {"use_metric_diff", py::bool_(false)}, {"find_most_granular", py::bool_(false)},
              {"split_on_features", py::none()}, {"bias_params", py::none()},
              {"kwargs", sp::no_default(), Kind::var_keyword}},
             init);
    c.method("calculate_score", {{"anode"}},
             [](const sp::Args &a) {
                 py::object native = native_node_score(a["self"], a["anode"]);
                 // Tests the handle for null, not the score's truth, so a native score of 0.0 is
                 // kept.
                 return native ? native : a["self"].attr("score_condition")(a["anode"].attr("x_mask"));
             },
             "Returns a score for this node.");
    // The value comes before the feature here, whereas the table tree's score_split takes the
    // feature first and also a split function; positional callers cannot be shared between the
    // two.
    c.method("score_split", {{"anode"}, {"split_value"}, {"split_feature"}, {"split_symbol"}}, [](const sp::Args &a) {
        py::object self = a["self"];
        // Each condition is scored through the Python attribute, so an overridden score_condition
        // also applies to splits.
        return drift_dataset_decision_tree::dataset_split(
            self, a["anode"], a["split_value"], a["split_feature"], a["split_symbol"], false,
            [&](py::handle condition) { return self.attr("score_condition")(condition); });
    });
    c.method("score_condition", {{"condition"}},
             [](const sp::Args &a) { return score_condition(a["self"], a["condition"]); },
             "The metric over the validation rows that meet the condition.");
    c.method("score_from_cache", {{"predictions_cache"}, {"condition", py::str("")}},
             [](const sp::Args &a) { return score_from_cache(a["self"], a["predictions_cache"], a["condition"]); },
             "The metric over the cached rows that meet the condition.");
    c.method("get_title", {}, [](const sp::Args &a) {
        return cm::join({a["self"].attr("metric").attr("__name__"), py::str(" metric RCA Decision Tree")});
    });
    // Gives the search either None or the pair ("model", capsule) made by metric_sides.
    c.method("_native_split_score", {}, [](const sp::Args &a) { return native_split_score(a["self"]); });
    c.make_class(m, py::make_tuple(cm::dataset_engine()),
                 "Segments of a dataset's validation rows where a model metric lies beyond a threshold.");
}

}  // namespace ruko::algorithms::metric_dataset_decision_tree
