#include "ruko/algorithms/metric_decision_tree.h"

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "kernels/confusion.h"
#include "kernels/consistency.h"
#include "kernels/metric_sides.h"
#include "kernels/root_cause_scores.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/detail/builtins.h"
#include "ruko/metrics.h"
#include "ruko/support/arrays.h"
#include "ruko/support/model_input.h"

namespace ruko::algorithms::metric_decision_tree {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;

namespace {

const char *const kModule = "ruko.algorithms.metric_decision_tree";
using sp::Kind;

using sp::truthy;
using sp::np;

py::object init(const sp::Args &a) {
    py::object self = a["self"];
    cm::init_table_engine(a);
    for (const char *k : {"protected", "metric", "model", "predictions", "use_metric_diff"}) self.attr(k) = a[k];
    if (a.is_none("model") && a.is_none("predictions"))
        sp::raise_value_error("No model or model predictions provided in the config.");
    if (a.is_none("predictions"))
        self.attr("predictions") = sp::predict_frame_values(a["model"], self.attr("_x_table"));
    return py::none();
}

// The tree's 32 most recent results of `name` per (tree, node), shared by all trees of the class.
py::object node_memo(const sp::Args &a, const char *name, const std::function<py::object()> &run) {
    return sp::lru_memo(sp::import(kModule).attr(name), py::make_tuple(a["self"], a["anode"]), 32, run);
}

bool has_handler(const char *name, py::handle type) {
    return !sp::cached_attr("ruko.calculation_handlers", "get_calculation_handler")(py::str(name), type).is_none();
}

// ---------------------------------------------------------------- individual_fairness

// Whether individual_fairness (or its gap between the groups) over these rows may be scored by
// the kernel: the metric is the built-in one and no calculation handler its call would ask is
// registered.
bool consistency_is_native(const MetricRows &r) {
    if (builtins::native_kernel<kernels::BiasMetric>(r.metric, r.data_type) != kernels::BiasMetric::individual_fairness)
        return false;
    return !r.gap || (!r.protected_values.is_none() && !has_handler("metric_diff", r.data_type));
}

// What individual_fairness reads of the rows, as float64: the features (rows x columns), the
// predictions and, for the gap, per row whether it is privileged and unprivileged (0/1); None
// where a field does not convert (the metric's call then reports it).
py::object consistency_rows(const MetricRows &r) {
    try {
        py::module_ numpy = sp::numpy();
        py::object features = numpy.attr("ascontiguousarray")(r.data, py::arg("dtype") = "float64");
        py::object pred = numpy.attr("ascontiguousarray")(r.pred, py::arg("dtype") = "float64");
        size_t rows = py::len(pred);
        if (features.attr("ndim").cast<int>() != 2 || py::len(features) != rows || pred.attr("ndim").cast<int>() != 1)
            return py::none();
        py::object groups = py::none();
        if (r.gap) {
            py::object isin = numpy.attr("isin"), protected_values = numpy.attr("asarray")(r.protected_values);
            groups = py::make_tuple(
                numpy.attr("ascontiguousarray")(isin(protected_values, r.privileged), py::arg("dtype") = "uint8"),
                numpy.attr("ascontiguousarray")(isin(protected_values, r.unprivileged), py::arg("dtype") = "uint8"));
            if (py::len(groups[py::int_(0)]) != rows) return py::none();
        }
        return py::make_tuple(features, pred, groups);
    } catch (py::error_already_set &) {
        return py::none();
    }
}

// What the metric's call over some of the rows reads, held apart from the tree (which keeps the
// model that holds this).
struct MetricCall {
    py::object metric, data, pred, label;
};

// The metric's own value over the given rows (ascending positions), called as metric_diff calls
// it for a group (the gap is taken by the model): the rows taken by a mask from the data as the
// tree's calls hold it (the reference's neighbour order among equal distances follows the memory
// layout of what it is handed); none where the call fails (the tree's calls then report it).
std::shared_ptr<MetricCall> metric_call(const MetricRows &r) {
    auto call = std::make_shared<MetricCall>();
    call->metric = r.metric;
    call->data = r.data;
    call->pred = np("asarray")(r.pred);
    call->label = np("asarray")(r.label);
    return call;
}

// A mask over all rows keeping `rows`.
py::array_t<bool> keeping(const MetricCall &call, const std::vector<std::uint32_t> &rows) {
    py::array_t<bool> keep(static_cast<py::ssize_t>(py::len(call.pred)));
    std::fill_n(keep.mutable_data(), keep.size(), false);
    for (std::uint32_t row : rows) keep.mutable_data()[row] = true;
    return keep;
}

kernels::ConsistencySides::Resolve metric_value(std::shared_ptr<MetricCall> call) {
    return [call](const std::vector<std::uint32_t> &rows) -> std::optional<double> {
        py::gil_scoped_acquire gil;
        try {
            py::array_t<bool> keep = keeping(*call, rows);
            py::object result = call->metric(py::arg("pred") = call->pred.attr("__getitem__")(keep),
                                             py::arg("label") = call->label.attr("__getitem__")(keep),
                                             py::arg("data") = call->data.attr("__getitem__")(keep));
            return sp::cast<double>(result.attr("__getitem__")(call->metric.attr("__name__")));
        } catch (py::error_already_set &) {
            return std::nullopt;
        }
    };
}

// The metric's own nearest rows of some of the given rows, its search run over the rows taken as
// its call takes them; none where that fails (the whole call then decides).
kernels::ConsistencySides::Neighbours metric_neighbours(std::shared_ptr<MetricCall> call) {
    return [call](const std::vector<std::uint32_t> &rows,
                  const std::vector<std::uint32_t> &query) -> std::optional<std::vector<std::uint32_t>> {
        py::gil_scoped_acquire gil;
        try {
            py::object features = np("asarray")(call->data.attr("__getitem__")(keeping(*call, rows)));
            py::array_t<std::int64_t> asked(static_cast<py::ssize_t>(query.size()));
            std::copy(query.begin(), query.end(), asked.mutable_data());
            py::object nearest = ruko::metrics::nearest_rows(features, asked);
            auto table = sp::as_contiguous<std::int64_t>(np("ascontiguousarray")(nearest, py::arg("dtype") = "int64"));
            if (table.ndim() != 2 || static_cast<size_t>(table.shape(0)) != query.size() || table.shape(1) < 5)
                return std::nullopt;
            std::vector<std::uint32_t> out;
            out.reserve(query.size() * 5);
            for (size_t k = 0; k < query.size(); ++k)
                for (py::ssize_t j = 0; j < 5; ++j) out.push_back(static_cast<std::uint32_t>(table.data()[k * table.shape(1) + j]));
            return out;
        } catch (py::error_already_set &) {
            return std::nullopt;
        }
    };
}

// The kernel's side model over the rows consistency_rows made; null where they do not convert.
std::unique_ptr<kernels::ConsistencySides> consistency_model(py::handle held, const MetricRows &r) {
    if (held.is_none()) return {};
    py::object features = held[py::int_(0)], pred = held[py::int_(1)];
    auto columns = py::tuple(features.attr("shape"))[1].cast<size_t>();
    const std::uint8_t *privileged = nullptr, *unprivileged = nullptr;
    if (r.gap) {
        privileged = sp::as_contiguous<std::uint8_t>(held[py::int_(2)][py::int_(0)]).data();
        unprivileged = sp::as_contiguous<std::uint8_t>(held[py::int_(2)][py::int_(1)]).data();
    }
    auto call = metric_call(r);
    return std::make_unique<kernels::ConsistencySides>(sp::as_contiguous<double>(features).data(), columns,
                                                       sp::as_contiguous<double>(pred).data(), r.gap, privileged,
                                                       unprivileged, metric_value(call), metric_neighbours(call));
}

// The native declaration of individual_fairness over all rows; None where it goes per call.
py::object consistency_sides(const MetricRows &r) {
    if (!consistency_is_native(r)) return py::none();
    py::object held = consistency_rows(r);
    auto model = consistency_model(held, r);
    if (!model) return py::none();
    auto declared = std::make_unique<native::DeclaredModel>();
    declared->model = std::move(model);
    declared->keep = {held};
    declared->rule = kernels::ScoreRule::metric();
    return py::make_tuple(py::str("model"), native::model_capsule(std::move(declared)));
}

// ---------------------------------------------------------------- the table tree

bool is_consistency(py::handle metric) {
    return builtins::kernel_of<kernels::BiasMetric>(metric) == kernels::BiasMetric::individual_fairness;
}

// All of the table tree's rows as its calls hand them to the metric.
MetricRows table_rows(py::handle self) {
    py::dict config = self.attr("config");
    auto setting = [&](const char *k) { return config.contains(k) ? py::object(config[k]) : py::object(py::none()); };
    py::object protected_values = self.attr("protected");
    MetricRows r;
    r.metric = self.attr("metric");
    r.gap = truthy(self.attr("use_metric_diff"));
    // Only individual_fairness reads the features; the two-dimensional values of a table that holds
    // text would be objects made for nothing.
    r.data = is_consistency(r.metric) ? py::object(self.attr("x")) : py::object(py::none());
    r.data_type = np("ndarray");
    r.pred = self.attr("predictions");
    r.label = self.attr("y").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
    r.protected_values = protected_values.is_none() ? py::object(py::none()) : np("asarray")(protected_values);
    r.positive = setting("positive_outcome_label");
    r.negative = setting("negative_outcome_label");
    r.privileged = setting("privileged");
    r.unprivileged = setting("unprivileged");
    return r;
}

// Whether the table tree's class keeps every method its native scoring replaces.
bool scoring_inherited(py::handle self) {
    py::object klass = sp::import(kModule).attr("RukoMetricDecisionTree");
    return cm::inherits(self, klass, {"_score_masked_segment", "get_predictions", "get_target", "get_protected"}) &&
           cm::inherits(self, cm::table_engine(), {"get_y_masked", "x"});
}

// The tree's built-in metric as the kernel's side model over all its rows, made once per tree
// and kept while the fields it reads are the same objects; None where the metric goes per call
// (a user's metric, a calculation handler, a method the score reads overridden).
py::object declared_metric(py::handle self) {
    if (!scoring_inherited(self)) return py::none();
    MetricRows r = table_rows(self);
    py::tuple key = py::make_tuple(r.metric, self.attr("use_metric_diff"), r.pred, self.attr("protected"), self.attr("y"),
                                   r.positive, r.negative, r.privileged, r.unprivileged, r.data);
    return native::declared_once(self, key, [&]() -> py::object {
        auto rows = sp::cast<size_t>(self.attr("number_of_samples"));
        // Predictions or protected values of another length fail per call when a node reaches past them.
        if (r.pred.is_none() || py::len(r.pred) != rows || (!r.protected_values.is_none() && py::len(r.protected_values) != rows))
            return py::none();
        r.pred = np("asarray")(r.pred);
        return metric_sides(r);
    });
}

// The metric of the node's rows, or of those the mask keeps, by the tree's declared model; null
// where it goes through the metric's call.
py::object native_score(py::handle self, py::handle anode, py::handle keep) {
    py::object declared = declared_metric(self);
    if (declared.is_none()) return {};
    return declared_rows_score(declared, cm::pooled_rows(anode, 0, keep, py::none(), false),
                               sp::cast<size_t>(self.attr("number_of_samples")));
}

// The tree's built-in side score for the split search; None when the metric goes per call.
py::object native_split_score(py::handle self) { return declared_metric(self); }

py::object score_masked_segment(py::handle self, py::handle anode, py::handle mask) {
    auto masked = [&](py::object values) { return mask.is_none() ? values : values.attr("__getitem__")(mask); };
    py::object rows = anode.attr("x_int_mask");
    py::dict arguments;
    arguments["data"] = masked(self.attr("x").attr("__getitem__")(rows));
    py::object pred = self.attr("get_predictions")(anode);
    arguments["pred"] = pred.is_none() ? pred : masked(pred);
    arguments["label"] = masked(self.attr("get_target")(anode));
    if (!self.attr("protected").is_none()) arguments["protected"] = masked(self.attr("get_protected")(anode));
    py::dict config = self.attr("config");
    for (const char *k : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        if (config.contains(k)) arguments[k] = config[k];
    py::object metric = self.attr("metric");
    py::object result = truthy(self.attr("use_metric_diff"))
                            ? sp::cached_attr("ruko.metrics", "metric_diff")(py::arg("metric") = metric, **arguments)
                            : metric(**arguments);
    py::object value = result.attr("__getitem__")(metric.attr("__name__"));
    cm::check_segment_value(value, metric, anode);
    return value;
}

py::object score_split(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"], feature = a["split_feature"], value = a["split_value"];
    cm::TableSides x = cm::table_sides(self, "get_x_masked_feature", anode, feature, a["split_function"], value);
    if (x.below_floor()) return py::none();
    auto side = [&](py::handle keep) {
        py::object native = native_score(self, anode, keep);
        return native ? native : self.attr("_score_masked_segment")(anode, keep);
    };
    py::object left = side(x.lhs), right = side(x.rhs);
    py::object split = cm::join({feature, py::str(" "), a["split_symbol"], py::str(" "), value});
    return cm::finish_table_split(self, split, x, left, right,
                                  {" members not ", py::str("Score where "), py::str("Score where not ("), ") is "});
}

}  // namespace

py::object metric_sides(const MetricRows &r) {
    if (is_consistency(r.metric)) return consistency_sides(r);
    const builtins::Entry *builtin = builtins::find(r.metric);
    std::optional<kernels::GroupCount> counted = builtin ? builtins::counted_by(*builtin) : std::nullopt;
    if (!counted || r.pred.is_none() || r.label.is_none()) return py::none();
    // A metric computed through a rate calls the rate with the predictions alone.
    const char *rate = builtin->handlers[1];
    if (has_handler(builtin->name, r.data_type) || (rate && has_handler(rate, py::type::of(r.pred)))) return py::none();
    if (r.gap && (r.protected_values.is_none() || has_handler("metric_diff", r.data_type))) return py::none();
    py::module_ numpy = sp::numpy();
    py::object pred = numpy.attr("asarray")(r.pred), label = numpy.attr("asarray")(r.label);
    auto rows = static_cast<py::ssize_t>(py::len(pred));
    if (py::len(label) != static_cast<size_t>(rows)) return py::none();
    // Each test as the metrics make it (element-wise ==, numpy's isin for the groups), as 0/1 bytes.
    auto flags = [&](py::object test) -> std::optional<sp::Contiguous<std::uint8_t>> {
        py::object b = numpy.attr("asarray")(test, py::arg("dtype") = "bool");
        if (b.attr("ndim").cast<int>() != 1 || py::len(b) != static_cast<size_t>(rows)) return std::nullopt;
        return sp::as_contiguous<std::uint8_t>(numpy.attr("ascontiguousarray")(b).attr("view")("uint8"));
    };
    auto correct = flags(sp::equals(pred, label));
    std::optional<sp::Contiguous<std::uint8_t>> numerator = correct, denominator, privileged, unprivileged;
    using kernels::GroupCount;
    switch (*counted) {
        case GroupCount::accuracy: break;
        case GroupCount::true_positive: denominator = flags(sp::equals(label, r.positive)); break;
        case GroupCount::true_negative: denominator = flags(sp::equals(label, r.negative)); break;
        case GroupCount::pred_positive: numerator = flags(sp::equals(pred, r.positive)); break;
    }
    bool with_denominator = *counted == GroupCount::true_positive || *counted == GroupCount::true_negative;
    if (!correct || !numerator || (with_denominator && !denominator)) return py::none();
    if (r.gap) {
        py::object isin = numpy.attr("isin");
        privileged = flags(isin(r.protected_values, r.privileged));
        unprivileged = flags(isin(r.protected_values, r.unprivileged));
        if (!privileged || !unprivileged) return py::none();
    }
    py::array_t<std::uint8_t> classes(rows);
    std::uint8_t *out = classes.mutable_data();
    using kernels::MetricSides;
    for (py::ssize_t i = 0; i < rows; ++i) {
        bool in_ratio = !with_denominator || denominator->data()[i];
        bool counted = in_ratio && numerator->data()[i] && (!with_denominator || correct->data()[i]);
        out[i] = static_cast<std::uint8_t>((counted ? MetricSides::kNumerator : 0) | (in_ratio ? MetricSides::kDenominator : 0) |
                                           (privileged && privileged->data()[i] ? MetricSides::kPrivileged : 0) |
                                           (unprivileged && unprivileged->data()[i] ? MetricSides::kUnprivileged : 0));
    }
    auto declared = std::make_unique<native::DeclaredModel>();
    declared->model = std::make_unique<MetricSides>(classes.data(), *counted == GroupCount::accuracy, r.gap);
    declared->keep = {classes};
    declared->rule = kernels::ScoreRule::metric();
    return py::make_tuple(py::str("model"), native::model_capsule(std::move(declared)));
}

py::object declared_rows_score(py::handle declared, const std::vector<std::int64_t> &rows, size_t total_rows) {
    const native::DeclaredModel *held = native::declared_model(declared[py::int_(1)]);
    if (!held) return {};
    // Rows the model has no place for fail in the metric's call.
    for (std::int64_t row : rows)
        if (row < 0 || static_cast<size_t>(row) >= total_rows) return {};
    const kernels::SideModel &model = *held->model;
    std::optional<double> value = sp::without_gil([&]() -> std::optional<double> {
        if (auto consistency = dynamic_cast<const kernels::ConsistencySides *>(&model))
            return consistency->rows_value(std::vector<std::uint32_t>(rows.begin(), rows.end()));
        if (model.scores_rows() || model.walks_sides()) return std::nullopt;
        return kernels::rows_score(model, rows.data(), rows.size());
    });
    return value ? sp::float64(*value) : py::object();
}

void publish(py::module_ m) {
    m.attr("RukoBaseDecisionTree") = cm::table_engine();
    m.attr("TreeNode") = sp::cached_attr("ruko.algorithms.abstract_decision_tree", "TreeNode");
    m.attr("accuracy") = sp::cached_attr("ruko.metrics", "accuracy");
    m.attr("metric_diff") = sp::cached_attr("ruko.metrics", "metric_diff");
    for (const char *memo : {"_predictions_memo", "_protected_memo", "_target_memo"}) m.attr(memo) = sp::ordered_dict();
    sp::ClassBuilder c(kModule, "RukoMetricDecisionTree");
    c.method("__init__",
             {{"x"}, {"y"}, {"metric", m.attr("accuracy")}, {"model", py::none()}, {"predictions", py::none()},
              {"protected", py::none()}, {"continuous", py::none()}, {"categorical", py::none()},
              {"maximize", py::bool_(true)}, {"threshold", py::float_(0.5)}, {"min_samples", py::int_(2)},
              {"max_depth", py::int_(-1)}, {"use_metric_diff", py::bool_(false)}, {"find_most_granular", py::bool_(false)},
              {"split_on_features", py::none()}, {"kwargs", sp::no_default(), Kind::var_keyword}},
             init);
    c.method("get_predictions", {{"anode"}}, [](const sp::Args &a) {
        return node_memo(a, "_predictions_memo", [&]() -> py::object {
            py::object predictions = a["self"].attr("predictions");
            if (predictions.is_none()) return py::none();
            return np("asarray")(predictions).attr("__getitem__")(a["anode"].attr("x_int_mask"));
        });
    }, "The predictions of the node's rows, in row order; None when the tree has none.");
    c.method("get_protected", {{"anode"}}, [](const sp::Args &a) {
        return node_memo(a, "_protected_memo", [&] {
            return np("asarray")(a["self"].attr("protected")).attr("__getitem__")(a["anode"].attr("x_int_mask"));
        });
    }, "The protected values of the node's rows, in row order.");
    c.method("get_target", {{"anode"}}, [](const sp::Args &a) {
        return node_memo(a, "_target_memo", [&] {
            py::object rows = a["self"].attr("get_y_masked")(a["anode"]);
            return rows.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
        });
    }, "The true labels of the node's rows, in row order.");
    c.method("calculate_score", {{"anode"}}, [](const sp::Args &a) {
        py::object native = native_score(a["self"], a["anode"], py::none());
        return native ? native : a["self"].attr("_score_masked_segment")(a["anode"]);
    }, "Returns a score for this node.");
    c.method("score_split", {{"anode"}, {"split_feature"}, {"split_function"}, {"split_value"}, {"split_symbol"}},
             score_split);
    c.method("_score_masked_segment", {{"anode"}, {"masked_segment", py::none()}},
             [](const sp::Args &a) { return score_masked_segment(a["self"], a["anode"], a["masked_segment"]); },
             "The metric (or its gap between the groups) over the node's rows, or over those the mask keeps.");
    c.method("get_title", {}, [](const sp::Args &a) {
        return cm::join({a["self"].attr("metric").attr("__name__"), py::str(" metric RCA Decision Tree")});
    });
    c.method("_native_split_score", {}, [](const sp::Args &a) { return native_split_score(a["self"]); });
    c.make_class(m, py::make_tuple(cm::table_engine()),
                 "Segments where a model metric, or its gap between the protected groups, lies beyond a threshold.");
}

}  // namespace ruko::algorithms::metric_decision_tree
