/*
 * Measures drift between two datasets, per feature or for the target, and tests the values against
 * threshold intervals. Each pipeline builds a calculation step and then a test step, which share
 * nothing but the store: the first writes the values under a key that the second reads. The
 * calculation computes built-in measures on values prepared once for the whole scan where it can,
 * and otherwise calls each measure on the columns. The threshold test and the argument helpers
 * outside the unnamed namespace also serve the concept drift pipeline.
 */
#include "ruko/pipelines/identify_drift_pipeline.h"

#include <cmath>
#include <optional>

#include "kernels/binning.h"
#include "ruko/pipeline.h"
#include "ruko/pipeline_output.h"
#include "ruko/pipelines/detail/drift_preparation.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/arrays.h"
#include "ruko/support/name_lists.h"
#include "ruko/support/real_values.h"

namespace ruko::pipelines::identify_drift_pipeline {
namespace sp = ruko::support;
namespace kn = ruko::kernels;
using steps::StepParam;
using steps::StepSpec;
namespace prep = ruko::pipelines::drift_preparation;

namespace {

using sp::truthy;
using pipeline_output::output;
// Default factory for `threshold_lookup`: it makes a new dict at each call, so steps built with
// the default do not share one.
py::object new_dict() { return py::dict(); }

// ---------------------------------------------------------------- threshold test

struct Side {
    std::string key;   // the aggregate's key within the step
    std::string name;  // the aggregate's and its issues' name
};

// One execution of a threshold test. The methods have to be called in the order
// `test_drift_values` uses: the measures are collected first, because the aggregates and the
// segment tags are made from them, and the aggregates are handed over last, when their counts are
// complete. The `DriftTest` is held by reference and must outlive the run.
class ThresholdRun {
  public:
    ThresholdRun(py::object step, py::object pipeline, const DriftTest &test)
        : step_(std::move(step)), pipeline_(std::move(pipeline)), test_(test) {
        lookup_ = step_.attr("threshold_lookup");
        default_interval_ = step_.attr("threshold_interval");
        ignore_lower_ = truthy(step_.attr("ignore_lower_threshold"));
        ignore_upper_ = truthy(step_.attr("ignore_upper_threshold"));
        py::object lower_tested = step_.attr("lower_tested_measures");
        // Turned into a set for the membership test in `ignores_lower`. None leaves the set empty,
        // so the flag alone decides.
        if (!lower_tested.is_none()) lower_tested_ = sp::builtin("set")(lower_tested);
        builder_ = output("IssueBuilder")();
    }

    // measures_lookup: measure name -> callable; a later callable of one name replaces the
    // earlier one and keeps its place.
    void collect_measures() {
        // Keyed by the callable's `__name__`. That name has to equal the one the measure reports
        // with its value, since `test` looks up the callable and the aggregates by the reported
        // name.
        for (py::handle measure : step_.attr(test_.measures_field)) measures_[measure.attr("__name__")] = measure;
    }

    // Makes up to two aggregates per measure, the below side first, and none for a side that is
    // ignored. Two measures with both sides tested give four; with the upper side ignored they
    // give two.
    void create_aggregates() {
        py::object aggregate_class = output("IssueAggregate");
        for (auto item : measures_) {
            py::object interval = interval_of(item.first);
            for (bool below : {true, false}) {
                if (below ? ignores_lower(item.first) : ignore_upper_) continue;
                Side s = side(item.first, below);
                // Measures share the aggregate name of a side, so the dict uses the longer key,
                // which includes the measure.
                aggregates_[py::str(s.key)] = aggregate_class(py::arg("name") = s.name, py::arg("threshold") = interval,
                                                              py::arg("measure") = item.second);
            }
        }
    }

    void report_segments() {
        py::object store = pipeline_.attr("store");
        py::object masks = store.attr("segment_masks");
        py::object rules = store.attr("segment_business_rules");
        py::set tags;
        // Every segment is tagged with the names of all measures in this test.
        for (auto item : measures_) tags.add(item.first);
        py::object builder = output("SegmentBuilder")();
        for (py::handle label : masks) {
            // The "all" segment takes its size from `global_segment_size`, which
            // `prepare_segments` stores, and is tagged global. Other labels are reported with 0
            // samples.
            bool all = py::str("all").equal(label);
            // One builder serves all segments, so it is cleared before each to keep the last
            // segment's values out of the next.
            builder.attr("reset")();
            builder.attr("add_name")(label)
                .attr("add_tag")(tags)
                .attr("add_business_rule")(rules[label])
                .attr("add_mask")(masks[label])
                .attr("add_global_tag")(all)
                .attr("add_number_of_samples")(all ? py::object(store.attr("global_segment_size")) : py::object(py::int_(0)));
            pipeline_.attr("add_segment")(builder.attr("build")());
        }
    }

    void test_values(py::object log) {
        py::object values = pipeline_.attr("store").attr(test_.values_key);
        // Target values are one flat dict from measure to value, and no feature is passed on. The
        // other layouts nest that dict under each feature name.
        if (test_.layout == Layout::target) {
            for (auto entry : values.attr("items")()) test(py::none(), entry[py::int_(0)], entry[py::int_(1)]);
            return;
        }
        for (auto feature : values.attr("items")()) {
            py::object f = feature[py::int_(0)], measures = feature[py::int_(1)];
            if (test_.layout == Layout::concept_feature)
                log.attr("info")(py::str("Testing concept drift for ") + py::str(f));
            for (auto entry : measures.attr("items")()) {
                py::object m = entry[py::int_(0)], v = entry[py::int_(1)];
                if (test_.layout == Layout::per_feature) {
                    log.attr("info")(py::str(m) + py::str(" for ") + py::str(f) + py::str(" = ") + py::str(v));
                    log.attr("info")(py::str("Threshold = ") + py::str(interval_of(m)));
                }
                test(f, m, v);
            }
        }
    }

    // Runs after the tests, when each aggregate holds its counts. Aggregates without a tested
    // value are handed over as well.
    void hand_over_aggregates() {
        for (auto item : aggregates_) pipeline_.attr("add_aggregate_issue")(item.second);
    }

  private:
    py::object interval_of(py::handle m) const {
        // An entry in the lookup replaces the default interval as a whole. With a lookup of
        // {"psi": (0.0, 0.2)} and a default of (0.5, 1.0), psi is tested against 0.0 and 0.2, and
        // the other measures against 0.5 and 1.0.
        if (!lookup_.is_none() && lookup_.contains(m)) return lookup_[m];
        return default_interval_;
    }

    // The lower side of a measure named in lower_tested_measures is tested whatever the flag says.
    bool ignores_lower(py::handle m) const { return ignore_lower_ && !lower_tested_.contains(m); }

    // For the feature test, measure psi and the below side, the key is
    // "feature_drift_(psi)_below_threshold" and the name "feature_drift_below_threshold".
    Side side(py::handle m, bool below) const {
        std::string which = below ? "below" : "above";
        return {std::string(test_.prefix) + "_(" + std::string(py::str(m)) + ")_" + which + "_threshold",
                std::string(test_.prefix) + "_" + which + "_threshold"};
    }

    // None when the side is ignored or when a measure reports a name that is not among the
    // collected ones. Callers then skip the counting.
    py::object aggregate(py::handle m, bool below) const {
        py::str key(side(m, below).key);
        return aggregates_.contains(key) ? py::object(aggregates_[key]) : py::object(py::none());
    }

    void count_tested(py::handle m, bool below) const {
        py::object a = aggregate(m, below);
        if (!a.is_none()) a.attr("add_issue_tested")();
    }

    static bool less(py::handle a, py::handle b) {
        return sp::compare(a, b, Py_LT);
    }

    // Puts one value on one of three paths: within the interval, below it or above it. A value
    // within counts as tested on both sides. A value outside becomes an issue of its side and
    // still counts as tested on the other, so each existing aggregate hears of the value once.
    void test(py::object f, py::object m, py::object v) {
        py::object interval = interval_of(m);
        auto [lower, upper] = sp::unpack_pair(interval);
        // A measure without a value (None: psi of an empty sample) is tested as NaN. NaN is
        // beyond the upper side where that side is tested: a measure that could not be computed
        // must not pass silently. With the upper side ignored it is no finding.
        if (v.is_none()) v = py::float_(std::nan(""));
        // NaN is the float that is unequal to itself. The flag keeps NaN out of `min` and `max`
        // below, whose answer would depend on the order of the arguments.
        bool nan = sp::compare(v, v, Py_NE);
        py::object min_threshold = lower, max_threshold = upper;
        py::object builtin_min = sp::builtin("min"), builtin_max = sp::builtin("max");
        // An ignored lower side is switched off by moving its bound down to the value: with v =
        // 0.2 and lower = 0.5 the bound becomes 0.2, and v is not less than itself.
        if (!nan && ignores_lower(m)) min_threshold = builtin_min(v, lower);
        if (!nan && ignore_upper_) {
            min_threshold = lower;
            // The same for the upper side: with v = 1.4 and upper = 1.0 the bound becomes 1.4.
            max_threshold = builtin_max(v, upper);
        }
        bool below_side;
        // Both bounds belong to the interval. For (0.5, 1.0) the values 0.5 and 1.0 pass, 0.49 is
        // below and 1.01 is above. For NaN only the upper flag decides.
        if (nan ? ignore_upper_ : (!less(v, min_threshold) && !less(max_threshold, v))) {
            count_tested(m, true);
            count_tested(m, false);
            return;
        } else if (!nan && less(v, min_threshold)) {
            // The value did pass the upper side, so that aggregate counts a test. The lower one
            // receives the issue further down.
            count_tested(m, false);
            below_side = true;
        } else {
            // Reached by values above the interval and by NaN with the upper side tested.
            count_tested(m, true);
            below_side = false;
        }
        Side s = side(m, below_side);
        // The issue carries the callable itself, or None when the reported name is not among the
        // collected measures.
        py::object callable = measures_.contains(m) ? py::object(measures_[m]) : py::object(py::none());
        builder_.attr("reset")();
        py::object b = builder_.attr("add_issue_name")(s.name);
        if (test_.layout != Layout::target) b = b.attr("add_feature_name")(f);
        // The issue shows the measure's original interval, not the bounds moved above for an
        // ignored side.
        py::object issue =
            b.attr("add_measure")(callable, v).attr("add_segment")("all").attr("add_threshold")(interval).attr("build")();
        py::object a = aggregate(m, below_side);
        if (!a.is_none()) a.attr("add_issue_found")(issue);
        // The issue goes to the pipeline even when there is no aggregate to count it.
        pipeline_.attr("add_issue")(issue);
    }

    py::object step_, pipeline_;
    const DriftTest &test_;
    py::object lookup_, default_interval_, builder_;
    bool ignore_lower_ = false, ignore_upper_ = false;
    py::set lower_tested_;
    py::dict measures_, aggregates_;
};

// ---------------------------------------------------------------- calculation

// Equal-width bins cannot hold an infinite value, whatever the spread of the others.
[[noreturn]] void raise_unbinnable(py::handle name, double lo, double hi) {
    sp::raise_value_error(kn::unbinnable_message(py::str(name), lo, hi));
}

// Shared by the prepared path and the called path, so the log reads the same whichever one a
// column takes.
void log_breakpoints(py::object log, py::handle name) {
    log.attr("info")(py::str("Calculated breakpoints for ") + py::str(name));
}

// Edges of the continuous column `name` over both datasets (the base dataset asked first).
py::object breakpoints(py::object log, py::object base, py::object comparison, py::object name) {
    // Row counts, spread and limits are taken over both datasets together, because the two samples
    // can be compared bin by bin only if they are cut at the same edges.
    double rows = py::float_(base.attr("number_of_samples")).cast<double>() +
                  py::float_(comparison.attr("number_of_samples")).cast<double>();
    double spread = py::float_(base.attr("feature_combined_std")(comparison, name)).cast<double>();
    py::object builtin_max = sp::builtin("max"), builtin_min = sp::builtin("min");
    double hi = py::float_(builtin_max(base.attr("feature_max")(name), comparison.attr("feature_max")(name))).cast<double>();
    double lo = py::float_(builtin_min(base.attr("feature_min")(name), comparison.attr("feature_min")(name))).cast<double>();
    std::vector<double> edges;
    // A false return means that no edges could be made for this range, and the error names the
    // column with its limits.
    if (!kn::scott_edges(spread, rows, lo, hi, prep::kMaxBins, edges)) raise_unbinnable(name, lo, hi);
    log_breakpoints(log, name);
    return sp::to_array(edges);
}

std::pair<py::object, py::object> pair_of(py::object datasets) {
    // Checked up front, so a third dataset raises an error instead of being left out of the
    // comparison unnoticed.
    if (py::len(datasets) != 2)
        sp::raise_value_error("A drift calculation needs exactly two datasets, not " + std::to_string(py::len(datasets)));
    return {datasets[py::int_(0)], datasets[py::int_(1)]};
}

// Calls one measure on two columns of `place` `where` (the feature or the target of that name)
// and takes its result apart as (name, value); a value that is no number is refused.
std::pair<py::object, py::object> measure_call(py::handle measure, py::object base_values, py::object comparison_values,
                                               bool categorical, py::object edges, py::object kwargs, const char *place,
                                               py::handle where) {
    py::dict call_kwargs;
    // These two keywords are set by the scan itself. `breakpoints` is None for a categorical
    // column, which has no bins.
    call_kwargs["is_categorical"] = py::bool_(categorical);
    call_kwargs["breakpoints"] = edges;
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
        // Without this test an extra keyword named `breakpoints` would replace the shared edges.
        // It raises a TypeError, as Python does for a repeated argument.
        if (call_kwargs.contains(item.first))
            sp::raise_type_error("a measure call got multiple values for keyword argument '" +
                                 std::string(py::str(item.first)) + "'");
        call_kwargs[item.first] = item.second;
    }
    py::object result = py::reinterpret_borrow<py::object>(measure)(base_values, comparison_values, **call_kwargs);
    auto taken = sp::unpack_pair(result);
    // The source is passed as a lambda, so the measure, the place and the column name are put
    // together only if the check asks for them.
    sp::check_real_value(taken.second, true, [&] {
        return sp::ValueSource{"drift measure", taken.first, place, py::reinterpret_borrow<py::object>(where)};
    });
    return taken;
}

// The scan's shared preparation: which measures read prepared values, and the prepared pairs.
struct Preparation {
    prep::Plan plan;                  // per measure
    std::vector<py::object> names;    // per measure: the name a prepared measure reports
    // Index i of `pairs` answers index i of `requests`. The callers rely on this: the feature scan
    // adds its features in order and then uses the feature's index.
    std::vector<prep::PairRequest> requests;
    std::vector<prep::PreparedPair> pairs;

    // Whether the scan of `base` and `comparison` with `measures` has anything to prepare.
    bool start(py::object base, py::object comparison, py::object measures, py::object kwargs) {
        // Both datasets must be readable this way, as one prepared pair draws on both. After a
        // false return `pairs` stays empty and the caller computes every column through the
        // measure calls.
        if (!prep::reads_natively(base) || !prep::reads_natively(comparison)) return false;
        plan = prep::measure_plan(measures, kwargs, sp::cached_attr("pandas", "Series"));
        bool any = false;
        for (auto kind : plan) {
            any = any || kind;
            // A measure that is not built in gets None here, which keeps `plan` and `names` index
            // for index in step with the measures.
            names.push_back(kind ? prep::builtin_name(*kind) : py::object(py::none()));
        }
        return any;
    }

    // Adds a column pair; one that cannot be read is left to the measures' calls, which raise
    // the reading error in their turn.
    void add(std::function<py::object(py::object)> read, py::object base, py::object comparison, py::object name,
             bool categorical) {
        prep::PairRequest request;
        request.name = name;
        request.categorical = categorical;
        try {
            request.base_values = read(base);
            request.comparison_values = read(comparison);
        } catch (py::error_already_set &) {
            // Both sides are cleared even if only the second read failed, so a request is never
            // half filled.
            request.base_values = request.comparison_values = py::none();
        }
        requests.push_back(std::move(request));
    }

    void run(py::object base, py::object comparison) {
        bool binned = false, ks = false;
        // Finds out which forms of the values the built-in measures need, so that the others are
        // not prepared. A plan with kolmogorov_smirnov alone asks for `ks` and not for `binned`;
        // adding any other built-in measure asks for both.
        for (auto kind : plan) {
            if (!kind) continue;
            bool is_ks = *kind == kernels::DriftMeasure::kolmogorov_smirnov;
            ks = ks || is_ks;
            binned = binned || !is_ks;
        }
        // The total over both datasets, as in `breakpoints`, so that both paths start from the
        // same row count.
        double rows = py::float_(base.attr("number_of_samples")).cast<double>() +
                      py::float_(comparison.attr("number_of_samples")).cast<double>();
        pairs = prep::prepare(base, comparison, requests, rows, binned, ks);
    }

    // Runs every measure (or only measure `only`) on prepared pair i into `values`, logging its
    // breakpoints first when it is continuous.
    void measure(size_t i, py::object log, py::dict values, py::object measures, py::object kwargs, const char *place,
                 std::optional<size_t> only = std::nullopt) {
        const prep::PreparedPair &pair = pairs[i];
        py::object edges = py::none();
        if (!pair.categorical) {
            // The error is raised here and not during preparation, so it comes at the column's own
            // turn, after the columns before it have been worked through.
            if (!pair.real.binned) raise_unbinnable(requests[i].name, pair.real.lo, pair.real.hi);
            log_breakpoints(log, requests[i].name);
            edges = prep::edges_of(pair);
        }
        size_t j = 0;
        for (py::handle m : measures) {
            // `j` is the index into `plan` and `names`, so it has to advance for skipped measures
            // too.
            if (only && j != *only) {
                ++j;
                continue;
            }
            if (plan[j]) {
                // A built-in measure reads the prepared pair. Other measures are called on the
                // original columns with the same edges, so all measures of a column see the same
                // bins.
                values[names[j]] = prep::builtin_value(*plan[j], pair);
            } else {
                auto [name, value] = measure_call(m, requests[i].base_values, requests[i].comparison_values,
                                                  pair.categorical, edges, kwargs, place, requests[i].name);
                values[name] = value;
            }
            ++j;
        }
    }
};

// Works in two passes: first it prepares all columns together where both datasets allow it, then
// it goes through the features in order and uses the prepared pair or falls back to calling the
// measures.
void calculate_feature_drift(py::object step, py::object log, py::object pipeline) {
    auto [base, comparison] = pair_of(step.attr("datasets"));
    py::object store = pipeline.attr("store");
    prepare_segments(store, base);
    py::object categorical = base.attr("categorical_features");
    py::object measures = step.attr("drift_measures"), kwargs = step.attr("kwargs");
    py::list features(step.attr("features"));
    Preparation prepared;
    if (prepared.start(base, comparison, measures, kwargs)) {
        // Fixes the feature name and leaves the dataset open, so `add` can read the same column
        // from both datasets.
        auto read = [](py::object name) { return [name](py::object d) { return d.attr("feature")(name); }; };
        for (py::handle f : features) {
            py::object name = py::reinterpret_borrow<py::object>(f);
            // The base dataset alone decides whether a feature is categorical, here and on the
            // fallback path, so both columns are treated alike.
            prepared.add(read(name), base, comparison, name, categorical.contains(name));
        }
        prepared.run(base, comparison);
    }
    py::dict result;
    for (size_t i = 0; i < features.size(); ++i) {
        py::object name = features[i];
        py::dict values;
        // Entered before the values are computed, which keeps the results in feature order.
        result[name] = values;
        // The size test covers a scan without preparation, where `pairs` is empty. A pair that
        // could not be prepared takes the path below as well.
        if (i < prepared.pairs.size() && prepared.pairs[i].prepared) {
            prepared.measure(i, log, values, measures, kwargs, "feature");
            continue;
        }
        // A column whose reading failed in `add` is read again here without a handler, so its
        // error now reaches the caller.
        py::object base_values = base.attr("feature")(name), comparison_values = comparison.attr("feature")(name);
        bool is_categorical = categorical.contains(name);
        // Made once per feature and shared by all its measures.
        py::object edges = is_categorical ? py::object(py::none()) : breakpoints(log, base, comparison, name);
        for (py::handle measure : measures) {
            auto [measure_name, value] =
                measure_call(measure, base_values, comparison_values, is_categorical, edges, kwargs, "feature", name);
            values[measure_name] = value;
        }
    }
    // The key is the one `kFeatureTest` names for its values; changing one without the other would
    // leave the test without its input.
    store.attr("drift_measures") = result;
    log.attr("info")("Calculated drift measures.");
}

void calculate_target_drift(py::object step, py::object log, py::object pipeline) {
    auto [base, comparison] = pair_of(step.attr("datasets"));
    py::object store = pipeline.attr("store");
    prepare_segments(store, base);
    py::object target_name = base.attr("target_name");
    py::object kwargs = step.attr("kwargs");
    py::object measures = step.attr("drift_measures");
    py::dict result;
    Preparation prepared;
    // With no measures there is nothing to prepare, and the target is not read at all.
    if (py::len(measures) > 0 && prepared.start(base, comparison, measures, kwargs)) {
        // The only request of this scan, so its pair has index 0.
        prepared.add([](py::object d) { return py::object(d.attr("target")); }, base, comparison, target_name,
                     truthy(base.attr("target_categorical")));
        prepared.run(base, comparison);
    }
    if (!prepared.pairs.empty() && prepared.pairs[0].prepared) {
        // The breakpoints line is logged once per measure, as the target's edges are made per measure.
        for (size_t j = 0; j < prepared.plan.size(); ++j) prepared.measure(0, log, result, measures, kwargs, "target", j);
    } else {
        for (py::handle measure : measures) {
            // Read and binned inside the loop, once for each measure, which also gives one
            // breakpoints line per measure for a continuous target.
            py::object base_values = base.attr("target"), comparison_values = comparison.attr("target");
            bool is_categorical = truthy(base.attr("target_categorical"));
            py::object edges = is_categorical ? py::object(py::none()) : breakpoints(log, base, comparison, target_name);
            auto [measure_name, value] =
                measure_call(measure, base_values, comparison_values, is_categorical, edges, kwargs, "target", target_name);
            result[measure_name] = value;
        }
    }
    store.attr("target_drift_measure_values") = result;
    log.attr("info")("Calculated target drift measures.");
}

// The common features of the pair, in the base dataset's order, restricted to `features`.
void common_features(py::object step, const sp::Args &a) {
    // Runs when the step is constructed, so a pair without common features fails before any
    // pipeline run. With base names a, b, c and comparison names c, a, d the result is a, c.
    // Asking for c, a gives the same, since the base order wins.
    py::object datasets = a["datasets"];
    py::object base_names = datasets[py::int_(0)].attr("feature_names");
    py::list comparison_names(datasets[py::int_(1)].attr("feature_names"));
    py::object wanted = a["features"];
    py::list kept;
    py::set seen;
    for (py::handle name : base_names) {
        // `seen` drops a name that the base dataset lists twice.
        if (seen.contains(name) || !comparison_names.contains(name)) continue;
        // None means no restriction, while an empty list lets nothing through and ends in the
        // error below.
        if (!wanted.is_none() && !wanted.contains(name)) continue;
        seen.add(name);
        kept.append(name);
    }
    // Replaces the features handed to the step, so the calculation can read every listed feature
    // from both datasets.
    step.attr("features") = kept;
    if (py::len(kept) == 0) {
        if (wanted.is_none()) sp::raise_value_error("Cannot run feature drift as the datasets  have no features in common.");
        sp::raise_value_error(
            "Cannot run feature drift as the datasets  have no features in common present in  specified feature list.");
    }
}

// ---------------------------------------------------------------- steps

const DriftTest kFeatureTest{"feature_drift", "Identifying drift measure issues.", "drift_measures", "drift_measures",
                             Layout::per_feature};
// Uses the same measures field as the feature test but its own store key, and the flat layout
// without features.
const DriftTest kTargetTest{"target_drift", "Identifying target drift measure issues.", "drift_measures",
                            "target_drift_measure_values", Layout::target};

std::vector<StepParam> threshold_params() {
    return {{"threshold_interval", py::make_tuple(0.5, 1.0)},
            {"threshold_lookup", py::none(), "", new_dict},
            {"ignore_upper_threshold", py::bool_(false)},
            {"ignore_lower_threshold", py::bool_(false)},
            {"drift_measures", py::none()},
            lower_tested_step_param()};
}

void publish_steps(py::module_ m) {
    for (const DriftTest *test : {&kFeatureTest, &kTargetTest}) {
        StepSpec spec;
        spec.name = test == &kFeatureTest ? "TestDriftMeasureIssue" : "TestTargetDriftMeasureIssue";
        // The spec keeps only a pointer to this text, so the string must live until `make_step`
        // returns at the end of the loop body.
        std::string doc = threshold_test_doc(test == &kFeatureTest ? "each feature's drift measure values"
                                                                   : "the target's drift measure values");
        spec.doc = doc.c_str();
        spec.params = threshold_params();
        spec.execute_kwargs = true;
        // Captures the loop's pointer by value. It points to a constant at namespace scope, so it
        // stays valid when the step is executed long after the loop.
        spec.execute = [test](py::object step, py::object log, py::object pipeline) {
            test_drift_values(step, log, pipeline, *test);
        };
        steps::make_step(m, spec);
    }

    StepSpec feature;
    feature.name = "CalculateDriftMetricsStep";
    feature.doc = "Step for calculating drift metrics";
    feature.params = {{"datasets", py::none()}, {"drift_measures", py::none()}, {"features", py::none()}};
    // Lets the step accept keywords beyond its declared parameters. The calculation reads them
    // from the step's `kwargs` and hands them to the measures it calls.
    feature.init_kwargs = true;
    feature.finish_init = common_features;
    feature.execute = calculate_feature_drift;
    steps::make_step(m, feature);

    StepSpec target;
    target.name = "CalculateTargetDriftMetricsStep";
    target.doc = "Step for calculating target drift metrics";
    target.params = {{"datasets", py::none()}, {"drift_measures", py::none()}};
    target.init_kwargs = true;
    target.execute = calculate_target_drift;
    steps::make_step(m, target);
}

// ---------------------------------------------------------------- pipelines

void set_common_fields(py::object self, const sp::Args &a, const char *measures_field, py::object registry) {
    // Set before the base constructor runs, as `init_steps` reads these fields when it builds the
    // test step.
    self.attr("ignore_lower") = a["ignore_lower"];
    self.attr("ignore_upper") = a["ignore_upper"];
    self.attr("lower_tested_measures") = a["lower_tested_measures"];
    py::object measures = a[measures_field];
    // None and an empty list both select the whole registry.
    self.attr(measures_field) = truthy(measures) ? measures : registry;
}

void call_base(py::object self, py::object store, const sp::Args &a, py::dict extra) {
    // The empty step list is what makes `init_steps` build the steps. The `pipeline` argument of
    // the drift classes becomes the base's `parent_pipeline`.
    pipeline::pipeline_class().attr("__init__")(self, py::arg("steps") = py::list(), py::arg("store") = store,
                                                py::arg("parent_pipeline") = a["pipeline"], **extra);
}

py::object drift_registry() { return sp::cached_attr("ruko.drift_measures", "DRIFT_MEASURES"); }

// init_steps of a drift pipeline: on its first run, the calculation step `calculation` makes and
// the threshold-test step of class `test_step`.
void add_init_steps(sp::ClassBuilder &c, const char *test_step, py::object (*calculation)(py::object self, py::module_ mod)) {
    c.method("init_steps", {}, [test_step, calculation](const sp::Args &a) {
        py::object self = a["self"];
        // Steps that are already there are kept, so running again does not rebuild them.
        if (truthy(self.attr("steps"))) return py::none();
        py::module_ mod = sp::import("ruko.pipelines.identify_drift_pipeline");
        py::list built;
        built.append(calculation(self, mod));
        // Has to follow the calculation, whose stored values it reads.
        built.append(threshold_step(mod.attr(test_step), self, "drift_measures"));
        self.attr("steps") = built;
        return py::none();
    }, "Builds the calculation and threshold-test steps on the first run.");
}

// The feature pipeline has two parameters more than the target pipeline, `features` and
// `number_of_bins`. The keyword catch-all goes last, as Python requires.
std::vector<sp::Param> pipeline_params(bool feature) {
    using sp::Kind;
    std::vector<sp::Param> params = pair_pipeline_params("drift_measures", 0.5);
    params.push_back({"ignore_upper", py::bool_(false)});
    params.push_back({"ignore_lower", py::bool_(false)});
    if (feature) params.push_back(sp::annotated("features", py::none(), sp::typing("List")[sp::builtin("str")]));
    params.push_back(sp::annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")));
    if (feature) params.push_back(sp::annotated("number_of_bins", py::int_(10), sp::builtin("int")));
    params.push_back(lower_tested_param());
    params.push_back({"kwargs", sp::no_default(), Kind::var_keyword});
    return params;
}

void publish_feature_pipeline(py::module_ m) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), "IdentifyFeatureDriftPipeline");
    c.ns["TYPE"] = "identify-feature-drift";
    c.method("__init__", pipeline_params(true), [](const sp::Args &a) {
        py::object self = a["self"];
        // Comes before the names are used: on a plain string the membership test in
        // `common_features` would match substrings, so "age" would be found in "wage".
        sp::refuse_text_as_names(a["features"], "features");
        check_pipeline_arguments(a, "IdentifyFeatureDriftPipeline", " ");
        set_common_fields(self, a, "drift_measures", drift_registry());
        py::dict kwargs = a["kwargs"];
        self.attr("kwargs") = kwargs;
        self.attr("number_of_bins") = a["number_of_bins"];
        set_pair_fields(self, a);
        // Needs `dataset1`, so it has to follow `set_pair_fields`. The step therefore receives a
        // feature list even when the caller gave none.
        self.attr("features") = a["features"].is_none() ? py::object(self.attr("dataset1").attr("feature_names")) : a["features"];
        py::object store = pipeline_store(a);
        store.attr("set_default")("drift_measures", py::dict());
        call_base(self, store, a, kwargs);
        return py::none();
    });
    add_init_steps(c, "TestDriftMeasureIssue", [](py::object self, py::module_ mod) {
        // `number_of_bins` is not a declared parameter of the step, so it arrives in the step's
        // `kwargs` and travels on to the measure calls. A custom measure must accept it beside
        // `is_categorical` and `breakpoints`.
        return mod.attr("CalculateDriftMetricsStep")(
            py::arg("datasets") = self.attr("datasets"), py::arg("drift_measures") = self.attr("drift_measures"),
            py::arg("features") = self.attr("features"), py::arg("number_of_bins") = self.attr("number_of_bins"));
    });
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()), "The Feature Drift Pipeline");
}

void publish_target_pipeline(py::module_ m) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), "IdentifyTargetDriftPipeline");
    c.ns["TYPE"] = "identify-target-drift";
    c.method("__init__", pipeline_params(false), [](const sp::Args &a) {
        py::object self = a["self"];
        check_pipeline_arguments(a, "IdentifyTargetDriftPipeline", "  ");
        set_common_fields(self, a, "drift_measures", drift_registry());
        // The pipeline's own keywords (name, issue limit, ...) go to the base as in the feature
        // pipeline; the rest travel to the measures through the calculation step.
        py::dict base_kwargs, step_kwargs;
        for (auto item : py::reinterpret_borrow<py::dict>(a["kwargs"]))
            (pipeline::base_keyword(item.first) ? base_kwargs : step_kwargs)[item.first] = item.second;
        // Only the keywords the base does not know are kept here; `init_steps` passes them to the
        // calculation step.
        self.attr("kwargs") = step_kwargs;
        set_pair_fields(self, a);
        py::object store = pipeline_store(a);
        store.attr("set_default")("drift_measures", py::dict());
        call_base(self, store, a, base_kwargs);
        return py::none();
    });
    add_init_steps(c, "TestTargetDriftMeasureIssue", [](py::object self, py::module_ mod) {
        return mod.attr("CalculateTargetDriftMetricsStep")(py::arg("datasets") = self.attr("datasets"),
                                                           py::arg("drift_measures") = self.attr("drift_measures"),
                                                           **py::reinterpret_borrow<py::dict>(self.attr("kwargs")));
    });
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()), "The Target Drift Pipeline");
}

}  // namespace

// `measures` is both the keyword of the step and the attribute read from the pipeline, so one
// function serves `drift_measures` and `concept_drift_measures`. The pipeline's `ignore_lower` and
// `ignore_upper` become the step's `ignore_lower_threshold` and `ignore_upper_threshold`.
py::object threshold_step(py::object step_class, py::object pipeline, const char *measures) {
    return step_class(py::arg("threshold_interval") = pipeline.attr("threshold_interval"),
                      py::arg("threshold_lookup") = pipeline.attr("threshold_lookup"),
                      py::arg("ignore_lower_threshold") = pipeline.attr("ignore_lower"),
                      py::arg("ignore_upper_threshold") = pipeline.attr("ignore_upper"),
                      py::arg(measures) = pipeline.attr(measures),
                      py::arg("lower_tested_measures") = pipeline.attr("lower_tested_measures"));
}

std::string threshold_test_doc(const char *values) {
    return std::string("Tests ") + values +
           " against their threshold intervals.\n\n"
           "A measure's interval is its entry in threshold_lookup, else threshold_interval; a value below or above "
           "it is an issue of that side unless ignore_lower_threshold or ignore_upper_threshold switches the side "
           "off. The measures named in lower_tested_measures have their lower side tested whatever "
           "ignore_lower_threshold says (the drift scans name kolmogorov_smirnov there, whose value is a p-value "
           "that drift makes small). A NaN value, or a measure that gave None, is an above issue where the upper "
           "side is tested, and no issue where it is ignored.";
}

StepParam lower_tested_step_param() { return {"lower_tested_measures", py::tuple()}; }

void set_pair_fields(py::object self, const sp::Args &a) {
    py::object datasets = a["datasets"];
    // Unpacked before any field is set, so a value that is not a pair fails without leaving a
    // half-filled pipeline.
    auto [first, second] = sp::unpack_pair(datasets);
    self.attr("datasets") = datasets;
    self.attr("dataset1") = first;
    self.attr("dataset2") = second;
    self.attr("threshold_lookup") = a["threshold_lookup"];
    // The two threshold arguments become one (lower, upper) tuple, the form that the entries of
    // `threshold_lookup` have too.
    self.attr("threshold_interval") = py::make_tuple(a["threshold_lower"], a["threshold_upper"]);
}

// The leading parameters that the drift pipelines have in common. The name of the measures
// argument and the default lower threshold differ: 0.5 for feature and target drift, 0.05 for
// concept drift.
std::vector<sp::Param> pair_pipeline_params(const char *measures, double lower) {
    py::object float_type = sp::builtin("float");
    py::object abstract_dataset = sp::cached_attr("ruko.datasets.abstract_dataset", "AbstractDataset");
    return {sp::annotated("pipeline", py::none(), pipeline::pipeline_class()),
            sp::annotated("datasets", py::none(), sp::typing("Tuple")[py::make_tuple(abstract_dataset, abstract_dataset)]),
            sp::annotated(measures, py::none(), sp::typing("List")[sp::typing("Callable")]),
            sp::annotated("threshold_lower", py::float_(lower), float_type),
            sp::annotated("threshold_upper", py::float_(1.0), float_type),
            sp::annotated("threshold_lookup", py::none(), sp::builtin("dict"))};
}

sp::Param lower_tested_param() {
    return {"lower_tested_measures", py::tuple(), sp::Kind::positional_or_keyword,
            sp::typing("Sequence")[sp::builtin("str")]};
}

void prepare_segments(py::object store, py::object base) {
    // The two dicts are created together, because the segment report looks up a rule for each mask
    // label.
    if (!py::hasattr(store, "segment_masks")) {
        store.attr("segment_masks") = py::dict();
        store.attr("segment_business_rules") = py::dict();
    }
    py::object masks = store.attr("segment_masks");
    // An "all" segment that is already there is left alone, along with its size, so a second scan
    // on the same store does not replace it.
    if (masks.contains("all")) return;
    // The mask of "all" is an empty array and holds no rows itself. The size is therefore stored
    // separately, and the segment report reads it from there.
    masks["all"] = sp::numpy().attr("array")(py::list(), py::arg("dtype") = "float64");
    store.attr("segment_business_rules")["all"] = "all";
    store.attr("global_segment_size") = base.attr("number_of_samples");
}

void test_drift_values(py::object step, py::object log, py::object pipeline, const DriftTest &test) {
    ThresholdRun run(step, pipeline, test);
    log.attr("info")(test.first_line);
    run.collect_measures();
    run.create_aggregates();
    run.report_segments();
    run.test_values(log);
    run.hand_over_aggregates();
}

// Called first by the constructors that use it, before fields are set or a store is made. `gap` is
// the space inside the message, which is one character wide for the feature pipeline and two for
// the others.
void check_pipeline_arguments(const sp::Args &a, const char *class_name, const char *gap) {
    if (!truthy(a["datasets"]))
        sp::raise_value_error(std::string("An ") + class_name + " object needs a pair of Dataset objects" + gap +
                              "from which to read data.");
    // With both sides ignored no value could become an issue, so the combination is refused.
    if (truthy(a["ignore_upper"]) && truthy(a["ignore_lower"])) sp::raise_value_error("Both thresholds cannot be ignored.");
}

py::object pipeline_store(const sp::Args &a) {
    // A given store wins. Otherwise a parent pipeline leads to a new store with that pipeline's
    // store as its parent, and without either the pipeline gets a store of its own.
    if (truthy(a["store"])) return a["store"];
    py::object store_class = sp::cached_attr("ruko.store", "Store");
    if (truthy(a["pipeline"])) return store_class(py::arg("parent_store") = a["pipeline"].attr("store"));
    return store_class();
}

void publish(py::module_ m) {
    publish_steps(m);
    publish_feature_pipeline(m);
    publish_target_pipeline(m);
}

}  // namespace ruko::pipelines::identify_drift_pipeline
