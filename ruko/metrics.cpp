/*
 * Computes accuracy and fairness metrics over prediction columns and publishes them to Python. The
 * count-based metrics first look for a calculation handler for the type of their data, then try a
 * one-pass kernel, and fall back to numpy comparisons when the columns are not plain numbers. The
 * group functions give a metric's value on the privileged and the unprivileged rows, either
 * counted together from a plan or by calling the metric on masked columns. CountedMetric keeps
 * such a plan, so one metric can be scored repeatedly on columns of the same types. The steps that
 * publish the module depend on their order: registries first, the reset function last.
 */
#include "ruko/metrics.h"

#include <cmath>
#include <map>
#include <string>

#include "kernels/confusion.h"
#include "ruko/calculation_handlers.h"
#include "ruko/custom_metrics.h"
#include "ruko/detail/builtins.h"
#include "ruko/support/arrays.h"
#include "ruko/support/real_values.h"

namespace ruko::metrics {
namespace sp = ruko::support;
namespace kn = ruko::kernels;

namespace {
using sp::kNaN;

// Registries and rates are read through the module at each use, so a name rebound from Python
// takes effect on the next call.
py::module_ self() { return sp::import("ruko.metrics"); }

using kernels::round2;

// An empty denominator gives NaN and not an error: ratio(3, 4) is 0.75 and ratio(0, 0) is NaN.
// Callers rely on this for groups without rows.
double ratio(std::int64_t part, std::int64_t whole) {
    return whole == 0 ? kNaN : static_cast<double>(part) / static_cast<double>(whole);
}

// An outcome label usable by the kernels: None (matches nothing) or a real number.
std::optional<kn::Outcome> outcome_of(py::handle label) {
    // Two kinds of "nothing" differ here. An Outcome that is not `present` is a usable answer for
    // None, while nullopt tells the caller that the label, a string for example, needs the general
    // path.
    kn::Outcome o;
    if (label.is_none()) return o;
    // A Python bool is an int, so True passes this test and becomes 1.0 below.
    bool real = py::isinstance<py::int_>(label) || py::isinstance<py::float_>(label) ||
                py::isinstance(label, sp::cached_attr("numpy", "integer")) ||
                py::isinstance(label, sp::cached_attr("numpy", "floating")) ||
                py::isinstance(label, sp::cached_attr("numpy", "bool_"));
    if (!real) return std::nullopt;
    o.present = true;
    o.value = py::float_(py::reinterpret_borrow<py::object>(label)).cast<double>();
    return o;
}

// The type a metric dispatches on: that of "data" when given and not None, else that of pred.
py::object dispatch_type(py::handle data, py::handle pred) {
    return py::type::of(data.is_none() ? pred : data);
}

// `a & b`: element-wise for masks.
using sp::both;
std::int64_t count_true(py::handle mask) { return sp::numpy().attr("count_nonzero")(mask).cast<std::int64_t>(); }

// Booleans count as integers, so a mask column together with an integer column is still read as
// int64.
bool integral(const py::array &a) {
    char kind = sp::dtype_kind(a);
    return kind == 'i' || kind == 'u' || kind == 'b';
}

// Runs body.operator()<T>() with T = int64 when every array holds integers (compared exactly,
// read without conversion when already 64-bit), else with T = double.
template <typename Body> void with_common_type(std::initializer_list<const py::array *> arrays, Body &&body) {
    // One array of another kind moves the whole call to double, because the body reads all the
    // arrays it was given as the same T. Integer labels beside float predictions are both read as
    // double.
    bool all_integral = true;
    for (const py::array *a : arrays) all_integral = all_integral && integral(*a);
    if (all_integral) body.template operator()<std::int64_t>();
    else body.template operator()<double>();
}

// Confusion counts of two columns when both are real vectors of one length, else nothing.
std::optional<kn::Confusion> fast_confusion(py::handle pred, py::handle label, py::handle positive, py::handle negative,
                                            bool with_label) {
    // The outcomes are converted before the columns are looked at. Nothing is returned, and no
    // error raised, for input the kernel cannot take, so each caller needs its own numpy path.
    auto pos = outcome_of(positive), neg = outcome_of(negative);
    if (!pos || !neg) return std::nullopt;
    py::array p = sp::as_array(pred);
    if (!sp::is_real_vector(p)) return std::nullopt;
    // Without labels `l` stands for the predictions, so the choice of type below depends on them
    // alone; the kernel then gets a null label pointer.
    py::array l = p;
    if (with_label) {
        l = sp::as_array(label);
        if (!sp::is_real_vector(l) || l.size() != p.size()) return std::nullopt;
    }
    kn::Confusion c;
    with_common_type({&p, &l}, [&]<typename T>() {
        auto pv = sp::as_contiguous<T>(p), lv = sp::as_contiguous<T>(l);
        const T *label_data = with_label ? lv.data() : nullptr;
        // The conversions above create Python objects and need the GIL, so the release comes after
        // them. Being declared last, it is also destroyed first, and the GIL is held again when
        // `pv` and `lv` are dropped.
        py::gil_scoped_release release;
        c = kn::confusion<T>(pv.data(), label_data, static_cast<size_t>(pv.size()), *pos, *neg);
    });
    return c;
}

// ------------------------------------------------------------------ bare metric values

py::object accuracy_value(py::handle pred, py::handle label) {
    // Accuracy needs neither outcome, so both are None and just the correct and total rows are
    // read. 2 correct rows of 3 give 0.67.
    if (auto c = fast_confusion(pred, label, py::none(), py::none(), true))
        return sp::float64(c->rows == 0 ? kNaN : round2(ratio(c->correct, c->rows)));
    // Columns such as strings are compared by numpy. The rounding has to stay the same as above,
    // or the result would depend on the type of the columns.
    py::object matches = sp::equals(sp::as_array(pred), sp::as_array(label));
    py::ssize_t n = py::len(matches);
    if (n == 0) return sp::nan64();
    return sp::float64(round2(ratio(count_true(matches), n)));
}

// Correct predictions among the rows whose label equals `outcome`, or NaN without such rows.
py::object rate_value(py::handle pred, py::handle label, py::handle outcome, bool positive) {
    // The outcome goes in the slot of its sign and the other slot stays None. With labels 1, 1, 0,
    // predictions 1, 0, 0 and positive outcome 1, one of two positive labels is matched and the
    // rate is 0.5. Unlike accuracy, rates are not rounded.
    auto c = positive ? fast_confusion(pred, label, outcome, py::none(), true)
                      : fast_confusion(pred, label, py::none(), outcome, true);
    if (c) return sp::float64(positive ? ratio(c->true_positive, c->label_positive) : ratio(c->true_negative, c->label_negative));
    py::array p = sp::as_array(pred), l = sp::as_array(label);
    py::object of_outcome = sp::equals(l, outcome);
    std::int64_t total = count_true(of_outcome);
    // Requires both a match and a label equal to the outcome, so a correct row of another class
    // does not enter the numerator.
    std::int64_t correct = count_true(both(sp::equals(p, l), of_outcome));
    return sp::float64(ratio(correct, total));
}

// The share of all rows predicted positive; labels are not read. Predictions 1, 0, 0, 1 with
// positive outcome 1 give 0.5, and no rows give NaN through `ratio`.
py::object demographic_parity_value(py::handle pred, py::handle positive) {
    if (auto c = fast_confusion(pred, py::none(), positive, py::none(), false))
        return sp::float64(ratio(c->pred_positive, c->rows));
    py::array p = sp::as_array(pred);
    return sp::float64(ratio(count_true(sp::equals(p, positive)), static_cast<std::int64_t>(py::len(p))));
}

// ------------------------------------------------------------------ definitions

struct MetricDef {
    std::vector<std::string> params;  // all default to None, then **kwargs
    // Runs when no handler takes the call. The dict holds the keyword arguments that are not among
    // `params`.
    std::function<py::object(const sp::Args &, py::dict)> compute;
    std::vector<std::string> handler_keywords;  // keywords handed to a calculation handler
};

// Publishes the name-keyed wrapper of the built-in `body` and appends it to its kind's registry.
void publish_metric(py::module_ m, const builtins::Entry &entry, py::object body) {
    // The registry and the module attribute hold the same wrapper object. The registry is reached
    // through the imported module, so its lists must already be set when the first metric is
    // published.
    py::object wrapped = custom_metrics::custom_metric(body);
    self().attr(entry.kind == builtins::Kind::accuracy_metric ? "ACCURACY_METRICS" : "BIAS_METRICS").attr("append")(wrapped);
    m.attr(entry.name) = wrapped;
    builtins::published(entry, wrapped, body);
}

// Builds the Python function of one metric: its parameters default to None and further keywords
// are collected. At each call a registered handler goes before the built-in computation.
void define_metric(py::module_ m, const builtins::Entry &entry, const MetricDef &def) {
    std::vector<sp::Param> params;
    for (const auto &p : def.params) params.push_back({p, py::none()});
    params.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
    std::string module = m.attr("__name__").cast<std::string>();
    std::string name = entry.name;
    // Copied for the lambda, because the definition belongs to a map that is gone by the time
    // Python calls the function.
    auto compute = def.compute;
    auto keywords = def.handler_keywords;
    py::object body = sp::make_function(
        {name, module, "", entry.doc, sp::signature(params, py::type::of(py::dict()))},
        [name, compute, keywords](const sp::Args &a) -> py::object {
            py::dict extra = a["kwargs"];
            // "data" is not a declared parameter of these metrics, so it can only arrive among the
            // extra keywords.
            py::object data = extra.contains("data") ? py::object(extra["data"]) : py::object(py::none());
            py::object handler = calculation_handlers::get_calculation_handler(py::str(name), dispatch_type(data, a["pred"]));
            if (!handler.is_none()) {
                py::dict call;
                // The declared arguments are passed by name, then the extras, "data" included. The
                // two sets cannot overlap, since Python binds a declared name to its parameter and
                // not to the extras.
                for (const auto &k : keywords) call[py::str(k)] = a[k.c_str()];
                for (auto item : extra) call[item.first] = item.second;
                return handler(**call);
            }
            return compute(a, extra);
        });
    publish_metric(m, entry, body);
}

// ------------------------------------------------------------------ group comparison

// What a group comparison of a built-in counted metric needs besides the three columns: what it
// counts, the outcome it counts and the two groups' protected values (read on first need).
struct GroupPlan {
    kn::GroupCount kind;
    kn::Outcome outcome;
    py::object privileged, unprivileged;
    // Empty until counted_group_values has converted both groups; a plan that is kept then reuses
    // the numbers.
    std::optional<std::pair<std::vector<double>, std::vector<double>>> groups;
};

// The arguments of a group comparison.
struct GroupCall {
    py::object pred, label, protected_values, data, privileged, unprivileged, positive, negative;
    static GroupCall of(const sp::Args &a) {
        // The values follow the declaration order of the fields. All of them are py::object, so
        // two swapped entries would still compile and silently exchange, say, the two groups.
        return {a["pred"], a["label"], a["protected"], a["data"], a["privileged"], a["unprivileged"],
                a["positive_outcome_label"], a["negative_outcome_label"]};
    }
};

// The plan of a group comparison counted in one pass over the rows, when the metric is a built-in
// of this module that no calculation handler replaces and the columns' types allow it; otherwise
// nothing.
std::optional<GroupPlan> group_plan(py::handle metric, py::handle name, const GroupCall &a) {
    // The checks rule out the cases where a single pass could differ from calling the metric once
    // per group: a metric that is not built in or not counted, a renamed one, unusual column
    // types, and handlers.
    const builtins::Entry *builtin = builtins::find(metric);
    std::optional<kn::GroupCount> counted = builtin ? builtins::counted_by(*builtin) : std::nullopt;
    if (!counted) return std::nullopt;
    if (!py::str(builtin->name).equal(name)) return std::nullopt;
    py::object ndarray = sp::cached_attr("numpy", "ndarray"), series = sp::cached_attr("pandas", "Series"),
               frame = sp::cached_attr("pandas", "DataFrame");
    // Types are compared exactly and not with isinstance, so a subclass of ndarray or Series,
    // which may index or compare in its own way, goes to the general path.
    auto maskable = [&](py::handle obj) {
        py::handle t = py::type::of(obj);
        return t.is(ndarray) || t.is(series);
    };
    if (!maskable(a.pred) || !maskable(a.label)) return std::nullopt;
    if (!a.data.is_none()) {
        py::handle t = py::type::of(a.data);
        // The counting itself does not read `data`, but the per-group calls would mask it, so data
        // of another type or length is left to them.
        if (!(t.is(ndarray) || t.is(series) || t.is(frame)) || py::len(a.data) != py::len(a.pred)) return std::nullopt;
    }
    // The handlers the per-group calls would ask for.
    py::object pred_type = py::type::of(a.pred);
    if (!calculation_handlers::get_calculation_handler(name, dispatch_type(a.data, a.pred)).is_none()) return std::nullopt;
    // A metric computed through a rate calls the rate with the predictions alone.
    if (const char *rate = builtin->handlers[1])
        if (!calculation_handlers::get_calculation_handler(py::str(rate), pred_type).is_none()) return std::nullopt;
    // Both labels must be usable although one is counted: a string as negative label sends even a
    // positive rate to the general path.
    auto pos = outcome_of(a.positive), neg = outcome_of(a.negative);
    if (!pos || !neg) return std::nullopt;
    // The true-negative count takes the negative label; the other kinds are given the positive
    // one.
    return GroupPlan{*counted, *counted == kn::GroupCount::true_negative ? *neg : *pos, a.privileged, a.unprivileged,
                     std::nullopt};
}

// The planned comparison's privileged and unprivileged values over the columns, when they are
// real vectors of one length and the groups are given by numbers; otherwise nothing.
std::optional<std::pair<double, double>> counted_group_values(GroupPlan &plan, py::handle pred, py::handle label,
                                                              py::handle protected_) {
    py::array p = sp::as_array(pred), l = sp::as_array(label), g = sp::as_array(protected_);
    if (!sp::is_real_vector(p) || !sp::is_real_vector(l) || !sp::is_real_vector(g)) return std::nullopt;
    // The kernel walks the three columns with one row count, taken from the predictions, so a
    // shorter label or protected column would be read past its end.
    if (l.size() != p.size() || g.size() != p.size()) return std::nullopt;
    if (!plan.groups) {
        auto group_values = [](py::handle values) -> std::optional<std::vector<double>> {
            std::vector<double> out;
            py::array arr = sp::as_array(values);
            // A group may be a scalar or a vector: 1 becomes {1.0} and [1, 2] becomes {1.0, 2.0}.
            // Tables are refused.
            if (arr.ndim() > 1 || !(arr.ndim() == 0 || sp::is_real_vector(arr))) return std::nullopt;
            char kind = sp::dtype_kind(arr);
            // Needed for scalars, which skipped the vector test above: a single string also has no
            // dimensions.
            if (!(kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f')) return std::nullopt;
            auto d = sp::as_doubles(arr);
            out.assign(d.data(), d.data() + d.size());
            return out;
        };
        auto priv_values = group_values(plan.privileged), unpriv_values = group_values(plan.unprivileged);
        if (!priv_values || !unpriv_values) return std::nullopt;
        // Stored only when both groups converted, so a filled `groups` is complete.
        plan.groups.emplace(std::move(*priv_values), std::move(*unpriv_values));
    }
    const std::vector<double> &priv_values = plan.groups->first, &unpriv_values = plan.groups->second;
    kn::GroupCount kind = plan.kind;
    kn::Outcome outcome = plan.outcome;
    kn::GroupTally priv, unpriv;
    // Predictions and labels share T because they are compared with each other. The protected
    // column gets its own type G, so integer group codes stay int64 beside float predictions.
    with_common_type({&p, &l}, [&]<typename T>() {
        auto pv = sp::as_contiguous<T>(p), lv = sp::as_contiguous<T>(l);
        with_common_type({&g}, [&]<typename G>() {
            auto gv = sp::as_contiguous<G>(g);
            // From here to the end of the kernel no Python object may be touched; the group values
            // were copied to C++ vectors beforehand for this.
            py::gil_scoped_release release;
            auto run = [&]<kn::GroupCount K>() {
                kn::group_counts<K, T, G>(pv.data(), lv.data(), gv.data(), static_cast<size_t>(pv.size()), priv_values.data(),
                                          priv_values.size(), unpriv_values.data(), unpriv_values.size(), outcome, priv,
                                          unpriv);
            };
            // Turns the run-time kind into a template argument, so the choice is made once per
            // call and not per row. A new GroupCount needs its own case here.
            switch (kind) {
                case kn::GroupCount::accuracy: run.template operator()<kn::GroupCount::accuracy>(); break;
                case kn::GroupCount::true_positive: run.template operator()<kn::GroupCount::true_positive>(); break;
                case kn::GroupCount::true_negative: run.template operator()<kn::GroupCount::true_negative>(); break;
                case kn::GroupCount::pred_positive: run.template operator()<kn::GroupCount::pred_positive>(); break;
            }
        });
    });
    // Must give what the metric itself gives on the group's rows: accuracy is rounded as in
    // accuracy_value and the others are left as they are. 2 of 3 is 0.67 as accuracy and 0.666...
    // as a rate.
    auto value = [&](const kn::GroupTally &t) {
        if (kind == kn::GroupCount::accuracy) return t.denominator == 0 ? kNaN : round2(ratio(t.numerator, t.denominator));
        return ratio(t.numerator, t.denominator);
    };
    return std::make_pair(value(priv), value(unpriv));
}

// Group values in one pass over the rows where the plan allows; otherwise nothing.
std::optional<std::pair<double, double>> fast_group_values(py::handle metric, py::handle name, const sp::Args &a) {
    // The plan serves this one call and is then dropped.
    GroupCall call = GroupCall::of(a);
    std::optional<GroupPlan> plan = group_plan(metric, name, call);
    if (!plan) return std::nullopt;
    return counted_group_values(*plan, call.pred, call.label, call.protected_values);
}

// The metric's value on the rows whose protected value is among `group` (`which`: "privileged",
// "unprivileged"); a value that is no number is refused, naming the group.
py::object group_value(py::handle metric, py::handle name, const sp::Args &a, py::handle group, const char *which) {
    // isin lets a group be one value or several. The same mask is applied to each column, which
    // keeps their rows aligned.
    py::object mask = sp::cached_attr("numpy", "isin")(a["protected"], group);
    py::dict call;
    call["pred"] = a["pred"][mask];
    call["label"] = a["label"][mask];
    // Left out when None, so that the metric then chooses its handler by the type of the
    // predictions.
    if (!a.is_none("data")) call["data"] = a["data"][mask];
    call["positive_outcome_label"] = a["positive_outcome_label"];
    call["negative_outcome_label"] = a["negative_outcome_label"];
    // The metric gets the same keywords whichever of them it uses, so it has to accept those it
    // does not need. It must return a mapping with its own `__name__` as a key.
    py::object result = py::reinterpret_borrow<py::object>(metric)(**call);
    py::object value = result[name];
    sp::check_real_value(value, false, [&] {
        return sp::ValueSource{"metric", py::reinterpret_borrow<py::object>(name), which,
                               py::reinterpret_borrow<py::object>(group)};
    });
    return value;
}

std::pair<py::object, py::object> group_values(py::handle metric, py::handle name, const sp::Args &a) {
    // Both values come from the single pass or both from separate metric calls, never one of each.
    if (auto fast = fast_group_values(metric, name, a)) return {sp::float64(fast->first), sp::float64(fast->second)};
    py::object priv = group_value(metric, name, a, a["privileged"], "privileged group");
    py::object unpriv = group_value(metric, name, a, a["unprivileged"], "unprivileged group");
    return {priv, unpriv};
}

// The order is the positional order of metric_diff and metric_protected in Python, and the names
// are the keywords a metric_diff handler receives.
const char *const kGroupParams[] = {"metric", "pred", "label", "protected", "data", "privileged", "unprivileged",
                                    "positive_outcome_label", "negative_outcome_label"};

py::object metric_diff(const sp::Args &a) {
    py::object metric = a["metric"];
    py::object name = metric.attr("__name__");
    py::dict result;
    // This metric looks for privileged rows near unprivileged ones, which the rows of a single
    // group cannot supply, so the answer is NaN without calling it.
    if (py::str("individual_fairness_cf").equal(name)) {
        result[name] = sp::nan64();
        return result;
    }
    // A handler registered for "metric_diff" takes over the whole comparison, the metric and extra
    // arguments included. What it returns is stored under the metric's name.
    py::object handler = calculation_handlers::get_calculation_handler(py::str("metric_diff"), dispatch_type(a["data"], a["pred"]));
    if (!handler.is_none()) {
        py::dict call;
        for (const char *k : kGroupParams) call[k] = a[k];
        for (auto item : py::dict(a["kwargs"])) call[item.first] = item.second;
        result[name] = handler(*py::tuple(a["args"]), **call);
        return result;
    }
    auto [priv, unpriv] = group_values(metric, name, a);
    // An unprivileged value of 0 gives NaN even though the difference exists: 0.75 and 0.5 give
    // 0.25, while 0.4 and 0 give NaN and not 0.4. A NaN on either side carries through the
    // subtraction.
    if (py::bool_(sp::equals(unpriv, py::int_(0)))) result[name] = sp::nan64();
    else result[name] = priv - unpriv;
    return result;
}

py::object metric_protected(const sp::Args &a) {
    py::object metric = a["metric"];
    py::object name = metric.attr("__name__");
    py::dict result;
    if (py::str("individual_fairness_cf").equal(name)) {
        result[name] = py::make_tuple("privileged", sp::nan64(), "unprivileged", sp::nan64());
        return result;
    }
    // No handler is looked up for metric_protected itself; handlers only come in through the
    // metric. The result is one flat tuple of name, value, name, value.
    auto [priv, unpriv] = group_values(metric, name, a);
    result[name] = py::make_tuple("privileged", priv, "unprivileged", unpriv);
    return result;
}

// Element-wise counts; a comparison that is not element-wise (plain lists) cannot be counted.
std::int64_t count_elementwise(py::handle mask) {
    // Such a comparison gives one bool, which numpy would sum to 0 or 1 and so pass off as a
    // count.
    if (py::isinstance<py::bool_>(mask)) sp::raise_type_error("'bool' object is not iterable");
    return sp::numpy().attr("sum")(mask).cast<std::int64_t>();
}

py::object predictions_changed(const sp::Args &a) {
    py::object predi = a["predi"], predf = a["predf"], pos = a["positive_outcome_label"], neg = a["negative_outcome_label"];
    // With outcomes 1 and 0, an initial 1, 1, 0, 0 and a final 1, 0, 1, 1 give one row that left
    // the positive outcome, two that left the negative one, and three changes in all.
    std::int64_t pos_changed = count_elementwise(both(sp::equals(predi, pos), sp::equals(predf, neg)));
    std::int64_t neg_changed = count_elementwise(both(sp::equals(predi, neg), sp::equals(predf, pos)));
    // Net differences, which can be negative: in the same example +1 positive and -1 negative. A
    // row that moves to a third value counts here but not among the changes above.
    std::int64_t pos_diff = count_elementwise(sp::equals(predf, pos)) - count_elementwise(sp::equals(predi, pos));
    std::int64_t neg_diff = count_elementwise(sp::equals(predf, neg)) - count_elementwise(sp::equals(predi, neg));
    py::dict result;
    result["pos_outcome_changed"] = pos_changed;
    result["neg_outcome_changed"] = neg_changed;
    result["all_outcome_changed"] = pos_changed + neg_changed;
    result["count_all_pos_changed"] = pos_diff;
    result["count_all_neg_changed"] = neg_diff;
    return result;
}

// ------------------------------------------------------------------ individual fairness

// For each row, the indices of its 10 nearest rows in the standardised feature space.
py::object neighbour_table(py::handle features) { return nearest_rows(features, py::none()); }

py::object individual_fairness_value(py::handle data, py::handle pred) {
    py::module_ np = sp::numpy();
    py::object features = np.attr("asarray")(data);
    py::object predictions = np.attr("asarray")(pred);
    // The neighbour search asks for 10 rows and scikit-learn refuses to return more neighbours
    // than there are rows.
    if (py::len(features) < 10) return sp::nan64();
    py::object neighbours = neighbour_table(features);
    // Neighbours come ordered by distance, so these are the five closest. The queried rows are
    // also the fitted ones, so a row can be among its own neighbours, at distance 0.
    py::object first_five = neighbours[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(0, 5, 1))];
    py::object local_mean = predictions[first_five].attr("mean")(py::arg("axis") = 1);
    // A row predicted 1 whose five neighbours are predicted 1, 1, 1, 0, 1 has a local mean of 0.8
    // and a deviation of 0.2. If no row deviates, the result is 1.
    py::object deviation = np.attr("abs")(predictions - local_mean);
    double consistency = 1.0 - deviation.attr("mean")().cast<double>();
    return sp::float64(round2(consistency));
}

py::object individual_fairness_cf_value(const sp::Args &a) {
    py::module_ np = sp::numpy();
    py::object features = np.attr("asarray")(a["data"]);
    py::object predictions = np.attr("asarray")(a["pred"]);
    py::object protected_ = np.attr("asarray")(a["protected"]);
    if (py::len(features) < 10) return sp::nan64();
    py::object neighbours = neighbour_table(features);
    // The rows to examine: predicted negative and unprivileged. Groups are matched by equality
    // here, not through isin as in group_value.
    py::object is_candidate = both(sp::equals(predictions, a["negative_outcome_label"]), sp::equals(protected_, a["unprivileged"]));
    py::object candidates = neighbours[is_candidate];
    // No unprivileged row predicted negative: the share has no denominator.
    if (py::len(candidates) == 0) return sp::nan64();
    // Indexing with the candidates' neighbour table gives one line of 10 flags per candidate, set
    // where that neighbour is both privileged and predicted positive.
    py::object counterfactual = both(sp::equals(protected_[candidates], a["privileged"]),
                                     sp::equals(predictions[candidates], a["positive_outcome_label"]));
    // One such neighbour is enough and more add nothing: if 3 of 4 candidates have at least one,
    // the result is 0.75.
    py::object has_counterfactual = counterfactual.attr("sum")(py::arg("axis") = 1).attr("__gt__")(0);
    return sp::float64(round2(has_counterfactual.attr("mean")().cast<double>()));
}

// The display names, the two registries and the decorators that add to them.
void publish_registries(py::module_ m, const std::string &module) {
    py::object callable = sp::cached_attr("typing", "Callable");
    py::dict labels;
    labels["accuracy"] = "Accuracy";
    labels["true_pos_rate"] = "True Positive Rate";
    labels["true_neg_rate"] = "True Negative Rate";
    labels["demographic_parity"] = "Demographic Parity";
    labels["equal_odds_tpr"] = "Equal Odds TPR";
    labels["equal_odds_tnr"] = "Equal Odds TNR";
    labels["equal_opportunity"] = "Equal Opportunity";
    // The scikit-learn classes of the individual-fairness metrics load on first use.
    sp::lazy_names(m, {sp::imported("NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"),
                       sp::imported("StandardScaler", "sklearn.preprocessing", "StandardScaler")});
    m.attr("METRIC_LABELS") = labels;
    m.attr("ACCURACY_METRICS") = py::list();
    m.attr("BIAS_METRICS") = py::list();

    for (auto [name, registry, kind] : {std::tuple{"accuracy_metric", "ACCURACY_METRICS", "accuracy"},
                                        std::tuple{"bias_metric", "BIAS_METRICS", "bias"}}) {
        std::string doc = std::string("Add the function to the list of ") + kind + " metrics and return the unchanged function.";
        sp::def(m, {name, module, "", doc, sp::signature({{"f", sp::no_default(), sp::Kind::positional_or_keyword, callable}}, callable)},
                [registry](const sp::Args &a) -> py::object {
                    // The function is stored without the wrapper the built-ins get, so to work in
                    // the group functions it must itself return a mapping keyed by its `__name__`.
                    self().attr(registry).attr("append")(a["f"]);
                    return a["f"];
                });
    }
}

// The built-in metrics, made from the registry's entries in its order.
void publish_builtin_metrics(py::module_ m, const std::string &module, py::object dict_type) {
    std::map<std::string, MetricDef> defs;
    defs.emplace("accuracy", MetricDef{{"pred", "label"},
                      [](const sp::Args &a, py::dict) { return accuracy_value(a["pred"], a["label"]); },
                      {"pred", "label"}});
    defs.emplace("true_pos_rate", MetricDef{{"pred", "label", "positive_outcome_label"},
                      [](const sp::Args &a, py::dict) { return rate_value(a["pred"], a["label"], a["positive_outcome_label"], true); },
                      {"pred", "label", "positive_outcome_label"}});
    defs.emplace("true_neg_rate", MetricDef{{"pred", "label", "negative_outcome_label"},
                      [](const sp::Args &a, py::dict) { return rate_value(a["pred"], a["label"], a["negative_outcome_label"], false); },
                      {"pred", "label", "negative_outcome_label"}});
    // Has no label parameter; a label passed by group_value lands in the extra keywords and is
    // ignored by the computation.
    defs.emplace("demographic_parity", MetricDef{{"pred", "positive_outcome_label"},
                      [](const sp::Args &a, py::dict) { return demographic_parity_value(a["pred"], a["positive_outcome_label"]); },
                      {"pred", "positive_outcome_label"}});
    // The equalised-odds halves and equal opportunity are the registered rates, looked up at call time.
    auto via_rate = [](const char *rate, const char *outcome) {
        // `data` is not passed on, so the rate chooses its handler by the type of the predictions.
        // group_plan and CountedMetric::of repeat that lookup and must stay in step with this
        // call.
        return [rate, outcome](const sp::Args &a, py::dict) -> py::object {
            py::dict call;
            call["pred"] = a["pred"];
            call["label"] = a["label"];
            call[outcome] = a[outcome];
            return self().attr(rate)(**call)[rate];
        };
    };
    defs.emplace("equal_odds_tpr", MetricDef{{"pred", "label", "positive_outcome_label"},
                      via_rate("true_pos_rate", "positive_outcome_label"), {"pred", "label", "positive_outcome_label"}});
    defs.emplace("equal_odds_tnr", MetricDef{{"pred", "label", "negative_outcome_label"},
                      via_rate("true_neg_rate", "negative_outcome_label"), {"pred", "label", "negative_outcome_label"}});
    defs.emplace("equal_opportunity", MetricDef{{"pred", "label", "positive_outcome_label"},
                      via_rate("true_pos_rate", "positive_outcome_label"), {"pred", "label", "positive_outcome_label"}});

    for (const builtins::Entry &entry : builtins::table()) {
        if (entry.kind != builtins::Kind::accuracy_metric && entry.kind != builtins::Kind::bias_metric) continue;
        if (entry.kernel != builtins::Kernel{kn::BiasMetric::individual_fairness}) {
            // `at` throws for a table entry without a definition, so a metric added to the table
            // must get one above.
            define_metric(m, entry, defs.at(entry.name));
            continue;
        }
        // Individual fairness is published directly: it takes `data` as its first parameter,
        // accepts extra positional arguments and looks up no calculation handler.
        publish_metric(
            m, entry,
            sp::make_function(
                {entry.name, module, "", entry.doc,
                 sp::signature({{"data", py::none()}, {"pred", py::none()}, {"args", sp::no_default(), sp::Kind::var_positional},
                                {"kwargs", sp::no_default(), sp::Kind::var_keyword}}, dict_type)},
                [](const sp::Args &a) { return individual_fairness_value(a["data"], a["pred"]); }));
    }
}

// The functions that apply a metric to the privileged and the unprivileged rows.
void publish_group_functions(py::module_ m, const std::string &module, py::object dict_type) {
    auto group_signature = [&](bool metric_required) {
        std::vector<sp::Param> params;
        for (const char *k : kGroupParams) {
            // Only metric_protected requires its metric; the other parameters of both functions
            // default to None.
            bool required = metric_required && std::string(k) == "metric";
            params.push_back({k, required ? sp::no_default() : py::object(py::none())});
        }
        // Extra arguments are accepted by both functions but used only by metric_diff, which
        // passes them to a handler.
        params.push_back({"args", sp::no_default(), sp::Kind::var_positional});
        params.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
        return sp::signature(params, dict_type);
    };
    sp::def(m, {"metric_diff", module, "", "The metric on the privileged rows minus the metric on the unprivileged rows; NaN when the unprivileged value is 0.",
                group_signature(false)},
            metric_diff);
    sp::def(m, {"metric_protected", module, "", "The metric on the privileged rows and on the unprivileged rows.",
                group_signature(true)},
            metric_protected);
    sp::def(m, {"predictions_changed", module, "", "Counts of predictions that changed outcome between an initial and a final model.",
                sp::signature({{"predi"}, {"predf"}, {"positive_outcome_label"}, {"negative_outcome_label"}})},
            predictions_changed);
}

// Neither wrapped nor added to a registry, so the function builds its name-keyed dict itself.
void publish_fairness_metrics(py::module_ m, const std::string &module, py::object dict_type) {
    sp::def(m, {"individual_fairness_cf", module, "",
                "Share of the unprivileged rows predicted negative that have a privileged row predicted positive among their 10 nearest rows, rounded to 2 decimals; NaN for fewer than 10 rows or without such rows.",
                sp::signature({{"pred", py::none()}, {"data", py::none()}, {"protected", py::none()}, {"privileged", py::none()},
                               {"unprivileged", py::none()}, {"positive_outcome_label", py::none()},
                               {"negative_outcome_label", py::none()}, {"args", sp::no_default(), sp::Kind::var_positional},
                               {"kwargs", sp::no_default(), sp::Kind::var_keyword}}, dict_type)},
            [](const sp::Args &a) -> py::object {
                py::dict result;
                result["individual_fairness_cf"] = individual_fairness_cf_value(a);
                return result;
            });
}

// Keeps the registries' sizes at import so that reset_metric_lists drops what was added since.
void publish_reset(py::module_ m, const std::string &module) {
    py::dict counts;
    counts["ACCURACY_METRICS"] = py::len(m.attr("ACCURACY_METRICS"));
    counts["BIAS_METRICS"] = py::len(m.attr("BIAS_METRICS"));
    m.attr("__final_metric_counts") = counts;
    sp::def(m, {"reset_metric_lists", module, "", "Reset metrics by removing metrics added since we loaded this module",
                sp::signature({}, py::none())},
            [](const sp::Args &) -> py::object {
                py::dict final_counts = self().attr("__final_metric_counts");
                for (const char *registry : {"ACCURACY_METRICS", "BIAS_METRICS"}) {
                    // The list is shortened in place, so others holding it see the change. Entries
                    // are taken from the end, which assumes additions were appended: with 6
                    // entries at import and 8 now, the last two go.
                    py::list entries = self().attr(registry);
                    while (py::len(entries) > final_counts[registry].cast<size_t>()) entries.attr("pop")();
                }
                return py::none();
            });
}
}  // namespace

// ------------------------------------------------------------------ counted metrics

struct CountedMetric::Plan {
    const builtins::Entry *entry;
    py::object positive, negative;
    // The types the handler lookups were made for. `score` accepts only these, because another
    // type could have a handler.
    py::object pred_type, label_type, protected_type, data_type;
    GroupPlan groups;
};

// Makes the checks that do not depend on the rows once, so `score` can skip them. `data` is
// required because `score` checks its type and length on each call.
std::optional<CountedMetric> CountedMetric::of(py::handle metric, py::handle pred, py::handle label, py::handle protected_values,
                                               py::handle data, py::handle bias_params) {
    const builtins::Entry *entry = builtins::find(metric);
    if (!entry || !builtins::counted_by(*entry) || data.is_none()) return std::nullopt;
    py::object name = metric.attr("__name__");
    if (!py::str(entry->name).equal(name)) return std::nullopt;
    GroupCall call{py::reinterpret_borrow<py::object>(pred), py::reinterpret_borrow<py::object>(label),
                   py::reinterpret_borrow<py::object>(protected_values), py::reinterpret_borrow<py::object>(data),
                   bias_params.attr("privileged"), bias_params.attr("unprivileged"),
                   bias_params.attr("positive_outcome_label"), bias_params.attr("negative_outcome_label")};
    py::object data_type = py::type::of(data);
    // The metric's own call, and metric_diff's, go to a handler registered for the data's type.
    if (!calculation_handlers::get_calculation_handler(name, data_type).is_none()) return std::nullopt;
    // group_plan, called below, does not look at this handler, but `score` also returns the
    // difference that metric_diff would give.
    if (!calculation_handlers::get_calculation_handler(py::str("metric_diff"), data_type).is_none()) return std::nullopt;
    // A metric computed through a rate calls the module's rate as it is found at the call, which
    // dispatches on the predictions' type.
    if (const char *rate = entry->handlers[1]) {
        // If the module's rate has been replaced by another function, the metric would call that
        // one, and counting would no longer give its result.
        const builtins::Entry *rate_entry = builtins::find(self().attr(rate));
        if (!rate_entry || std::string(rate_entry->name) != rate) return std::nullopt;
        if (!calculation_handlers::get_calculation_handler(py::str(rate), py::type::of(pred)).is_none()) return std::nullopt;
    }
    std::optional<GroupPlan> groups = group_plan(metric, name, call);
    if (!groups) return std::nullopt;
    CountedMetric counted;
    // Copies of a CountedMetric share this plan, including the group values once they are
    // converted.
    counted.plan_ = std::make_shared<Plan>(Plan{entry, call.positive, call.negative, py::type::of(pred), py::type::of(label),
                                                py::type::of(protected_values), data_type, std::move(*groups)});
    return counted;
}

std::optional<CountedMetric::Scores> CountedMetric::score(py::handle pred, py::handle label, py::handle protected_values,
                                                          py::handle data) const {
    // The method is const, but the plan is reached through a pointer, so the first call can still
    // store the converted group values in it.
    Plan &plan = *plan_;
    if (!py::type::of(pred).is(plan.pred_type) || !py::type::of(label).is(plan.label_type) ||
        !py::type::of(protected_values).is(plan.protected_type) || !py::type::of(data).is(plan.data_type) ||
        py::len(data) != py::len(pred))
        return std::nullopt;
    // Runs before the overall value, since it also confirms that the columns are real vectors of
    // one length.
    auto groups = counted_group_values(plan.groups, pred, label, protected_values);
    if (!groups) return std::nullopt;
    Scores scores;
    auto kernel = plan.entry->kernel;
    // Accuracy and demographic parity are told apart by kernel. What remains is a rate, where only
    // the sign matters, and it is computed without going through Python because `of` has ruled out
    // handlers and a replaced rate.
    if (kernel == builtins::Kernel{kn::AccuracyMetric::accuracy}) scores.value = accuracy_value(pred, label);
    else if (kernel == builtins::Kernel{kn::BiasMetric::demographic_parity})
        scores.value = demographic_parity_value(pred, plan.positive);
    else if (plan.groups.kind == kn::GroupCount::true_negative) scores.value = rate_value(pred, label, plan.negative, false);
    else scores.value = rate_value(pred, label, plan.positive, true);
    py::object priv = sp::float64(groups->first), unpriv = sp::float64(groups->second);
    scores.groups = py::make_tuple("privileged", priv, "unprivileged", unpriv);
    // Keeps metric_diff's rule that an unprivileged value of 0 gives NaN; the tuple above has the
    // form metric_protected returns.
    scores.difference = groups->second == 0 ? sp::nan64() : sp::float64(groups->first - groups->second);
    return scores;
}

// Needs at least 10 rows, which callers have to check first. Scaling gives each varying column
// unit variance, so a column with large numbers does not decide the distances alone.
py::object nearest_rows(py::handle features, py::handle query) {
    py::object scaler = sp::cached_attr("sklearn.preprocessing", "StandardScaler")();
    scaler.attr("fit")(features);
    py::object scaled = scaler.attr("transform")(features);
    py::object search = sp::cached_attr("sklearn.neighbors", "NearestNeighbors")(py::arg("n_neighbors") = 10,
                                                                                  py::arg("algorithm") = "ball_tree");
    search.attr("fit")(scaled);
    // `query` picks which rows to ask about, while the search still covers all of them. kneighbors
    // returns distances and indices; item 1 is the index table, with 10 columns per queried row.
    return search.attr("kneighbors")(query.is_none() ? scaled : scaled[query])[py::int_(1)];
}

void publish(py::module_ m) {
    std::string module = m.attr("__name__").cast<std::string>();
    py::object dict_type = py::type::of(py::dict());
    publish_registries(m, module);
    publish_builtin_metrics(m, module, dict_type);
    publish_group_functions(m, module, dict_type);
    publish_fairness_metrics(m, module, dict_type);
    // Records the registry sizes, so a built-in appended after this point would be taken for a
    // later addition and dropped by reset_metric_lists.
    publish_reset(m, module);
}

}  // namespace ruko::metrics
