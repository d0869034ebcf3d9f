// The bias statistics steps: protected-group statistics per segment (sample counts, proxy and
// correlation-gap tests, limited features, the issue list and summary), the feature profiler and
// the nearest-neighbour table.
#include <cmath>

#include "kernels/group_counts.h"
#include "kernels/segment_measures.h"
#include "ruko/measures.h"
#include "ruko/pipeline_output.h"
#include "ruko/pipelines/pipeline_steps/leakage_steps.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/arrays.h"

namespace ruko::pipelines::steps::stats {
namespace sp = ruko::support;
namespace kn = ruko::kernels;
namespace leakage = ruko::pipelines::pipeline_steps::leakage_steps;

namespace {

using sp::np;
using sp::pd;
using pipeline_output::output;
py::object as_bool(py::handle v) { return np("asarray")(v, py::arg("dtype") = np("bool_")); }
py::list strings(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *n : names) out.append(n);
    return out;
}
// Sets a column through a bound __setitem__: pandas reads the frame's reference count to spot
// chained assignment, and a bare item assignment from C++ holds fewer references than Python code.
void set_column(py::object table, const char *name, py::object value) { table.attr("__setitem__")(name, value); }
py::object frame(py::list rows, py::list columns) { return pd("DataFrame")(rows, py::arg("columns") = columns); }

// Appends (step, name, value of the step's field) triples to the store's shared "thresholds".
void register_thresholds(py::object store, py::object step, const char *step_name, std::initializer_list<const char *> fields) {
    std::vector<std::pair<const char *, py::object>> entries;
    for (const char *f : fields) entries.emplace_back(f, step.attr(f));
    add_thresholds(store, step_name, entries);
}

// The rows the segment masks cover: training rows, else validation rows.
struct WorkingRows {
    py::object features;  // data frame
    std::vector<py::object> columns;  // one array per feature
    py::object target, protected_values;
};
WorkingRows working_rows(py::object dataset, bool with_groups) {
    bool training = compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT);
    WorkingRows w;
    w.features = dataset.attr(training ? "features_training" : "features_validation");
    py::slice every{py::none(), py::none(), py::none()};
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(w.features.attr("columns"))); ++i)
        w.columns.push_back(w.features.attr("iloc")[py::make_tuple(every, i)].attr("to_numpy")());
    if (with_groups) {
        w.target = np("asarray")(dataset.attr(training ? "target_training" : "target_validation"));
        w.protected_values = np("asarray")(dataset.attr(training ? "protected_training" : "protected_validation"));
    }
    return w;
}

py::object build_issue(py::object ib, const char *name, py::object interval, py::handle segment) {
    ib.attr("reset")();
    ib.attr("add_issue_name")(name);
    ib.attr("add_threshold")(interval);
    ib.attr("add_segment")(segment);
    return ib;
}

// Groups `value` into lists per `keys` (pandas grouping: sorted keys, missing keys dropped), rows
// in table order; an empty table gives the empty result with the same columns.
py::object group_lists(py::object table, py::list keys, const char *value, const char *name) {
    py::list all;
    for (py::handle k : keys) all.append(k);
    all.append(name);
    if (py::len(table) == 0) return pd("DataFrame")(py::arg("columns") = all);
    py::object grouped = table.attr("groupby")(keys)[value].attr("apply")(sp::builtin("list"));
    return grouped.attr("reset_index")(py::arg("name") = name);
}

// ---------------------------------------------------------------- ProtectedStatsStep

// The value a built-in correlation measure returns for one group of `rows` rows, given its
// kernel's result: a numpy float, or numpy's nan (a Python float) where the measure is
// undefined (fewer than two rows, a single category, Cramer's V without a table); nothing when
// the kernel did not take the values (`single_category` tells a rank-biserial NaN's cause).
py::object builtin_value(leakage::Measure kind, const std::optional<double> &result, size_t rows,
                         const std::function<bool()> &single_category) {
    if (rows < 2) return np("nan");
    if (!result) return py::object();
    if (std::isnan(*result) && (kind == leakage::Measure::cramers_v || (kind == leakage::Measure::rank_biserial && single_category())))
        return np("nan");
    return sp::float64(*result);
}

// Row positions whose flags are set in both lists.
std::vector<std::uint32_t> rows_in_both(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) {
    std::vector<std::uint8_t> both(a.size());
    for (size_t i = 0; i < a.size(); ++i) both[i] = a[i] & b[i];
    return kn::selected_rows(both.data(), both.size());
}

// Whether the rows hold fewer than two categories of `codes`.
bool single_category(const sp::Codes &codes, const std::vector<std::uint32_t> &rows) {
    const std::int64_t *c = codes.codes.data();
    for (std::uint32_t r : rows)
        if (c[r] != c[rows.front()]) return false;
    return true;
}

const char *kNoIssue = "no_issue";

void protected_stats(py::object step, py::object, py::object pipeline) {
    py::object store = pipeline.attr("store");
    register_thresholds(store, step, "ProtectedStatsStep",
                        {"group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
                         "unpriv_skew_threshold", "correlation_threshold", "limited_features_threshold", "proxy_threshold"});
    py::object zero = py::float_(0.0);
    py::object group_threshold = step.attr("group_threshold");
    py::dict intervals;
    intervals["missing_sample"] = py::make_tuple(zero, zero);
    intervals["low_unpriv_sample"] = py::make_tuple(zero, step.attr("low_unpriv_sample_threshold"));
    intervals["low_priv_sample"] = py::make_tuple(zero, step.attr("low_priv_sample_threshold"));
    intervals["skewed_priv_sample"] = py::make_tuple(zero, step.attr("priv_skew_threshold"));
    intervals["skewed_unpriv_sample"] = py::make_tuple(zero, step.attr("unpriv_skew_threshold"));
    intervals["proxy_issue"] = py::make_tuple(zero, step.attr("proxy_threshold"));
    intervals["correlation_issue"] = py::make_tuple(zero, step.attr("correlation_threshold"));
    intervals["low_volume_group"] = py::make_tuple(group_threshold, py::float_(std::numeric_limits<double>::infinity()));
    intervals["limited_features_issue"] = py::make_tuple(zero, step.attr("limited_features_threshold"));
    py::dict aggregates;
    for (auto item : intervals) {
        std::string name = py::str(item.first);
        if (name == "proxy_issue" || name == "correlation_issue") continue;
        aggregates[item.first] = output("IssueAggregate")(py::arg("name") = item.first);
    }
    for (auto item : aggregates) {
        pipeline.attr("add_aggregate_issue")(item.second);
        item.second.attr("threshold") = intervals[item.first];
    }
    auto aggregate = [&](const char *name) { return py::object(aggregates[name]); };
    py::object sb = output("SegmentBuilder")(), ib = output("IssueBuilder")();
    py::object dataset = store.attr("dataset");
    WorkingRows rows = working_rows(dataset, true);
    size_t n = static_cast<size_t>(py::len(rows.target));
    py::object masks = store.attr("segment_masks"), rules = store.attr("segment_business_rules");
    py::object params = store.attr("bias_params");
    py::list labels = sp::builtin("list")(masks);

    auto report = [&](py::object issue, const char *name) {
        aggregate(name).attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
    };
    // First pass: segments and the low-volume test.
    std::vector<std::vector<std::uint8_t>> segment_flags;
    for (py::handle label : labels) {
        py::object mask = masks[label];
        sb.attr("reset")();
        sb.attr("add_name")(label);
        sb.attr("add_business_rule")(rules[label]);
        sb.attr("add_mask")(mask);
        pipeline.attr("add_segment")(sb.attr("build")());
        segment_flags.push_back(mask_flags(mask, n));
        std::int64_t volume = 0;
        for (std::uint8_t f : segment_flags.back()) volume += f;
        if (compare(py::int_(volume), group_threshold, Py_LT))
            report(build_issue(ib, "low_volume_group", intervals["low_volume_group"], label).attr("build")(), "low_volume_group");
        else
            aggregate("low_volume_group").attr("add_issue_tested")();
    }
    // Second pass: the four group counts and the missing, size and skew tests.
    std::vector<std::uint8_t> positive = mask_flags(sp::equals(rows.target, params.attr("positive_outcome_label")), n);
    std::vector<std::uint8_t> negative = mask_flags(sp::equals(rows.target, params.attr("negative_outcome_label")), n);
    std::vector<std::uint8_t> priv = mask_flags(np("isin")(rows.protected_values, params.attr("privileged")), n);
    std::vector<std::uint8_t> unpriv = mask_flags(np("isin")(rows.protected_values, params.attr("unprivileged")), n);
    py::list sampling_rows;
    std::vector<std::int64_t> volumes;
    for (size_t s = 0; s < segment_flags.size(); ++s) {
        py::object label = labels[s];
        kn::GroupCounts c = sp::without_gil([&] {
            return kn::group_counts(segment_flags[s].data(), positive.data(), negative.data(), priv.data(), unpriv.data(), n);
        });
        volumes.push_back(c.volume);
        bool missing = c.priv_pos == 0 || c.priv_neg == 0 || c.unpriv_pos == 0 || c.unpriv_neg == 0;
        std::string issue1 = kNoIssue, issue2 = "missing_sample", issue3 = "missing_sample";
        if (missing) {
            issue1 = "missing_sample";
            report(build_issue(ib, "missing_sample", intervals["missing_sample"], label).attr("build")(), "missing_sample");
        } else {
            aggregate("missing_sample").attr("add_issue_tested")();
            auto vp = static_cast<double>(c.priv_pos + c.priv_neg), vu = static_cast<double>(c.unpriv_pos + c.unpriv_neg);
            if (compare(py::float_(vp / (vu + vp)), step.attr("low_unpriv_sample_threshold"), Py_GT)) {
                py::object issue = build_issue(ib, "low_unpriv_sample", intervals["low_unpriv_sample"], label).attr("build")();
                aggregate("low_unpriv_sample").attr("add_issue_found")(issue);
                aggregate("low_priv_sample").attr("add_issue_tested")();
                pipeline.attr("add_issue")(issue);
                issue2 = "low_unpriv_sample";
            } else if (compare(py::float_(vu / (vu + vp)), step.attr("low_priv_sample_threshold"), Py_GT)) {
                py::object issue = build_issue(ib, "low_priv_sample", intervals["low_priv_sample"], label).attr("build")();
                aggregate("low_priv_sample").attr("add_issue_found")(issue);
                aggregate("low_unpriv_sample").attr("add_issue_tested")();
                pipeline.attr("add_issue")(issue);
                issue2 = "low_priv_sample";
            } else {
                aggregate("low_priv_sample").attr("add_issue_tested")();
                aggregate("low_unpriv_sample").attr("add_issue_tested")();
                issue2 = kNoIssue;
            }
            double rate_priv = static_cast<double>(c.priv_pos) / vp, rate_unpriv = static_cast<double>(c.unpriv_pos) / vu;
            if (compare(py::float_(rate_unpriv - rate_priv), step.attr("priv_skew_threshold"), Py_GT)) {
                report(build_issue(ib, "skewed_priv_sample", intervals["skewed_priv_sample"], label).attr("build")(),
                       "skewed_priv_sample");
                issue3 = "skewed_priv_sample";
            } else if (compare(py::float_(rate_priv - rate_unpriv), step.attr("unpriv_skew_threshold"), Py_GT)) {
                report(build_issue(ib, "skewed_unpriv_sample", intervals["skewed_unpriv_sample"], label).attr("build")(),
                       "skewed_unpriv_sample");
                issue3 = "skewed_unpriv_sample";
            } else {
                aggregate("skewed_priv_sample").attr("add_issue_tested")();
                aggregate("skewed_unpriv_sample").attr("add_issue_tested")();
                issue3 = kNoIssue;
            }
        }
        sampling_rows.append(py::make_tuple(label, c.priv_pos, c.priv_neg, c.unpriv_pos, c.unpriv_neg, issue1, issue2,
                                            issue3, c.volume));
    }
    py::object sampling = frame(sampling_rows, strings({"segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos",
                                                        "vol_unpriv_neg", "sample_issue1", "sample_issue2",
                                                        "sample_issue3", "group_volume"}));
    auto clean = [&](py::object table) {
        return table[sp::checked(PyObject_RichCompare(table["group_volume"].ptr(), group_threshold.ptr(), Py_GE))];
    };
    auto split_json = [](py::object table) { return table.attr("to_json")(py::arg("orient") = "split"); };
    py::object sampling_clean = clean(sampling);
    py::object sampling_json = split_json(sampling_clean);

    // Proxy and correlation passes.
    py::object feature_names = dataset.attr("feature_names");
    py::object categorical = dataset.attr("categorical_features"), continuous = dataset.attr("continuous_features");
    py::object measure_dict = store.attr("get")("measure_dict", py::none());
    auto listed = [](py::object list, py::handle name) { return !list.is_none() && contains(list, name); };
    auto from_dict = [&](const char *kind, py::handle feature) -> py::object {
        if (measure_dict.is_none()) return py::none();
        py::object table = measure_dict.attr("get")(kind);
        if (table.is_none() || !contains(table, feature)) return py::none();
        return table[feature];
    };
    // Distinct values are counted once: the dataset does not change while the step runs.
    long protected_distinct = static_cast<long>(py::len(pd("unique")(np("asarray")(dataset.attr("protected_training")))));
    bool target_categorical = truthy(dataset.attr("target_categorical"));
    long target_distinct = -1;
    auto proxy_measure = [&](py::handle feature) -> py::object {
        py::object m = from_dict("proxy", feature);
        if (!m.is_none()) return m;
        if (listed(continuous, feature))
            return step.attr(protected_distinct < 3 ? "binary_continuous_measure" : "categorical_continuous_measure");
        return step.attr("categorical_categorical_measure");
    };
    auto correlation_measure = [&](py::handle feature) -> py::object {
        py::object m = from_dict("correlation", feature);
        if (!m.is_none()) return m;
        if (listed(continuous, feature) && !target_categorical) return step.attr("continuous_continuous_measure");
        if (listed(categorical, feature) && target_categorical) return step.attr("categorical_categorical_measure");
        if (target_categorical) {
            if (target_distinct < 0)
                target_distinct = static_cast<long>(py::len(pd("unique")(np("asarray")(dataset.attr("target")))));
            if (target_distinct == 2) return step.attr("binary_continuous_measure");
        }
        return step.attr("categorical_continuous_measure");
    };
    py::dict proxy_aggregates, corr_aggregates;
    auto measure_aggregate = [&](py::dict &table, const char *name, py::object measure) {
        py::object key = measure.attr("__name__");
        if (!table.contains(key)) {
            table[key] = output("IssueAggregate")(py::arg("name") = name, py::arg("measure") = measure);
            pipeline.attr("add_aggregate_issue")(table[key]);
        }
        return py::object(table[key]);
    };
    py::list names = sp::builtin("list")(feature_names);
    py::object proxy_threshold = step.attr("proxy_threshold"), correlation_threshold = step.attr("correlation_threshold");
    py::list proxy_rows, corr_rows;
    py::object priv_all = as_bool(np("isin")(rows.protected_values, params.attr("privileged")));
    py::object unpriv_all = as_bool(np("isin")(rows.protected_values, params.attr("unprivileged")));
    // The built-in measures of every segment and feature, computed natively column by column:
    // proxies over each segment's rows, correlations over its privileged and its unprivileged rows.
    std::vector<leakage::NativeColumn> native_columns;
    for (const py::object &c : rows.columns) native_columns.emplace_back(c);
    leakage::NativeColumn protected_column(rows.protected_values), target_column(rows.target);
    std::vector<std::vector<std::uint32_t>> segment_rows, group_rows;  // group_rows: privileged, unprivileged per segment
    for (const auto &flags : segment_flags) {
        segment_rows.push_back(sp::without_gil([&] { return kn::selected_rows(flags.data(), flags.size()); }));
        group_rows.push_back(sp::without_gil([&] { return rows_in_both(flags, priv); }));
        group_rows.push_back(sp::without_gil([&] { return rows_in_both(flags, unpriv); }));
    }
    struct Asked {
        std::vector<leakage::MeasureRequest> requests;
        std::vector<std::optional<leakage::Measure>> kinds;  // per feature
        std::vector<size_t> request_of;                       // per feature
        std::vector<std::vector<std::optional<double>>> values;
    };
    auto ask = [&](auto measure_of, leakage::NativeColumn &second, const std::vector<std::vector<std::uint32_t>> &groups) {
        Asked a;
        for (size_t i = 0; i < names.size() && i < native_columns.size(); ++i) {
            py::object measure = measure_of(names[i]);
            // numpy's corrcoef returns no measure record: it is called, and fails, as written.
            a.kinds.push_back(measure.is(np("corrcoef")) ? std::nullopt : leakage::known_measure(measure));
            a.request_of.push_back(a.requests.size());
            if (a.kinds.back()) a.requests.push_back({*a.kinds.back(), &native_columns[i], &second, listed(categorical, names[i])});
        }
        std::vector<const std::vector<std::uint32_t> *> lists;
        for (const auto &g : groups) lists.push_back(&g);
        if (!segment_rows.empty()) a.values = leakage::measure_groups(a.requests, lists, n);
        return a;
    };
    // The value of feature i's measure over group g, as the built-in measure would return it;
    // nothing where the measure is to be called.
    auto known_value = [&](Asked &a, size_t i, size_t g, const std::vector<std::uint32_t> &group) -> py::object {
        if (i >= a.kinds.size() || !a.kinds[i] || a.values.empty()) return py::object();
        const std::vector<std::optional<double>> &values = a.values[a.request_of[i]];
        if (values.empty()) return py::object();
        const leakage::MeasureRequest &q = a.requests[a.request_of[i]];
        return builtin_value(*a.kinds[i], values[g], group.size(), [&] {
            leakage::NativeColumn &categories = q.column_first ? *q.column : *q.second;
            return single_category(*categories.codes(), group);
        });
    };
    Asked proxies = ask(proxy_measure, protected_column, segment_rows);
    Asked correlations = ask(correlation_measure, target_column, group_rows);

    for (size_t s = 0; s < segment_flags.size(); ++s) {
        py::object label = labels[s];
        py::object mask, p;
        for (size_t i = 0; i < names.size(); ++i) {
            py::object feature = names[i];
            py::object measure = proxy_measure(feature);
            py::object agg = measure_aggregate(proxy_aggregates, "proxy_issue", measure);
            bool cat = listed(categorical, feature);
            py::object value = known_value(proxies, i, s, segment_rows[s]);
            if (!value) {
                if (!mask) {
                    mask = as_bool(masks[label]);
                    p = rows.protected_values[mask];
                }
                py::object x = rows.columns[i][mask];
                value = (cat ? measure(x, p) : measure(p, x)).attr("value");
            }
            std::string mark = kNoIssue;
            if (compare(sp::checked(PyNumber_Absolute(value.ptr())), proxy_threshold, Py_GT)) {
                py::object b = build_issue(ib, "proxy_issue", intervals["proxy_issue"], label);
                b.attr("add_feature_name")(feature);
                b.attr("add_measure")(measure, value);
                py::object issue = b.attr("build")();
                agg.attr("add_issue_found")(issue);
                pipeline.attr("add_issue")(issue);
                mark = "proxy_issue";
            } else {
                agg.attr("add_issue_tested")();
            }
            proxy_rows.append(py::make_tuple(label, feature, value, mark, volumes[s]));
        }
    }
    for (size_t s = 0; s < segment_flags.size(); ++s) {
        py::object label = labels[s];
        py::object pm, um, yp, yu;
        for (size_t i = 0; i < names.size(); ++i) {
            py::object feature = names[i];
            py::object measure = correlation_measure(feature);
            py::object agg = measure_aggregate(corr_aggregates, "correlation_issue", measure);
            bool cat = listed(categorical, feature);
            py::object cp = known_value(correlations, i, 2 * s, group_rows[2 * s]);
            py::object cu = known_value(correlations, i, 2 * s + 1, group_rows[2 * s + 1]);
            if (!cp || !cu) {
                if (!pm) {
                    py::object mask = as_bool(masks[label]);
                    pm = np("logical_and")(priv_all, mask);
                    um = np("logical_and")(unpriv_all, mask);
                    yp = rows.target[pm];
                    yu = rows.target[um];
                }
                py::object xp = rows.columns[i][pm], xu = rows.columns[i][um];
                if (!cp) cp = (cat ? measure(xp, yp) : measure(yp, xp)).attr("value");
                if (!cu) cu = (cat ? measure(xu, yu) : measure(yu, xu)).attr("value");
            }
            py::object diff = sp::checked(PyNumber_Absolute(sp::checked(PyNumber_Subtract(cu.ptr(), cp.ptr())).ptr()));
            std::string mark = kNoIssue;
            if (compare(diff, correlation_threshold, Py_LT)) {
                agg.attr("add_issue_tested")();
            } else {
                py::object b = build_issue(ib, "correlation_issue", intervals["correlation_issue"], label);
                b.attr("add_feature_name")(feature);
                b.attr("add_measure")(measure, diff);
                py::object issue = b.attr("build")();
                agg.attr("add_issue_found")(issue);
                pipeline.attr("add_issue")(issue);
                mark = "correlation_issue";
            }
            corr_rows.append(py::make_tuple(label, feature, cp, cu, diff, mark, volumes[s]));
        }
    }
    py::object proxy_df = frame(proxy_rows, strings({"segment", "feature_name", "correlation", "proxy_issue", "group_volume"}));
    set_column(proxy_df, "rank_proxy", proxy_df.attr("groupby")("segment")["correlation"].attr("rank")(py::arg("ascending") = false));
    proxy_df = proxy_df.attr("sort_values")(strings({"segment", "rank_proxy"}), py::arg("kind") = "stable");
    py::object proxy_clean = clean(proxy_df);
    py::object corr_df = frame(corr_rows, strings({"segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                                   "correlation_difference", "correlation_issue", "group_volume"}));
    set_column(corr_df, "rank_corr_diff",
        corr_df.attr("groupby")("segment")["correlation_difference"].attr("rank")(py::arg("ascending") = false));
    corr_df = corr_df.attr("sort_values")(strings({"segment", "rank_corr_diff"}), py::arg("ascending") = false,
                                          py::arg("kind") = "stable");
    py::object corr_clean = clean(corr_df);

    // Limited features: an absent or empty "segment_bias_metrics" scores no segment.
    py::object bias_metrics = store.attr("get")("segment_bias_metrics", py::none());
    py::list bias_values, bias_labels;
    if (!bias_metrics.is_none())
        for (auto item : py::reinterpret_borrow<py::dict>(sp::builtin("dict")(bias_metrics))) {
            bias_labels.append(item.first);
            bias_values.append(item.second);
        }
    py::dict bias_columns;
    bias_columns["equal_opp_diff"] = pd("Series")(bias_values, py::arg("dtype") = "float64");
    bias_columns["segment"] = pd("Series")(bias_labels, py::arg("dtype") = "object");
    py::object bias_df = pd("DataFrame")(bias_columns);
    py::object equal_opportunity = sp::cached_attr("ruko.metrics", "equal_opportunity");
    py::object limited_threshold = step.attr("limited_features_threshold");
    for (size_t i = 0; i < bias_values.size(); ++i) {
        py::object value = bias_values[i];
        if (compare(value, limited_threshold, Py_GT)) {
            py::object b = build_issue(ib, "limited_features_issue", intervals["limited_features_issue"], bias_labels[i]);
            b.attr("add_metric")(equal_opportunity, value);
            py::object issue = b.attr("build")();
            pipeline.attr("add_issue")(issue);
            aggregate("limited_features_issue").attr("add_issue_found")(issue);
        } else {
            aggregate("limited_features_issue").attr("metric") = equal_opportunity;
            aggregate("limited_features_issue").attr("add_issue_tested")();
        }
    }
    py::object where = np("where");
    set_column(bias_df, "limited_features_issue", where(
        sp::checked(PyObject_RichCompare(bias_df["equal_opp_diff"].ptr(), limited_threshold.ptr(), Py_GT)),
        "limited_features_issue", kNoIssue));
    set_column(sampling, "group_volume_issue", where(
        sp::checked(PyObject_RichCompare(sampling["group_volume"].ptr(), group_threshold.ptr(), Py_GE)), "no_volume_issue",
        "low_volume_group"));

    // The issue list.
    auto issue_frame = [&](py::object table, const char *column, const char *keep, bool equal) -> py::object {
        py::dict rename;
        rename[column] = "issue";
        py::object part = table[strings({"segment", column})].attr("rename")(py::arg("columns") = rename);
        py::object test = sp::checked(PyObject_RichCompare(part["issue"].ptr(), py::str(keep).ptr(), equal ? Py_EQ : Py_NE));
        return part[test];
    };
    auto feature_groups = [&](py::object table, const char *issue_column, const char *features_name) -> py::object {
        py::object grouped = group_lists(table, strings({"segment", issue_column}), "feature_name", "Features");
        grouped = grouped[sp::checked(PyObject_RichCompare(grouped[issue_column].ptr(), py::str(kNoIssue).ptr(), Py_NE))];
        py::dict rename;
        rename[issue_column] = "issue";
        rename["Features"] = features_name;
        return grouped.attr("rename")(py::arg("columns") = rename);
    };
    py::object issues = sampling[strings({"segment"})];
    issues = issues.attr("merge")(issue_frame(sampling, "sample_issue2", kNoIssue, false), py::arg("on") = "segment",
                                  py::arg("how") = "outer");
    py::list keys = strings({"segment", "issue"});
    for (py::object part : {issue_frame(sampling, "sample_issue3", "skewed_unpriv_sample", true),
                            issue_frame(sampling, "group_volume_issue", kNoIssue, false),
                            issue_frame(bias_df, "limited_features_issue", kNoIssue, false),
                            feature_groups(corr_df, "correlation_issue", "Features_correlation"),
                            feature_groups(proxy_df, "proxy_issue", "Features_proxy")})
        issues = issues.attr("merge")(part, py::arg("on") = keys, py::arg("how") = "outer");
    set_column(issues, "features", issues["Features_proxy"].attr("where")(issues["Features_proxy"].attr("notna")(),
                                                                 issues["Features_correlation"]));
    py::object final_table = issues[strings({"segment", "issue", "features"})].attr("sort_values")(
        keys, py::arg("kind") = "stable", py::arg("na_position") = "last");
    py::object issues_json = split_json(final_table);

    // The issues summary.
    py::object summary_init = final_table.attr("merge")(sampling[strings({"group_volume_issue", "segment", "sample_issue1"})],
                                                        py::arg("on") = "segment", py::arg("how") = "outer");
    py::object keep = np("logical_and")(
        sp::checked(PyObject_RichCompare(summary_init["sample_issue1"].ptr(), py::str("missing_sample").ptr(), Py_NE)),
        sp::checked(PyObject_RichCompare(summary_init["group_volume_issue"].ptr(), py::str("low_volume_group").ptr(), Py_NE)));
    py::object summary_clean = summary_init[keep].attr("explode")("features");
    set_column(summary_clean, "features", summary_clean["features"].attr("fillna")("N/A"));
    py::object clean3 = group_lists(summary_clean[strings({"segment", "issue", "features"})], strings({"issue", "features"}),
                                    "segment", "segments");
    py::object missing_rows = final_table[final_table["issue"].attr("isin")(strings({"missing_sample", "low_volume_group"}))];
    py::object missing2 = group_lists(missing_rows, strings({"issue"}), "segment", "segments");
    py::object clean4 = pd("concat")(py::make_tuple(clean3, missing2))[strings({"issue", "features", "segments"})];
    py::object summary = clean4[sp::checked(PyObject_RichCompare(clean4["issue"].ptr(), py::str("no_volume_issue").ptr(), Py_NE))];
    py::object summary_json = summary.attr("to_json")(py::arg("orient") = "records");

    store.attr("nr_issues_tested") = 6;
    store.attr("sampling_dataframe_clean") = sampling_clean;
    if (truthy(sampling_json)) store.attr("sampling_json") = sampling_json;
    store.attr("proxy_dataframe_clean") = proxy_clean;
    py::object proxy_json = split_json(proxy_clean);
    if (truthy(proxy_json)) store.attr("proxy_json") = proxy_json;
    store.attr("corr_dataframe_clean") = corr_clean;
    py::object corr_json = split_json(corr_clean);
    if (truthy(corr_json)) store.attr("corr_json") = corr_json;
    store.attr("issues_dataframe_final") = final_table;
    if (truthy(issues_json)) store.attr("issues_json") = issues_json;
    store.attr("issues_summary") = summary;
    store.attr("issues__summary_json") = summary_json;
}

// ---------------------------------------------------------------- ProfilerStep

// 100 * (1 + q), truncated toward zero; a statistic that is not a finite number gives a missing
// index (never a cast of NaN or infinity to an integer).
py::object profile_index(py::object segment_stat, py::object all_stat) {
    double s_seg, s_all;
    try {
        s_seg = py::float_(segment_stat).cast<double>();
        s_all = py::float_(all_stat).cast<double>();
    } catch (py::error_already_set &) {
        return py::none();
    }
    double q = (s_seg - s_all) / (s_all == 0 ? 0.1 : s_all);
    double index = 100 * (1 + q);
    if (!std::isfinite(index)) return py::none();
    return py::int_(static_cast<long long>(std::trunc(index)));
}

void profiler(py::object step, py::object, py::object pipeline) {
    py::object store = pipeline.attr("store");
    register_thresholds(store, step, "ProfilerStep",
                        {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"});
    py::object threshold = step.attr("index_threshold");
    py::object upper = sp::checked(PyNumber_Add(py::int_(100).ptr(), threshold.ptr()));
    py::object lower = sp::checked(PyNumber_Subtract(py::int_(100).ptr(), threshold.ptr()));
    WorkingRows rows = working_rows(store.attr("dataset"), false);
    py::list names = sp::builtin("list")(store.attr("dataset").attr("feature_names"));
    py::object masks = store.attr("segment_masks");
    py::object metric = step.attr("descriptive_metric");
    py::object entropy = sp::cached_attr("scipy.stats", "entropy");
    py::list table_rows, entropy_failed, relative_failed;
    // Whole-column statistics, once per column.
    std::vector<py::object> all_stats(names.size()), all_entropy(names.size());
    std::vector<bool> all_entropy_failed(names.size(), false);
    for (size_t i = 0; i < names.size(); ++i) {
        all_stats[i] = metric(rows.columns[i]);
        try {
            all_entropy[i] = entropy(rows.columns[i]);
        } catch (py::error_already_set &) {
            all_entropy_failed[i] = true;
        }
    }
    for (py::handle label : masks) {
        py::object mask = as_bool(masks[label]);
        long long volume = sp::cast<long long>(np("count_nonzero")(mask), "volume");
        for (size_t i = 0; i < names.size(); ++i) {
            py::object segment_values = rows.columns[i][mask];
            py::object pair = py::make_tuple(label, names[i]);
            bool segment_failed = false;
            py::object segment_entropy;
            try {
                segment_entropy = entropy(segment_values);
            } catch (py::error_already_set &) {
                segment_failed = true;
                entropy_failed.append(pair);
            }
            bool relative_ok = !segment_failed && !all_entropy_failed[i];
            if (relative_ok) {
                try {
                    sp::checked(PyNumber_TrueDivide(segment_entropy.ptr(), all_entropy[i].ptr()));
                } catch (py::error_already_set &) {
                    relative_ok = false;
                }
            }
            if (!relative_ok) relative_failed.append(pair);
            py::object segment_stat = metric(segment_values);
            py::object index = profile_index(segment_stat, all_stats[i]);
            py::object verdict = py::str("within_avg_interval"), ranking = py::float_(std::nan(""));
            if (!index.is_none()) {
                if (compare(index, upper, Py_GT)) verdict = py::str("above_average");
                else if (compare(index, lower, Py_LT)) verdict = py::str("below_average");
                ranking = py::int_(std::llabs(index.cast<long long>() - 100));
            }
            table_rows.append(py::make_tuple(label, names[i], all_stats[i], segment_stat, index, ranking, verdict, volume));
        }
    }
    py::object table = frame(table_rows, strings({"segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                                                  "feature_segment_index", "feature_index_ranking", "comparison_with_average",
                                                  "group_volume"}));
    set_column(table, "rank_index", table.attr("groupby")("segment")["feature_index_ranking"].attr("rank")(py::arg("ascending") = false));
    // Bias values; an absent or empty "segment_bias_metrics" leaves "equal_opp_diff" missing.
    py::object bias_metrics = store.attr("get")("segment_bias_metrics", py::none());
    py::dict bias = bias_metrics.is_none() ? py::dict() : py::dict(sp::builtin("dict")(bias_metrics));
    py::list bias_labels, bias_values;
    for (auto item : bias) {
        bias_labels.append(item.first);
        bias_values.append(item.second);
    }
    py::dict bias_columns;
    bias_columns["equal_opp_diff"] = pd("Series")(bias_values, py::arg("dtype") = "float64");
    bias_columns["segment"] = pd("Series")(bias_labels, py::arg("dtype") = table["segment"].attr("dtype"));
    if (py::len(bias_labels) == 0) bias_columns["segment"] = pd("Series")(py::list(), py::arg("dtype") = table["segment"].attr("dtype"));
    py::object joined = table.attr("merge")(pd("DataFrame")(bias_columns), py::arg("on") = "segment", py::arg("how") = "outer");
    set_column(joined, "limited_features_issue", np("where")(
        sp::checked(PyObject_RichCompare(joined["equal_opp_diff"].ptr(), step.attr("limited_features_threshold").ptr(), Py_GT)),
        "limited_features_issue", "no_issue"));
    py::list order = strings({"segment", "rank_index"});
    joined = joined.attr("sort_values")(order, py::arg("ascending") = false, py::arg("kind") = "stable");
    py::object clean = joined[sp::checked(PyObject_RichCompare(joined["group_volume"].ptr(), step.attr("group_threshold").ptr(), Py_GE))];
    py::object top = clean.attr("sort_values")(order, py::arg("kind") = "stable").attr("groupby")("segment").attr("head")(5);
    store.attr("profiler_dataframe_clean") = clean;
    store.attr("profiler_dataframe_top5") = top[strings({"segment", "feature_name", "feature_segment_statistic",
                                                         "feature_segment_index", "comparison_with_average", "group_volume"})];
    store.attr("profiler_json") = clean.attr("to_json")(py::arg("orient") = "split");
    store.attr("profiler_json_top5") = top.attr("to_json")(py::arg("orient") = "records");
    if (py::len(entropy_failed)) store.attr("entropy_segment_failed") = entropy_failed;
    if (py::len(relative_failed)) store.attr("relative_entropy_segment_failed") = relative_failed;
}

// ---------------------------------------------------------------- NearestNeighborsStep

void nearest_neighbors(py::object step, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object thresholds;
    try {
        thresholds = store.attr("thresholds");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        store.attr("thresholds") = py::list();
        thresholds = store.attr("thresholds");
    }
    thresholds.attr("append")(py::make_tuple("NearestNeighborsStep", "scale_data", step.attr("scale_data")));
    py::object features;
    try {
        features = store.attr("dataset").attr("features_training");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log.attr("exception")("No dataset available at pipeline.store.dataset                for NearestNeighborsStep");
        throw;
    }
    py::object matrix = np("asarray")(features);
    if (truthy(step.attr("scale_data")))
        matrix = sp::cached_attr("sklearn.preprocessing", "StandardScaler")().attr("fit_transform")(matrix);
    py::object search = sp::cached_attr("sklearn.neighbors", "NearestNeighbors")(
        py::arg("n_neighbors") = step.attr("nr_neighbors"), py::arg("algorithm") = "ball_tree");
    search.attr("fit")(matrix);
    py::tuple found = search.attr("kneighbors")(matrix);
    py::dict result;
    result["indxs"] = found[1];
    result["distances"] = found[0];
    store.attr("nearest_neighbors") = result;
}

}  // namespace

void publish_neighbors(py::module_ m) {
    make_step(m, {.name = "NearestNeighborsStep",
                  .doc = "Find the nearest neighbours of every training row with scikit-learn's nearest-neighbour search\n"
                         "and store their positions and distances under `nearest_neighbors` (\"indxs\", \"distances\").\n"
                         ":param n_neighbors: the number of neighbours found per row; 10 is the smallest number worth\n"
                         "    analysing, raise it when optimising results\n"
                         ":param scale_data: scale the features to zero mean and unit variance before the search",
                  .params = {{"n_neighbors", py::int_(10), "nr_neighbors"}, {"scale_data", py::bool_(true)}},
                  .execute = nearest_neighbors});
}

void publish(py::module_ m) {
    make_step(m, {.name = "ProfilerStep",
                  .doc = "For every segment and feature of the training data, calculate the entropy and the relative\n"
                         "entropy of the feature, and a descriptive metric of the feature in the segment with an index\n"
                         "based on it (100: the segment equals all rows).\n"
                         ":param descriptive_metric: function describing a feature's values (default: numpy's mean)\n"
                         ":param index_threshold: index points from 100 beyond which a feature is above or below average\n"
                         ":param limited_features_threshold: equal-opportunity difference above which a segment has a\n"
                         "    limited-features issue\n"
                         ":param group_threshold: rows a segment needs to appear in the profile tables",
                  .params = {{"descriptive_metric", sp::no_default(), {}, {}, sp::no_default(), [] { return np("mean"); }},
                             {"index_threshold", py::int_(20)},
                             {"limited_features_threshold", py::float_(0.2)},
                             {"group_threshold", py::int_(1000)}},
                  .execute = profiler});
    using ruko::measures::measure;
    make_step(m, {.name = "ProtectedStatsStep",
                  .doc = "Compare the unprivileged with the privileged group in every segment: the rows with positive\n"
                         "and negative outcome per group and their difference, the correlation of every feature with the\n"
                         "outcome per group and its difference, and the correlation of every feature with the protected\n"
                         "attribute. Groups with too few rows are set aside, thresholds decide what is an issue and the\n"
                         "results are ranked. Writes the sampling volumes, the per-group correlations and the correlations\n"
                         "with the protected attribute (each also as JSON) and issues of six kinds: low group volume,\n"
                         "sample size, sample skew, limited features, correlation and proxy.\n"
                         ":param group_threshold: rows below which a segment is a low-volume group\n"
                         ":param low_priv_sample_threshold, low_unpriv_sample_threshold: sample-size thresholds\n"
                         ":param priv_skew_threshold, unpriv_skew_threshold: sample-skew thresholds\n"
                         ":param limited_features_threshold, correlation_threshold, proxy_threshold: thresholds of the\n"
                         "    limited-features, correlation and proxy issues\n"
                         ":param continuous_continuous_measure, categorical_categorical_measure, binary_continuous_measure,\n"
                         "    categorical_continuous_measure: association measures by the kinds of the two columns",
                  .params = {{"low_priv_sample_threshold", py::float_(0.8)},
                             {"low_unpriv_sample_threshold", py::float_(0.8)},
                             {"priv_skew_threshold", py::float_(0.2)},
                             {"unpriv_skew_threshold", py::float_(0.2)},
                             {"limited_features_threshold", py::float_(0.2)},
                             {"correlation_threshold", py::float_(0.2)},
                             {"proxy_threshold", py::float_(0.5)},
                             {"group_threshold", py::int_(1000)},
                             {"continuous_continuous_measure", measure("pearsons")},
                             {"categorical_categorical_measure", measure("cramersv")},
                             {"binary_continuous_measure", measure("pointbiserial")},
                             {"categorical_continuous_measure", measure("rankbiserial")}},
                  .execute = protected_stats});
}

}  // namespace ruko::pipelines::steps::stats
