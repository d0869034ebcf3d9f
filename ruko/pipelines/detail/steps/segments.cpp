// The segmentation steps (segments from group definitions and from bias-issue trees), the
// per-segment model fit and the ranking of biased segments.
#include <cmath>

#include "ruko/datasets/pandas/detail/scan_values.h"
#include "ruko/decisiontree.h"
#include "ruko/measures.h"
#include "ruko/metrics.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/arrays.h"
#include "ruko/support/model_input.h"
#include "ruko/support/rule_values.h"
#include "ruko/support/values.h"
#include "ruko/utils.h"

namespace ruko::pipelines::steps::segments {
namespace sp = ruko::support;

namespace {

using sp::np;
using sp::pd;
using sp::text;
bool is_error(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------- shared by both segmentations

// The store records which segments each segmentation made: the pipeline that ran it and the
// step's place among that pipeline's steps. When that pipeline runs again, its step replaces the
// segments it made before, under the same labels and in the same places, instead of adding the
// same clusters or levels a second time; segments that others made stay as they are.
const char *const kSegmentMakers = "segment_makers";

// The segments one run makes, written to the store together once all are known.
struct NewSegments {
    py::list labels;
    py::dict masks, rules;
    long long next = 0;
    py::object maker;
    // The labels of the maker's earlier segments that the store still holds; the new segments
    // take them in order before new labels are drawn.
    std::vector<py::object> earlier;
    size_t reused = 0;

    NewSegments(py::object store, py::object maker_) : maker(std::move(maker_)) {
        if (holds(store, "all_segment_labels")) {
            py::object stored = store.attr("all_segment_labels");
            if (py::len(stored) > 0)
                next = sp::cast<long long>(sp::builtin("int")(stored[py::int_(-1)]), "all_segment_labels") + 1;
        }
        if (maker.is_none() || !holds(store, kSegmentMakers) || !holds(store, "segment_masks")) return;
        py::object stored_masks = store.attr("segment_masks");
        for (py::handle label : store.attr(kSegmentMakers).attr("get")(maker, py::tuple()))
            if (stored_masks.contains(label)) earlier.push_back(py::reinterpret_borrow<py::object>(label));
    }
    void add(py::object mask, py::object rule) {
        py::object label = reused < earlier.size() ? earlier[reused++] : py::object(py::int_(next++));
        labels.append(label);
        masks[label] = mask;
        rules[label] = rule;
    }
    // The maker's earlier labels that this run made no segment for: they leave the store.
    py::set dropped() const {
        py::set out;
        for (size_t i = reused; i < earlier.size(); ++i) out.add(earlier[i]);
        return out;
    }
};

// `labels` (the stored list, changed in place) without `dropped`, followed by the new labels
// that it does not hold yet.
void relist(py::object labels, const py::set &dropped, const py::list &added) {
    py::list kept;
    for (py::handle label : labels)
        if (!dropped.contains(label)) kept.append(label);
    py::set listed(kept);
    for (py::handle label : added)
        if (!listed.contains(label)) kept.append(label);
    labels[py::slice(py::none(), py::none(), py::none())] = kept;
}

// Merges the new masks and rules after the stored ones (an equal label takes the new entry in
// its old place) and appends the new labels to the stored list; the maker's earlier segments
// that this run did not make again are taken out. Every read that can fail runs before the
// first write, so a store with masks but no rules is left untouched.
void write_segments(py::object store, const NewSegments &s, const std::vector<std::pair<const char *, py::object>> &first) {
    py::set dropped = s.dropped();
    bool changed = py::len(s.masks) > 0 || py::len(dropped) > 0;
    bool merge = changed && holds(store, "segment_masks");
    py::dict masks = s.masks, rules = s.rules;
    if (merge) {
        py::object stored_rules = store.attr("segment_business_rules");
        masks = py::dict(sp::builtin("dict")(store.attr("segment_masks")));
        rules = py::dict(sp::builtin("dict")(stored_rules));
        for (py::handle label : dropped) {
            masks.attr("pop")(label, py::none());
            rules.attr("pop")(label, py::none());
        }
        masks.attr("update")(s.masks);
        rules.attr("update")(s.rules);
    }
    bool listed = py::len(s.labels) > 0 || py::len(dropped) > 0;
    py::object labels = s.labels;
    if (listed && holds(store, "all_segment_labels")) labels = store.attr("all_segment_labels");
    py::object makers = py::none();
    if (!s.maker.is_none() && (py::len(s.labels) > 0 || !s.earlier.empty())) {
        makers = holds(store, kSegmentMakers) ? sp::builtin("dict")(store.attr(kSegmentMakers)) : py::dict();
        makers[s.maker] = sp::builtin("tuple")(s.labels);
    }
    for (const auto &[key, value] : first) store.attr(key) = value;
    if (changed) {
        store.attr("segment_masks") = masks;
        store.attr("segment_business_rules") = rules;
    }
    if (listed) {
        if (!labels.is(s.labels)) {
            if (s.earlier.empty()) labels.attr("extend")(s.labels);
            else relist(labels, dropped, s.labels);
        }
        store.attr("all_segment_labels") = labels;
    }
    if (!makers.is_none()) store.attr(kSegmentMakers) = makers;
}

// ---------------------------------------------------------------- GetGroupLabelStep

py::object generate_cluster_labels(const sp::Args &a) {
    py::object count = py::dict(a["kwargs"]).attr("get")("nr_groups");
    if (count.is_none()) count = py::int_(10);
    py::object kmeans = sp::cached_attr("sklearn.cluster", "KMeans")(py::arg("n_clusters") = count,
                                                                      py::arg("random_state") = a["seed"]);
    return np("asarray")(kmeans.attr("fit")(a["data"]).attr("labels_"));
}

// A code as the encoder is asked for it: a whole float (the segmented rows are float once any
// feature is) as its integer, any other value as it is.
py::object encoder_code(py::handle value) {
    py::object code = py::reinterpret_borrow<py::object>(value);
    if (!PyFloat_Check(value.ptr()) && !py::isinstance(value, sp::cached_attr("numpy", "floating"))) return code;
    double number = sp::as_double(value);
    if (!std::isfinite(number) || number != std::floor(number)) return code;
    return sp::builtin("int")(code);
}

// The level a feature-level rule compares with: the encoder's value for the code, written so
// that the rule reads back on the decoded table, or without an encoder the code's own text.
py::str level_text(py::handle encoder, py::handle value) {
    if (encoder.is_none()) return py::str(value);
    py::list one;
    one.append(encoder_code(value));
    return sp::rule_value(encoder.attr("inverse_transform")(one)[py::int_(0)]);
}

void group_labels(py::object step, py::object, py::object pipeline) {
    py::object group_def = step.attr("group_def");
    bool unsupervised = contains(group_def, py::str("unsupervised"));
    bool feature_level = contains(group_def, py::str("feature_level"));
    if (unsupervised) pipeline.attr("add_tag")("IdentifyBiasSources - groups by unsupervised labels");
    if (feature_level) pipeline.attr("add_tag")("IdentifyBiasSources - groups by feature levels");
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    NewSegments segments(store, step_maker(step, pipeline));
    py::object encoders = store.attr("get")("encoder", py::none());
    if (!unsupervised && !feature_level) return;
    bool training = sp::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT);
    py::object data = np("asarray")(dataset.attr(training ? "features_training" : "features_validation"));
    size_t rows = py::len(data);
    std::vector<std::pair<const char *, py::object>> first;
    if (unsupervised) {
        py::object labels;
        std::string function;
        py::object given = step.attr("cluster_labels");
        if (given.is_none()) {
            py::object count = step.attr("nr_groups");
            py::object generate = sp::cached_attr("ruko.pipelines.steps", "generate_cluster_labels");
            py::object seed = pipeline.attr("random_seed");
            if (count.is_none()) {
                labels = generate(data, seed);
            } else {
                // Zero or fewer clusters can segment nothing.
                if (!truthy(count) || sp::compare(count, py::int_(0), Py_LT))
                    sp::raise_value_error("nr_groups must be a positive number of clusters, got " + text(py::repr(count)));
                labels = generate(data, seed, py::arg("nr_groups") = count);
            }
            function = "kmeans";
        } else {
            labels = np("asarray")(given);
            // Labels of another length would give masks that do not line up with the rows.
            if (labels.attr("ndim").cast<int>() != 1 || py::len(labels) != rows)
                sp::raise_value_error("cluster_labels must hold one label per segmented row: got " +
                                      std::to_string(labels.attr("ndim").cast<int>() == 1 ? py::len(labels) : size_t{0}) +
                                      " labels for " + std::to_string(rows) + " rows");
            function = "user_provided";
        }
        first.emplace_back("segmentation_function", py::str(function));
        for (py::handle value : np("unique")(labels))
            segments.add(sp::equals(labels, value), py::str(function + " segment " + text(value)));
    }
    if (feature_level) {
        py::list names = sp::builtin("list")(dataset.attr("feature_names"));
        py::slice every{py::none(), py::none(), py::none()};
        for (py::handle c : dataset.attr("categorical_features")) {
            py::object j = names.attr("index")(c);
            py::object column = data[py::make_tuple(every, j)];
            py::object encoder = !encoders.is_none() && contains(encoders, c) ? py::object(encoders[c]) : py::none();
            for (py::handle value : np("unique")(column)) {
                py::str rule = py::str("{} == {}").format(sp::quote_column(c), level_text(encoder, value));
                segments.add(sp::equals(column, value), rule);
            }
        }
    }
    write_segments(store, segments, first);
}

// ---------------------------------------------------------------- FitSegmentStep

py::object positions(py::handle sequence) { return np("asarray")(sequence, py::arg("dtype") = np("intp")); }

// The model's predictions for the working rows, asked once: a model that is not refitted per
// segment and predicts with the library's own `predict` answers each row on its own, so a
// segment's predictions are these at the segment's rows. Starting the default forest's workers
// once per segment would otherwise cost far more than the predictions. A subclass's `predict` is
// called per segment as written, and a split whose prediction raises or gives no array of one
// answer per row leaves every segment to ask the model itself (the errors then fall per segment).
class SplitPredictions {
  public:
    SplitPredictions(py::object model, py::object x, py::object columns, bool refitted)
        : model_(std::move(model)), x_(std::move(x)), columns_(std::move(columns)),
          usable_(!refitted && sp::predicts_with_own_estimator(model_)) {}

    // The predictions at `rows` (positions of the working rows), or None where the segment asks the model.
    py::object at(const std::function<py::object()> &rows) {
        if (!usable_) return py::none();
        if (!all_) all_ = predict_all();
        if (all_.is_none()) return py::none();
        return all_[rows()];
    }

  private:
    py::object predict_all() {
        py::object answer;
        try {
            answer = sp::predict(model_, x_, columns_);
        } catch (py::error_already_set &e) {
            if (!is_error(e)) throw;
            usable_ = false;
            return py::none();
        }
        bool one_per_row = py::isinstance<py::array>(answer) && answer.attr("ndim").cast<int>() >= 1 &&
                           py::len(answer) == py::len(x_);
        usable_ = one_per_row;
        return one_per_row ? answer : py::none();
    }

    py::object model_, x_, columns_;
    bool usable_;
    py::object all_;
};

// A metric's scores for every segment, counted over the segment's rows where the metric is a
// built-in counted natively for the segments' columns (see CountedMetric), else called.
class SegmentScorer {
  public:
    SegmentScorer(py::object bias_params, bool counting) : bias_params_(std::move(bias_params)), counting_(counting) {}

    // The scores of `metric` for one segment's columns, or nothing where the calls are to be made.
    std::optional<metrics::CountedMetric::Scores> counted(py::handle metric, py::handle pred, py::handle label,
                                                         py::handle protected_values, py::handle data) {
        if (!counting_) return std::nullopt;
        const std::optional<metrics::CountedMetric> *plan = nullptr;
        for (const auto &[known, counted] : plans_)
            if (known.is(metric)) plan = &counted;
        if (!plan) {
            plans_.emplace_back(py::reinterpret_borrow<py::object>(metric),
                                metrics::CountedMetric::of(metric, pred, label, protected_values, data, bias_params_));
            plan = &plans_.back().second;
        }
        if (!*plan) return std::nullopt;
        return (*plan)->score(pred, label, protected_values, data);
    }

  private:
    py::object bias_params_;
    bool counting_;
    std::vector<std::pair<py::object, std::optional<metrics::CountedMetric>>> plans_;
};

void fit_segments(py::object step, py::object log, py::object pipeline) {
    py::dict segment_data, fit_metrics, bias_metrics, bias_segment, bias_protected;
    py::list failed;
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object model = step.attr("model");
    py::object asarray = np("asarray");
    if (py::getattr(model, "model_fitted", py::none()).is_none())
        model.attr("fit")(asarray(dataset.attr("features_training")), asarray(dataset.attr("target_training")));
    bool training = sp::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT);
    py::object features = dataset.attr(training ? "features_training" : "features_validation");
    py::object x = asarray(features), columns = features.attr("columns");
    py::object y = asarray(dataset.attr(training ? "target_training" : "target_validation"));
    py::object p = asarray(dataset.attr(training ? "protected_training" : "protected_validation"));
    size_t rows = py::len(x);
    // A dataset whose columns differ in length leaves every mask to the columns as given.
    bool columns_of_rows = py::len(y) == rows && py::len(p) == rows;
    py::object masks = store.attr("segment_masks");
    py::object split = sp::cached_attr("ruko.utils", "split_dataset");
    bool own_split = ruko::utils::is_own_split_dataset(split);
    py::object metric_protected = sp::cached_attr("ruko.metrics", "metric_protected");
    py::object metric_diff = sp::cached_attr("ruko.metrics", "metric_diff");
    py::object bias_metric = step.attr("bias_metric");
    py::list ratios;
    for (double r : {0.7, 0.3, 0.0}) ratios.append(r);
    py::int_ seed(4);
    SplitPredictions split_predictions(model, x, columns, truthy(step.attr("train_model_segment")));
    py::object nonzero = np("flatnonzero");
    std::optional<SegmentScorer> scorer;
    for (py::handle label : sp::builtin("list")(masks)) {
        py::object mask = asarray(masks[label], py::arg("dtype") = np("bool_"));
        // The segment's rows of the working rows: gathered at their positions where the mask
        // allows (the same rows in the same order as masking), else masked as given.
        py::object at = columns_of_rows ? mask_positions(mask, rows) : py::object(py::none());
        py::object xs = py::none(), ys = py::none(), ps = py::none();
        if (at.is_none()) xs = x[mask], ys = y[mask], ps = p[mask];
        py::object parts;
        try {
            if (own_split && !at.is_none()) parts = ruko::utils::split_dataset_tuples(static_cast<py::ssize_t>(py::len(at)), ratios, seed);
            else parts = split(at.is_none() ? xs : py::object(x[at]), ratios, seed);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            failed.append(label);
            continue;
        }
        py::object train = parts[py::int_(0)], valid = parts[py::int_(1)];
        py::object ti = positions(train), vi = positions(valid);
        // A split part's values of a column: its positions within the segment as rows of the column.
        auto of_split = [&](const py::object &column, const py::object &segment_part, const py::object &within,
                            const py::object &split_rows) { return at.is_none() ? segment_part[within] : column[split_rows]; };
        py::object valid_rows = at.is_none() ? py::object(py::none()) : py::object(at[vi]);
        py::object x_valid = of_split(x, xs, vi, valid_rows), y_valid = of_split(y, ys, vi, valid_rows),
                   p_valid = of_split(p, ps, vi, valid_rows);
        if (truthy(step.attr("train_model_segment"))) {
            try {
                py::object train_rows = at.is_none() ? py::object(py::none()) : py::object(at[ti]);
                model.attr("fit")(of_split(x, xs, ti, train_rows), of_split(y, ys, ti, train_rows));
            } catch (py::error_already_set &e) {
                if (!is_error(e)) throw;
                failed.append(label);
            }
        }
        try {
            py::object predictions =
                split_predictions.at([&]() -> py::object { return at.is_none() ? nonzero(mask)[vi] : valid_rows; });
            // Counted scores need predictions that no call per segment made: nothing else runs
            // between two segments' scores then.
            bool predicted_once = !predictions.is_none();
            if (!predicted_once) predictions = sp::predict(model, x_valid, columns);
            if (!scorer) scorer.emplace(store.attr("bias_params"), predicted_once);
            segment_data[label] = py::make_tuple(train, valid, predictions);
            auto keywords = [&] { return metric_keywords(predictions, y_valid, p_valid, x_valid, store.attr("bias_params")); };
            auto own = [](py::object result, py::handle metric) { return result[metric.attr("__name__")]; };
            auto counted = [&](py::handle metric) {
                return predicted_once ? scorer->counted(metric, predictions, y_valid, p_valid, x_valid) : std::nullopt;
            };
            py::dict per_metric;
            fit_metrics[label] = per_metric;
            for (py::handle metric : step.attr("fit_metrics")) {
                if (auto scores = counted(metric)) {
                    per_metric[metric.attr("__name__")] = py::make_tuple(scores->value, scores->groups);
                    continue;
                }
                py::object value = own(metric(**keywords()), metric);
                py::dict kw = keywords();
                kw["metric"] = metric;
                py::object groups = own(metric_protected(**kw), metric);
                per_metric[metric.attr("__name__")] = py::make_tuple(value, groups);
            }
            if (auto scores = counted(bias_metric)) {
                bias_segment[label] = scores->value;
                bias_metrics[label] = scores->difference;
                bias_protected[label] = scores->groups;
                continue;
            }
            bias_segment[label] = own(bias_metric(**keywords()), bias_metric);
            py::dict kw = keywords();
            kw["metric"] = bias_metric;
            bias_metrics[label] = own(metric_diff(**kw), bias_metric);
            bias_protected[label] = own(metric_protected(**kw), bias_metric);
        } catch (py::error_already_set &e) {
            if (!is_error(e)) throw;
            log.attr("error")("Failed to calculate failed_fit_segment_labels", py::arg("exc_info") = e.value());
            failed.append(label);
        }
    }
    const std::pair<const char *, py::object> results[] = {
        {"segment_data", segment_data},           {"segment_fit_metrics", fit_metrics},
        {"segment_bias_metrics", bias_metrics},   {"failed_fit_segment_labels", failed},
        {"segment_bias_metrics_segment", bias_segment}, {"segment_bias_metrics_protected", bias_protected}};
    for (const auto &[key, value] : results)
        if (py::len(value) > 0) store.attr(key) = value;
}

// ---------------------------------------------------------------- RankBiasedSegmentsStep

void rank_segments(py::object step, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    add_thresholds(store, "RankBiasedSegmentsStep", {{"cutoff", step.attr("cutoff")}});
    py::object metrics;
    try {
        metrics = store.attr("segment_bias_metrics");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log.attr("error")(
            "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep",
            py::arg("exc_info") = e.value());
        return;
    }
    store.attr("biased_segment_labels") = sp::cached_attr("ruko.utils", "flag_biased_groups")(metrics, step.attr("cutoff"));
}

// ---------------------------------------------------------------- GetTreeSegmentLabelStep


void tree_segments(py::object step, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object params = store.attr("bias_params");
    py::object protected_name = params.attr("protected");
    py::object protected_values = np("asarray")(dataset.attr("protected_training"));
    // One table for every tree; a shallow copy, so setting the protected column leaves the dataset alone.
    py::object table = dataset.attr("features_training").attr("copy")(py::arg("deep") = false);
    table.attr("__setitem__")(protected_name, protected_values);
    pipeline.attr("add_tag")("IdentifyBiasSources - group by tree segmentation");
    py::object continuous = dataset.attr("continuous_features"), categorical = dataset.attr("categorical_features");
    py::dict found;
    py::dict proxy_measures, correlation_measures;
    py::object encoders = store.attr("encoder");
    auto options = [&](const char *threshold) {
        py::dict o;
        o["categorical"] = categorical;
        o["continuous"] = continuous;
        o["threshold"] = step.attr(threshold);
        o["protected"] = protected_name;
        o["encoders"] = encoders;
        return o;
    };
    // `o` with the options named first in `fields` taken from the attributes named second of `from`.
    auto with_fields = [](py::dict o, py::handle from, std::initializer_list<std::pair<const char *, const char *>> fields) {
        for (const auto &[option, attribute] : fields) o[option] = from.attr(attribute);
        return o;
    };
    auto with_measures = [&](py::dict o) {
        return with_fields(o, step, {{"cont_cont_measure", "continuous_continuous_measure"},
                                     {"binary_cont_measure", "binary_continuous_measure"},
                                     {"cat_cat_measure", "categorical_categorical_measure"},
                                     {"cat_cont_measure", "categorical_continuous_measure"}});
    };
    auto with_groups = [&](py::dict o) {
        return with_fields(o, params, {{"privileged", "privileged"}, {"unprivileged", "unprivileged"},
                                       {"positive_class", "positive_outcome_label"},
                                       {"negative_class", "negative_outcome_label"}});
    };
    py::dict proxy_options = with_measures(options("proxy_threshold"));
    py::dict correlation_options = with_groups(with_measures(options("correlation_threshold")));
    py::object target = np("asarray")(dataset.attr("target_training"));
    py::object info = log.attr("info");
    // A proxy tree scores the association with the protected attribute: with a single protected
    // value there is nothing to draw, so no proxy tree is grown.
    bool proxies = sp::cast<long long>(pd("Series")(protected_values).attr("nunique")(), "protected values") >= 2;
    if (!proxies) info("Fewer than two protected values among the training rows: no proxy trees are grown");
    // Every tree reads the same table: its columns are prepared once for all of them.
    decisiontree::TableColumns columns(table);
    // The trees write the values of booleans the scan reads as float 0/1 as the table holds them.
    py::object booleans = ruko::datasets::pandas::scan_values::boolean_features(dataset);
    auto grow = [&](const char *kind, py::dict arguments) {
        if (!booleans.is_none()) arguments["boolean_features"] = booleans;
        return decisiontree::make_tree(kind, columns, arguments);
    };
    auto insert = [&](py::object grown) {
        for (auto item : py::dict(grown.attr("get_segments")())) found[item.first] = item.second;
    };
    for (py::handle column : table.attr("columns")) {
        if (column.equal(protected_name)) continue;
        py::object name = py::reinterpret_borrow<py::object>(column);
        proxy_options["score_feature"] = name;
        correlation_options["score_feature"] = name;
        py::object proxy = py::none();
        if (proxies) {
            info("Checking proxy for feature " + text(name));
            proxy = grow("ProxyIssueDecisionTree", py::dict(py::arg("x") = table, py::arg("y") = protected_values,
                                                             py::arg("max_depth") = step.attr("max_tree_depth"),
                                                             py::arg("min_samples") = step.attr("group_threshold"),
                                                             **proxy_options));
            info("Calculated proxy using " + text(proxy.attr("score_measure").attr("__name__")));
            proxy_measures[name] = proxy.attr("score_measure");
        }
        info("Checking correlation for feature " + text(name));
        py::object correlation = grow("CorrelationIssueDecisionTree",
                                      py::dict(py::arg("x") = table, py::arg("y") = target,
                                               py::arg("max_depth") = step.attr("max_tree_depth"),
                                               py::arg("min_samples") = step.attr("group_threshold"), **correlation_options));
        info("Calculated correlation using " + text(correlation.attr("score_measure").attr("__name__")));
        correlation_measures[name] = correlation.attr("score_measure");
        if (!proxy.is_none()) insert(proxy);
        insert(correlation);
        columns.forget(name);  // no other tree scores this feature
    }
    info("Checking Skew");
    insert(grow("SkewIssueDecisionTree", py::dict(py::arg("x") = table, py::arg("y") = target,
                                                  py::arg("min_samples") = step.attr("group_threshold"),
                                                  **with_groups(options("skew_threshold")))));
    py::dict measure_dict;
    measure_dict["proxy"] = proxy_measures;
    measure_dict["correlation"] = correlation_measures;
    if (py::len(found) == 0) found["All"] = np("ones")(py::len(target), py::arg("dtype") = np("bool_"));
    NewSegments segments(store, step_maker(step, pipeline));
    for (auto item : found) segments.add(py::reinterpret_borrow<py::object>(item.second), py::reinterpret_borrow<py::object>(item.first));
    write_segments(store, segments, {{"segmentation_function", py::str("tree_segmentation")}, {"measure_dict", measure_dict}});
}

const char *kGroupLabelDoc = "Step for generating cluster labels";

}  // namespace

void publish_head(py::module_ m) {
    py::object none = py::none();
    make_step(m, {.name = "GetGroupLabelStep",
                  .doc = kGroupLabelDoc,
                  .params = {{"nr_groups", none}, {"cluster_labels", none}, {"group_def", none}},
                  .execute = group_labels});
    sp::def(m,
            sp::with_signature(
                {"generate_cluster_labels", "", "",
                 "One k-means cluster label per row of `data` (scikit-learn's KMeans seeded with `seed`); the keyword\n"
                 "`nr_groups` sets the number of clusters (10 when absent or None)."},
                {{"data"}, {"seed", py::int_(2)}, {"kwargs", sp::no_default(), sp::Kind::var_keyword}},
                sp::deferred_attr("numpy", "ndarray")),
            generate_cluster_labels);
    auto accuracy = [] {
        py::list l;
        l.append(sp::cached_attr("ruko.metrics", "accuracy"));
        return py::object(l);
    };
    make_step(m, {.name = "FitSegmentStep",
                  .doc = " Fit a model to every segment in the training dataset\n"
                         "    :param model: the model wrapper fitted and used to predict every segment\n"
                         "    :param fit_metrics: metrics judging how well the model fits each segment (default: accuracy)\n"
                         "    :param bias_metric: the metric encoding the fairness definition; its difference between the\n"
                         "        privileged and unprivileged rows ranks the segments by bias (default: true_pos_rate)\n"
                         "    :param train_model_segment: train the model on each segment instead of once on all rows",
                  .params = {{"model", sp::no_default(), {}, {}, sp::cached_attr("ruko.model", "Model")},
                             {"fit_metrics", none, {}, accuracy, sp::typing("List")[sp::typing("Callable")]},
                             {"bias_metric", sp::cached_attr("ruko.metrics", "true_pos_rate")},
                             {"train_model_segment", py::bool_(false)}},
                  .execute = fit_segments});
    make_step(m, {.name = "RankBiasedSegmentsStep",
                  .params = {{"cutoff", py::float_(0.4)}},
                  .execute_kwargs = true,
                  .execute = rank_segments,
                  .execute_returns = none});
}

void publish_tail(py::module_ m) {
    using ruko::measures::measure;
    make_step(m, {.name = "GetTreeSegmentLabelStep",
                  .doc = kGroupLabelDoc,
                  .params = {{"proxy_threshold", py::float_(0.5)},
                             {"skew_threshold", py::float_(0.2)},
                             {"correlation_threshold", py::float_(0.2)},
                             {"group_threshold", py::int_(1000)},
                             {"max_tree_depth", py::int_(5)},
                             {"continuous_continuous_measure", measure("pearsons")},
                             {"categorical_categorical_measure", measure("cramersv")},
                             {"binary_continuous_measure", measure("pointbiserial")},
                             {"categorical_continuous_measure", measure("rankbiserial")}},
                  .execute = tree_segments});
}

}  // namespace ruko::pipelines::steps::segments
