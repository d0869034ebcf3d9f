/*
 * Holds what the pipeline steps have in common. make_step turns a StepSpec into a Python class
 * whose constructor stores its parameters and whose execute calls the spec's C++ function. Around
 * it are helpers that those functions can use: the "all" segment and threshold entries kept in the
 * store, conversions from boolean masks to flags or row positions, and the metric and
 * false-negative figures. publish registers the step families on the module.
 */
#include "ruko/pipelines/steps.h"
#include "kernels/segment_measures.h"

#include "ruko/metrics.h"
#include "ruko/pipeline.h"
#include "ruko/support/arrays.h"
#include "ruko/support/text_codes.h"

namespace ruko::pipelines::steps {
namespace sp = ruko::support;

py::object make_step(py::module_ m, const StepSpec &spec) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), spec.name);
    std::vector<sp::Param> params;
    for (const StepParam &p : spec.params)
        params.push_back({p.name, p.default_value,
                          spec.keyword_only ? sp::Kind::keyword_only : sp::Kind::positional_or_keyword, p.annotation,
                          p.make_default});
    if (spec.init_kwargs) params.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
    // The constructor lambda lives on in the Python class after `spec` may be gone, so it captures
    // copies of what it needs.
    std::vector<StepParam> stored = spec.params;
    auto finish = spec.finish_init;
    bool init_kwargs = spec.init_kwargs;
    c.method("__init__", params, [stored, finish, init_kwargs](const sp::Args &a) {
        py::object self = a["self"];
        if (init_kwargs) self.attr("kwargs") = a["kwargs"];
        // Values are read by parameter name but may be stored under another attribute name. Where
        // `replace_false` is set, any falsy argument (None, 0, an empty list) is swapped for a
        // fresh result of that function, so instances need not share a mutable default.
        for (const StepParam &p : stored) {
            py::object value = a[p.name.c_str()];
            if (p.replace_false && !py::bool_(value)) value = p.replace_false();
            self.attr((p.attribute.empty() ? p.name : p.attribute).c_str()) = value;
        }
        // Runs last, when all parameters are already attributes of `self`, and can still read the
        // raw arguments from `a`.
        if (finish) finish(self, a);
        return py::none();
    });
    if (spec.extra) spec.extra(c);
    std::vector<sp::Param> execute_params{{"log", sp::no_default(), sp::Kind::positional_or_keyword, spec.log_annotation},
                                          {"pipeline"}};
    if (spec.execute_kwargs) execute_params.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
    sp::FunctionSpec fn = c.spec("execute", spec.execute_doc);
    // The signature is assembled by hand here, so `self` has to be put in front explicitly.
    execute_params.insert(execute_params.begin(), sp::Param{"self"});
    fn.signature = sp::signature(execute_params, spec.execute_returns);
    Execute execute = spec.execute;
    // The Python method may accept extra keywords, but the C++ function receives just self, log
    // and pipeline, and the result is None whatever `execute_returns` annotates.
    c.ns["execute"] = sp::make_function(fn, [execute](const sp::Args &a) {
        execute(a["self"], a["log"], a["pipeline"]);
        return py::none();
    });
    return c.make_abc(m, py::make_tuple(pipeline::step_class()), spec.doc);
}

// `made` says whether the store already has its segment maps. If not, both are set to new dicts
// together, so passing false for a store that has them would discard their entries.
std::pair<py::object, py::object> masks_with_all(py::object store, bool made) {
    if (!made) {
        store.attr("segment_masks") = py::dict();
        store.attr("segment_business_rules") = py::dict();
    }
    py::object masks = store.attr("segment_masks"), rules = store.attr("segment_business_rules");
    // Masks and rules get their "all" entry together, and a second call leaves both as they are.
    // The mask is an empty array, not one flag per row, so its length says nothing about the
    // number of rows.
    if (!masks.contains("all")) {
        masks["all"] = sp::numpy().attr("array")(py::list());
        rules["all"] = "all";
    }
    return {masks, rules};
}

void add_all_rows_segment(py::object pipeline, py::object dataset) {
    py::object store = pipeline.attr("store");
    // Testing `segment_masks` alone stands for both maps, as masks_with_all creates them as a
    // pair.
    auto [masks, rules] = masks_with_all(store, py::hasattr(store, "segment_masks"));
    // The sample count is taken from the dataset because the "all" mask made above is empty.
    py::object segment = sp::cached_attr("ruko.pipeline_output", "SegmentBuilder")()
                             .attr("reset")()
                             .attr("add_name")("all")
                             .attr("add_business_rule")(rules["all"])
                             .attr("add_global_tag")(true)
                             .attr("add_mask")(masks["all"])
                             .attr("add_number_of_samples")(dataset.attr("number_of_samples"))
                             .attr("build")();
    pipeline.attr("add_segment")(segment);
}

void add_thresholds(py::object store, const char *step_name, const std::vector<std::pair<const char *, py::object>> &entries) {
    // Ensures there is a list to append to; each entry is a (step name, threshold name, value)
    // triple, and entries from several steps gather in the same list.
    store.attr("set_default")("thresholds", py::list());
    py::object thresholds = store.attr("thresholds");
    for (const auto &[name, value] : entries) thresholds.attr("append")(py::make_tuple(step_name, name, value));
}

// Gives one byte per row, 0 or 1, in a vector that does not depend on the Python array. Going
// through bool first makes a value such as 5 count as 1.
std::vector<std::uint8_t> mask_flags(py::handle mask, size_t n) {
    py::object as_bool = sp::cached_attr("numpy", "asarray")(mask, py::arg("dtype") = sp::cached_attr("numpy", "bool_"));
    py::array_t<std::uint8_t> a = sp::as_contiguous<std::uint8_t>(as_bool.attr("astype")("uint8"));
    // Raises an IndexError worded like numpy's, for example for a mask of 3 flags over a table of
    // 5 rows.
    if (a.ndim() != 1 || static_cast<size_t>(a.size()) != n)
        sp::raise(PyExc_IndexError, "boolean index did not match indexed array along axis 0; size of axis is " +
                                         std::to_string(n) + " but size of corresponding boolean axis is " +
                                         std::to_string(a.size()));
    return std::vector<std::uint8_t>(a.data(), a.data() + n);
}

// Turns a mask into the row numbers of its set flags, so [True, False, True] gives 0 and 2. A
// contiguous mask of the right length is read where it lies; anything else takes the copying path.
std::vector<std::uint32_t> mask_rows(py::handle mask, size_t n) {
    py::array flags = sp::cached_attr("numpy", "asarray")(mask, py::arg("dtype") = sp::cached_attr("numpy", "bool_"));
    bool in_place = flags.ndim() == 1 && static_cast<size_t>(flags.size()) == n &&
                    (flags.flags() & py::array::c_style) && flags.itemsize() == 1;
    // A view with gaps, such as every second element of an array, cannot be read as a plain byte
    // run and is copied. A mask of the wrong shape or length also comes here, so that mask_flags
    // raises its error.
    if (!in_place) {
        std::vector<std::uint8_t> copied = mask_flags(mask, n);
        return ruko::kernels::selected_rows(copied.data(), n);
    }
    const auto *data = static_cast<const std::uint8_t *>(flags.data());
    // `flags` keeps the array alive while the lock is released, so `data` stays valid during the
    // scan.
    return sp::without_gil([&] { return ruko::kernels::selected_rows(data, n); });
}

// Unlike mask_rows, this answers None instead of raising when the mask is not an array, is not
// one-dimensional or has the wrong length, so callers must check for None before using the
// positions.
py::object mask_positions(const py::object &mask, size_t n) {
    if (!py::isinstance<py::array>(mask)) return py::none();
    py::array flags = py::reinterpret_borrow<py::array>(mask);
    if (flags.ndim() != 1 || static_cast<size_t>(flags.size()) != n) return py::none();
    return sp::cached_attr("numpy", "flatnonzero")(flags);
}

bool holds(py::object store, const char *key) { return py::hasattr(store, key); }

// Identifies a step by its pipeline's id and its place in the steps list. The match is by object
// identity, so an equal but separate step is not found; a step listed twice gives its first
// position. A missing id, or steps that are not a list, gives None.
py::object step_maker(py::handle step, py::handle pipeline) {
    py::object id = py::getattr(pipeline, "id", py::none());
    py::object steps = py::getattr(pipeline, "steps", py::none());
    if (id.is_none() || !py::isinstance<py::list>(steps)) return py::none();
    py::ssize_t position = 0;
    for (py::handle s : steps) {
        if (s.is(step)) return py::make_tuple(id, position);
        ++position;
    }
    return py::none();
}

namespace {
bool listed(const std::string &name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

std::int64_t count(py::handle mask) { return sp::cached_attr("numpy", "count_nonzero")(mask).cast<std::int64_t>(); }
using sp::both;
// 100 * part / whole, NaN for a group without positive rows.
double percentage(double part, double whole) { return whole == 0 ? sp::kNaN : 100.0 * part / whole; }
// Negative values become the integer 0; NaN and negative zero stay.
py::object floored(double v) { return v < 0 ? py::object(py::int_(0)) : py::object(py::float_(v)); }
}  // namespace

// Sorts each metric into up to three result lists by its name: accuracy goes to `computed` and
// `per_group`, equal_opportunity to `diff` and `per_group`, individual_fairness_cf to `computed`
// alone. The lists can therefore differ in length, and the same index need not mean the same
// metric. `keywords` is called anew for each metric call.
MetricResults compute_metrics(py::handle metrics, const std::function<py::dict()> &keywords) {
    MetricResults r;
    for (py::handle metric : metrics) {
        std::string name = py::str(metric.attr("__name__"));
        if (!listed(name, {"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"})) r.computed.append(metric(**keywords()));
        if (!listed(name, {"accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf"}))
            r.diff.append(ruko::metrics::metric("metric_diff")(py::arg("metric") = metric, **keywords()));
        if (name != "individual_fairness_cf")
            r.per_group.append(ruko::metrics::metric("metric_protected")(py::arg("metric") = metric, **keywords()));
    }
    return r;
}

py::dict metric_keywords(py::handle pred, py::handle label, py::handle protected_values, py::handle data,
                         py::handle bias_params) {
    py::dict kw;
    kw["pred"] = pred;
    kw["label"] = label;
    kw["protected"] = protected_values;
    kw["data"] = data;
    for (const char *field : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        kw[field] = bias_params.attr(field);
    return kw;
}

// None and an empty list both lead to true_pos_rate alone; a filled list is returned as the same
// object, not a copy.
py::object metrics_or_default(py::handle metrics) {
    if (truthy(metrics)) return py::reinterpret_borrow<py::object>(metrics);
    py::list defaults;
    defaults.append(ruko::metrics::metric("true_pos_rate"));
    return defaults;
}

// Example: if 10 of 100 privileged positives and 30 of 120 unprivileged positives are missed, the
// percentages are 10 and 25 and the gap is 15. That makes 30 * 15 / 100 = 4.5 mislabelled and a
// gain of 100 * 4.5 / 120 = 3.75.
FalseNegativeKpis false_negative_kpis(py::handle predicted, py::handle actual, py::handle protected_values,
                                      py::handle bias_params) {
    py::object isin = sp::cached_attr("numpy", "isin");
    py::object positive = sp::equals(sp::as_array(actual), bias_params.attr("positive_outcome_label"));
    // A miss is an actual positive predicted as negative, so each group's misses are a subset of
    // its positives and its percentage stays between 0 and 100.
    py::object missed = both(sp::equals(sp::as_array(predicted), bias_params.attr("negative_outcome_label")), positive);
    // pandas' NA as None, which is in no group, where comparing NA raises.
    py::array groups_of = sp::pandas_na_as_none(sp::as_array(protected_values));
    py::object privileged = isin(groups_of, bias_params.attr("privileged"));
    py::object unprivileged = isin(groups_of, bias_params.attr("unprivileged"));
    auto fn_privileged = static_cast<double>(count(both(missed, privileged)));
    auto positive_privileged = static_cast<double>(count(both(positive, privileged)));
    auto fn_unprivileged = static_cast<double>(count(both(missed, unprivileged)));
    auto positive_unprivileged = static_cast<double>(count(both(positive, unprivileged)));
    // A group without positives has a NaN percentage, which carries through the gap to the
    // mislabelled count and the gain.
    FalseNegativeKpis k{};
    k.percentage_privileged = percentage(fn_privileged, positive_privileged);
    k.percentage_unprivileged = percentage(fn_unprivileged, positive_unprivileged);
    // Negative when the privileged group is missed more often. The struct keeps the sign; it is
    // dropped when the figures are written out.
    k.gap = k.percentage_unprivileged - k.percentage_privileged;
    // The mislabelled unprivileged count, not the unprivileged positives, is the multiplier.
    k.mislabeled = fn_unprivileged * k.gap / 100.0;
    k.gain = percentage(k.mislabeled, positive_unprivileged);
    return k;
}

void write_false_negative_kpis(py::handle kpis, const FalseNegativeKpis &k) {
    kpis[py::str("percentage_fn_privileged")] = k.percentage_privileged;
    kpis[py::str("percentage_fn_unprivileged")] = k.percentage_unprivileged;
    // The two percentages above cannot be negative and are written as they are, while these three
    // can: a gap of -5 is stored as the integer 0.
    kpis[py::str("diff_priv_unpriv_due_mislabel")] = floored(k.gap);
    kpis[py::str("nr_customers_mislabeled_due_bias")] = floored(k.mislabeled);
    kpis[py::str("additional_good_customers_potential_gain")] = floored(k.gain);
}

void publish(py::module_ m) {
    // Definitions reach `m` in call order, with the segment steps split into two parts around the
    // repair, stats and leakage ones.
    data::publish(m);
    segments::publish_head(m);
    repair::publish(m);
    stats::publish_neighbors(m);
    stats::publish(m);
    leakage::publish(m);
    segments::publish_tail(m);
}

}  // namespace ruko::pipelines::steps
