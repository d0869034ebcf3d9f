// The seventeen scan operations of ruko.snapshots.Snapshot and the frame they share.
#include "ruko/detail/snapshot_scans.h"

#include "ruko/calculation_handlers.h"
#include "ruko/db/handlers.h"
#include "ruko/db/models/session.h"
#include "ruko/detail/snapshot_scan_checks.h"
#include "ruko/datasets/pandas/detail/scan_values.h"
#include "ruko/expectations.h"
#include "ruko/pipelines/identify_rca_drift_pipeline.h"
#include "ruko/support/name_lists.h"
#include "ruko/support/records.h"

#include <cmath>

namespace ruko::snapshot_scans {
namespace sp = ruko::support;

// ---------------------------------------------------------------- what the snapshot class shares

void fire(const char *event, const std::vector<py::object> &args) {
    // The event constant goes first, then the arguments in the order given, so handlers receive
    // them positionally. An exception raised by a handler passes out of this call as a Python
    // error, which finish_scan and ScanCall::run rely on.
    py::list call;
    call.append(sp::cached_attr("ruko.db.events", "Events").attr(event));
    for (const auto &a : args) call.append(a);
    sp::cached_attr("ruko.db.events", "handle_event")(*py::tuple(call));
}


// Reads the first three items by position, so the caller must pack them as segments, issues and
// aggregates, as findings_of does. The result is a tuple of three frames in that same order.
py::object output_to_dataframe(py::object output) {
    return py::make_tuple(sp::records_frame(output[py::int_(0)]), sp::records_frame(output[py::int_(1)]),
                          sp::records_frame(output[py::int_(2)]));
}


py::object construct(py::object cls, py::dict keywords, py::handle extras) {
    // The extras are written into the caller's own dict, since a py::dict copy shares the Python
    // object. The test for a clash comes before the write, so an extra can never silently replace
    // a keyword the scan has set: kwargs holding threshold_lower for scan_drift_metrics ends in a
    // TypeError, because that scan already passes 0.0 under the name.
    if (!extras.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(extras)) {
            if (keywords.contains(item.first))
                sp::raise_type_error(py::str(cls.attr("__qualname__")).cast<std::string>() +
                                     "() got multiple values for keyword argument '" +
                                     py::str(item.first).cast<std::string>() + "'");
            keywords[item.first] = item.second;
        }
    }
    return cls(**keywords);
}


namespace {

using Params = std::vector<sp::Param>;

// The two types are packed in one tuple because subscripting with a tuple is how Python spells
// Dict[k, v]; thresholds_type builds Dict[str, Tuple[float, float]] this way, one lower and one
// upper bound per measure name.
py::object dict_of(py::object k, py::object v) { return sp::typing("Dict")[py::make_tuple(k, v)]; }
py::object float_pair() { return sp::typing("Tuple")[py::make_tuple(sp::builtin("float"), sp::builtin("float"))]; }
py::object thresholds_type() { return dict_of(text_type(), float_pair()); }
// The annotation names scikit-learn's encoder: made when the signature is first read.
py::object encoders_type() { return optional(dict_of(text_type(), sp::cached_attr("sklearn.preprocessing", "LabelEncoder"))); }
py::object names_type() { return optional(list_of(text_type())); }
py::object sequence_type() { return optional(sp::typing("Sequence")[text_type()]); }
// Each define function reads this once while the class is being built, so the value found then
// becomes the fixed default in the signatures; setting the module attribute later does not alter
// them.
py::object default_issue_limit() { return sp::cached_attr("ruko.pipeline", "DEFAULT_ISSUE_LIMIT"); }

// ---------------------------------------------------------------- the scan frame

py::object scan_type(const char *member) {
    return sp::import("ruko.db.models.scan").attr("ScanType_").attr(member);
}

// `module.name`, looked up before a scan starts so that a scan needing what this build lacks fails
// before any scan row exists; `what` names it in the error.
py::object needed(const char *operation, const char *module, const char *name, const std::string &what) {
    // A module that cannot be imported fails here with its own import error; only a module that
    // loads but lacks the name gives the NotImplementedError. Callers must therefore use this
    // before the start event if neither case is to leave a scan row.
    py::module_ found = sp::import(module);
    if (!py::hasattr(found, name))
        sp::raise(PyExc_NotImplementedError, std::string(operation) + " needs " + what + ", which this build does not include.");
    return found.attr(name);
}

py::object pipeline_class(const char *operation, const char *name) {
    return needed(operation, "ruko.pipelines", name, std::string("the pipeline ") + name);
}

py::object expectations_function(const char *operation, const char *name) {
    return needed(operation, "ruko.expectations", name, std::string("ruko.expectations.") + name);
}

// One call of a scan operation: the holder its SCAN_STARTED handler puts the scan row in. A call
// that raises once the row exists leaves it failed, whichever step raised (a refusal, a pipeline,
// a measure of the user's, the finish handler), and its error passes on unchanged.
class ScanCall {
public:
    // Fires SCAN_STARTED with this call's holder.
    void fire_start(py::object snapshot, const char *type_member) {
        // The holder travels as the same Python dict, not a copy, so what the handler stores in it
        // under "scan" is visible to row() as soon as the event returns.
        fire("SCAN_STARTED", {snapshot, holder_, scan_type(type_member)});
    }
    // The scan row the handler put in the holder (the host's missing-key error when none did).
    py::object row() const { return holder_[py::str("scan")]; }
    // Fires SCAN_STARTED and hands back the scan row.
    py::object start(py::object snapshot, const char *type_member) {
        fire_start(snapshot, type_member);
        return row();
    }
    // Runs `body`, the operation itself; an error raised once the row exists marks it failed
    // before it passes on.
    py::object run(const std::function<py::object()> &body) const {
        // The two handlers differ in what they can record: a Python error has a value to store
        // with the row, any other C++ exception has none and is recorded with None. Both rethrow
        // with a bare throw, which keeps the original exception object and its type.
        try {
            return body();
        } catch (py::error_already_set &e) {
            failed(e.value());
            throw;
        } catch (...) {
            failed(py::none());
            throw;
        }
    }

private:
    void failed(py::handle error) const {
        // The key is missing when a check refused the scan before the start event, or when no
        // handler stored a row. Nothing is recorded then, and this test also keeps row() from
        // raising a missing-key error in place of the real one.
        if (holder_.contains("scan")) db::handlers::record_failed_scan(row(), error);
    }
    // Empty until the start event has been handled. Each call of an operation makes its own
    // ScanCall, so two scans running at once do not see each other's rows.
    py::dict holder_;
};

// Must be called after the pipeline has run. The packing order here is the one output_to_dataframe
// reads by index.
py::object findings_of(py::object pipeline) {
    py::object segments = pipeline.attr("get_segments")();
    py::object issues = pipeline.attr("get_issues_output")();
    py::object aggregates = pipeline.attr("get_aggregate_issues")();
    return output_to_dataframe(py::make_tuple(segments, issues, aggregates));
}

// The name of a scan operation as reached through the snapshot (the decorator keeps it).
py::object operation_name(py::object snapshot, const char *operation) {
    return snapshot.attr(operation).attr("__name__");
}

// Fires SCAN_FINISHED for `pipelines` and returns the findings of `findings`. A database error
// that keeps the scan from being recorded carries the findings as its `result`: a computed scan
// is never lost.
py::object finish_scan(py::object snapshot, py::object row, py::list pipelines, py::object findings,
                       const char *operation) {
    // The findings are read before the finish event is fired, so that they already exist if
    // recording them fails and can be attached to the error below. A failure while reading them
    // means no finish event at all.
    py::object result = findings_of(findings);
    try {
        // A null operation fires the event with three arguments instead of four; scan_expectations
        // uses this form.
        if (operation)
            fire("SCAN_FINISHED", {snapshot, row, pipelines, operation_name(snapshot, operation)});
        else
            fire("SCAN_FINISHED", {snapshot, row, pipelines});
    } catch (py::error_already_set &e) {
        // The result is set on the exception instance itself, so a caller who catches the database
        // error can read it from there. Errors of other kinds pass on without a result attribute,
        // and either way ScanCall::run then marks the row failed.
        if (e.matches(sp::cached_attr("sqlalchemy.exc", "SQLAlchemyError"))) e.value().attr("result") = result;
        throw;
    }
    return result;
}

// Runs a scan's one pipeline and finishes the scan with it.
py::object run_single(py::object snapshot, py::object row, py::object pipeline, const char *operation) {
    // The one pipeline plays both parts in finish_scan: it is the whole list handed to the finish
    // event and also the source of the findings. It must not have been run by the caller already.
    pipeline.attr("run")();
    py::list pipelines;
    pipelines.append(pipeline);
    return finish_scan(snapshot, row, pipelines, pipeline, operation);
}

// A scan operation's body: its arguments and its call, whose start event it fires.
using ScanBody = std::function<py::object(const sp::Args &, ScanCall &)>;

// Adds scan operations to the class being built, each wrapped in the configuration decorator.
struct ScanDefiner {
    // A reference, so a ScanDefiner must not outlive the builder. The bodies it registers capture
    // no part of it and can be called long after it is gone.
    sp::ClassBuilder &c;
    py::object decorate;
    void operator()(const char *name, Params params, ScanBody body, const char *doc = nullptr) const {
        // The thread's connection goes back to the pool when the scan returns or raises, also
        // after the global handlers of its events have read its rows.
        sp::Body call = [body = std::move(body)](const sp::Args &a) {
            // The holder is created inside the call rather than captured, because the registered
            // function is shared by all calls of the operation.
            ScanCall scan;
            // run is nested inside releasing, not the other way round: a failed scan is recorded
            // while the connection is still held, and the connection is given back only after
            // that.
            return db::models::session::releasing([&] { return scan.run([&] { return body(a, scan); }); });
        };
        // The decorated function is stored under the operation's name in the class namespace, so
        // lookups through a snapshot reach the decorated form. Methods added with c.method alone,
        // such as get_validator, get neither the decorator nor a ScanCall.
        c.ns[name] = decorate(c.method(name, std::move(params), std::move(call), doc));
    }
};

// ---------------------------------------------------------------- arguments shared by the scans

// The registry list itself when no names are given, else its entries whose function name is
// among `names`, in registry order.
py::object select_measures(py::object registry, py::object names) {
    // None and an empty list both mean every measure. The registry object itself is returned, not
    // a copy, so callers must not change the result.
    if (!sp::truthy(names)) return registry;
    // A set makes repeated names harmless. Names without a registry entry are dropped silently:
    // with two names of which one is registered, the list holds one entry, and with none
    // registered it is empty, which scan_drift turns into an error.
    py::object wanted = sp::builtin("set")(names);
    py::list selected;
    for (py::handle entry : registry)
        if (wanted.attr("__contains__")(entry.attr("__name__")).cast<bool>()) selected.append(entry);
    return selected;
}

// The correlation measures named by a scan's four measure parameters, in the order
// continuous/continuous, categorical/categorical, categorical/continuous, binary/continuous.
// An earlier registry entry wins over a later one of the same name.
struct MeasureNames {
    // Indexed in step with kMeasureParams: messages[i] is the error text for the parameter at
    // position i.
    const char *messages[4];
};
// The position in this table is the index the callers use on the result of resolve_measures: 0
// continuous/continuous, 1 categorical/categorical, 2 categorical/continuous, 3 binary/continuous.
// Reordering it would hand the pipelines the wrong measures without any error.
const char *const kMeasureParams[4] = {"continuous_continuous_measure", "categorical_categorical_measure",
                                       "categorical_continuous_measure", "binary_continuous_measure"};
std::array<py::object, 4> resolve_measures(const sp::Args &a, const MeasureNames &texts) {
    py::object registry = sp::cached_attr("ruko.measures", "CORRELATION_MEASURES");
    // The names list runs parallel to the registry, so the position of a name in one is the
    // position of its function in the other.
    py::list names = registered_names(registry);
    std::array<py::object, 4> resolved;
    for (int i = 0; i < 4; ++i) {
        py::object name = a[kMeasureParams[i]];
        // The first unknown name in parameter order ends the loop, so only one is reported at a
        // time. The test must precede the index call below, which would otherwise fail with
        // Python's own less telling error.
        if (!names.contains(name))
            sp::raise_value_error(std::string(texts.messages[i]) + " \"" + py::str(name).cast<std::string>() + "\"");
        resolved[i] = registry[names.attr("index")(name)];
    }
    return resolved;
}

// 2% of the training rows, or of the validation rows when there are no training rows; not rounded.
py::object default_minimum_segment_size(py::object dataset) {
    // With 1000 training rows the result is 20.0; with no training rows and 250 validation rows it
    // is 5.0; with 130 training rows it is about 2.6. The value is a float even when whole, and is
    // used only where the caller gave no minimum_segment_size.
    py::object training = dataset.attr("number_of_training_samples");
    py::object rows = training.cast<double>() > 0 ? training : py::object(dataset.attr("number_of_validation_samples"));
    return sp::multiply(rows, py::float_(0.02));
}

// Makes a new list on each call. Within one scan that same list object is handed to the data
// pipeline and the debias pipeline, and in scan_bias_sources to the identify pipeline too, so all
// of them work on the same metrics.
py::object bias_metric_list() {
    py::list metrics;
    metrics.append(sp::cached_attr("ruko.metrics", "accuracy"));
    metrics.append(sp::cached_attr("ruko.metrics", "equal_opportunity"));
    return metrics;
}

// Hands scan arguments on as pipeline keywords: each (keyword, parameter) in order.
using Passed = std::initializer_list<std::pair<const char *, const char *>>;
// The first name of each pair is what the pipeline's constructor calls the argument, the second is
// the scan operation's own parameter; swapping them would look up a parameter the operation does
// not have.
void pass_on(py::dict &kw, const sp::Args &a, Passed passed) {
    for (const auto &[keyword, parameter] : passed) kw[keyword] = a[parameter];
}
// An initializer_list does not own its elements, but one declared at namespace scope keeps its
// backing array for the whole program, so these two constants can be passed around freely. A list
// returned from a function could not be.
const Passed kIgnoreFlags{{"ignore_lower_threshold", "ignore_lower_threshold"},
                          {"ignore_upper_threshold", "ignore_upper_threshold"}};
// The same two flags under the shorter keywords that the drift pipelines without root-cause
// analysis take; the root-cause ones and the metric pipelines get kIgnoreFlags.
const Passed kShortIgnoreFlags{{"ignore_lower", "ignore_lower_threshold"}, {"ignore_upper", "ignore_upper_threshold"}};

py::list pair(py::object a, py::object b) {
    py::list l;
    l.append(a);
    l.append(b);
    return l;
}
py::list unsupervised() {
    py::list l;
    l.append("unsupervised");
    return l;
}

// ---------------------------------------------------------------- drift scans

struct DriftScan {
    // Serves as the Python method name, as the name in error messages and as the attribute
    // finish_scan looks up on the snapshot, so it has to be the exact name the operation is
    // defined under.
    const char *name;
    // Two operations can share a member: the feature and target drift scans both use
    // DRIFT_METRICS. The operation name sent with SCAN_FINISHED is what tells them apart.
    const char *type_member;
    const char *pipeline;
    bool concept_drift;  // concept-drift measures and the two-dataset checks
    bool rca;           // root-cause keywords
    bool has_features;  // the significant features are the default feature list
    // The operation accepts free keyword arguments and construct merges them into the pipeline's
    // own. Without this flag the operation has no kwargs parameter, so scan_drift passes None
    // instead of reading it.
    bool has_extras;
};

// The thresholds a feature or target drift scan hands its pipeline. Measures that `thresholds`
// does not name are tested against (0.0, 0.2), which suits distances; the Kolmogorov-Smirnov
// value is a p-value, near 1 without drift and small with it, so unless the caller names it the
// pipeline gets a copy of `thresholds` giving it (0.05, 1.0) with its lower side tested.
struct DriftThresholds {
    // May be the caller's own object or None, not necessarily a copy, so it must be treated as
    // read-only once it is here.
    py::object lookup;
    // Empty unless the default Kolmogorov-Smirnov bounds were added; an empty list is not passed
    // to the pipeline at all.
    py::list lower_tested;
};
DriftThresholds drift_thresholds(py::object thresholds) {
    py::str ks("kolmogorov_smirnov");
    // Bounds the caller gave for the test win: the mapping goes on untouched and no measure is
    // forced to have its lower side tested.
    if (!thresholds.is_none() && thresholds.contains(ks)) return {thresholds, py::list()};
    py::dict lookup;
    // A copy, because the next line adds an entry and the caller's mapping must stay as it was.
    // With thresholds {'psi': (0.0, 0.1)} the pipeline gets that entry plus kolmogorov_smirnov at
    // (0.05, 1.0); with None it gets the latter alone.
    if (!thresholds.is_none()) lookup = sp::builtin("dict")(thresholds);
    // A p-value of 0.01 lies under the lower bound of 0.05 and counts as drift, while the upper
    // bound of 1.0 can never be exceeded by a p-value. This is why the lower side has to be tested
    // even though ignore_lower_threshold defaults to true.
    lookup[ks] = py::make_tuple(0.05, 1.0);
    py::list lower_tested;
    lower_tested.append(ks);
    return {lookup, lower_tested};
}

// Kolmogorov-Smirnov sorts a measured column's values and the concept-drift tables sort its
// classes and the target's: a column mixing numbers and texts is refused before the scan starts
// wherever one of them would meet it. A handler registered for the test takes the raw samples.
void refuse_mixed_measured_columns(const DriftScan &scan, const sp::Args &a, py::object base, py::object comparison) {
    if (base.is_none()) return;
    py::list names;
    if (!scan.concept_drift) {
        bool ks = false;
        // Uses the same selection as the scan itself, so leaving drift_measures out counts as
        // choosing the test whenever it is registered. The check is skipped if the test is not
        // selected, if the scan measures the target rather than features, or if a handler for
        // pandas Series replaces the test.
        for (py::handle entry : select_measures(sp::cached_attr("ruko.drift_measures", "DRIFT_MEASURES"), a["drift_measures"]))
            ks = ks || py::str("kolmogorov_smirnov").equal(entry.attr("__name__"));
        if (!ks || !scan.has_features ||
            !calculation_handlers::get_calculation_handler(py::str("ks_2samp"), sp::cached_attr("pandas", "Series")).is_none())
            return;
    }
    // Follows the precedence the scan uses later: the features argument, then the snapshot's
    // significant features if there are some, then every feature of the base dataset. The plain
    // concept-drift scan has no features argument and so checks them all.
    py::object features = scan.has_features ? a["features"] : py::none();
    if (scan.has_features && features.is_none() && py::len(a["self"].attr("significant_features")) > 0)
        features = a["self"].attr("significant_features");
    if (features.is_none()) features = base.attr("feature_names");
    for (py::handle f : features) names.append(f);
    if (scan.concept_drift) names.append(base.attr("target_name"));
    if (scan.concept_drift)
        refuse_mixed_columns(names, base, comparison, scan.name, "the concept-drift tables sort its classes", "");
    else
        refuse_mixed_columns(names, base, comparison, scan.name, "kolmogorov_smirnov sorts the values it tests",
                             "Measure it with drift_measures=['psi', 'jensen_shannon'] only");
}

// The plain feature drift scan reads only the features it measures as numbers, the plain target
// drift scan none of them; the concept-drift scans and the root-cause trees read every feature.
void refuse_text_continuous_drift_features(const DriftScan &scan, const sp::Args &a, py::object base,
                                           py::object comparison) {
    // Leaves only the plain target drift scan unchecked. For the others a wanted value of None
    // means every feature; the plain feature drift scan alone narrows it, since a text column it
    // does not measure does no harm there.
    if (!scan.concept_drift && !scan.rca && !scan.has_features) return;
    py::object wanted = py::none();
    if (scan.has_features && !scan.concept_drift && !scan.rca) {
        wanted = a["features"];
        if (wanted.is_none() && py::len(a["self"].attr("significant_features")) > 0)
            wanted = a["self"].attr("significant_features");
    }
    // The base dataset decides which features count as continuous, also for the comparison
    // dataset's columns.
    refuse_text_continuous_features(wanted, {base, comparison}, base, scan.name);
}

py::object scan_drift(const DriftScan &scan, const sp::Args &a, ScanCall &call) {
    // A single text is itself iterable in Python, so features='age' would otherwise be read as the
    // three names 'a', 'g' and 'e'.
    if (scan.has_features) sp::refuse_text_as_names(a["features"], "features");
    py::object self = a["self"];
    py::object base = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    // The concept-drift scans keep their own refusal of a snapshot without both datasets.
    if (!scan.concept_drift) require_datasets(self, scan.name, true);
    if (scan.concept_drift) {
        // Checked before the test for both datasets, so a snapshot whose base dataset is on
        // another backend hears about the backend first. The null test is needed because a
        // concept-drift scan has not yet established that there is a base dataset.
        if (!base.is_none()) check_backend(base, scan.name);
        if (base.is_none() || comparison.is_none())
            sp::raise_value_error("Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets");
        if (scan.rca) pipelines::identify_rca_drift_pipeline::check_comparison_features(base, comparison);
    }
    py::object cls = pipeline_class(scan.name, scan.pipeline);
    check_thresholds(a["thresholds"]);
    if (scan.rca && scan.has_features) check_known_features(a["features"], base, "features");
    if (scan.has_features) {
        py::object significant = self.attr("significant_features");
        // Significant features replace only an argument left at None. An explicit empty list
        // counts as given and is not replaced, and the selection after the start event applies the
        // same test, so the features checked here are the ones measured.
        bool by_significance = a["features"].is_none() && py::len(significant) > 0;
        check_no_datetime_features(by_significance ? significant : a["features"], base);
    } else if (scan.rca) {
        // Reached by the target drift root-cause scan alone, the one root-cause operation without
        // a features argument. Its tree can split on any feature, so all of them are checked.
        refuse_datetime_features(py::none(), base, std::string("used by ") + scan.name);
    } else if (scan.concept_drift) {
        // Naive datetimes are read as numbers here; zone-aware ones cannot be.
        refuse_datetime_features(py::none(), base, std::string("used by ") + scan.name, {.zoned_only = true});
    }
    // Both checks need datasets that are known to exist, which the refusals above have ensured for
    // every kind of drift scan.
    refuse_mixed_measured_columns(scan, a, base, comparison);
    refuse_text_continuous_drift_features(scan, a, base, comparison);
    // The dividing line of the operation: a refusal above it leaves no trace in the store, while
    // an error below it leaves a failed scan row. A new check on the arguments or datasets belongs
    // above this line.
    py::object row = call.start(self, scan.type_member);
    // The feature, target and concept drift scans read the whole dataset's features and target
    // only, where the datasets are the package's own simple datasets (a bias dataset reads its
    // protected attribute, a subclass whatever it overrides from).
    py::object tables = py::none();
    py::object simple = sp::cached_attr("ruko.datasets.pandas.simple_pandas_dataset", "SimplePandasDataset");
    if (!scan.rca && py::type::of(base).is(simple) && py::type::of(comparison).is(simple))
        tables = py::make_tuple("_all_features", "_all_target");
    // The views come back in the order the datasets went in. From here on base and comparison mean
    // the views, which is what the pipelines receive; the snapshot keeps its own datasets and is
    // still what the events are given.
    std::vector<py::object> views = ruko::datasets::pandas::scan_values::scan_views({base, comparison}, py::none(), tables);
    base = views[0];
    comparison = views[1];

    const char *measures_param = scan.concept_drift ? "concept_drift_measures" : "drift_measures";
    py::object registry =
        sp::cached_attr("ruko.drift_measures", scan.concept_drift ? "CONCEPT_DRIFT_MEASURES" : "DRIFT_MEASURES");
    py::object measures = select_measures(registry, a[measures_param]);
    py::object features = py::none();
    if (scan.has_features) {
        features = a["features"];
        py::object significant = self.attr("significant_features");
        if (features.is_none() && py::len(significant) > 0) features = significant;
    }
    // An empty argument selects the whole registry, so this is reached when none of the names
    // given is registered, or when the registry itself is empty. The row exists by now, so the
    // scan is recorded as failed.
    if (py::len(measures) == 0) {
        // The specified text, then which names were asked for and which exist.
        sp::raise_value_error(std::string(scan.concept_drift ? "No appplicable concept drift measures available."
                                                             : "No appplicable drift measures available.") +
                              " " + measures_param + " asked for " + py::repr(a[measures_param]).cast<std::string>() +
                              "; the registered measures are " + py::repr(registered_names(registry)).cast<std::string>() + ".");
    }

    // Concept-drift scans hand on the caller's thresholds as they are; the Kolmogorov-Smirnov
    // default belongs to the feature and target drift measures.
    DriftThresholds thresholds{a["thresholds"], py::list()};
    if (!scan.concept_drift) thresholds = drift_thresholds(a["thresholds"]);
    py::dict kw;
    // The two families of pipeline name the same things differently: the root-cause ones take
    // base_dataset and comparison_dataset apart, the plain ones a two-item list whose first entry
    // is the base. Swapping the entries would reverse the direction of the comparison.
    if (scan.rca) {
        kw["base_dataset"] = base;
        kw["comparison_dataset"] = comparison;
        kw["drift_measures"] = measures;
        if (scan.has_features) kw["features"] = features;
        pass_on(kw, a, kIgnoreFlags);
        kw["threshold_lower"] = 0.0;
        kw["threshold_upper"] = 0.2;
        kw["threshold_lookup"] = thresholds.lookup;
        pass_on(kw, a, {{"min_segment_size", "minimum_segment_size"}, {"find_most_granular", "find_most_granular"},
                        {"encoders", "encoders"}});
        // Sent only when it names something, so the concept-drift pipelines, for which the list is
        // empty in every case, are never given a keyword they may not know.
        if (py::len(thresholds.lower_tested) > 0) kw["lower_tested_measures"] = thresholds.lower_tested;
    } else {
        kw["datasets"] = pair(base, comparison);
        kw[scan.concept_drift ? "concept_drift_measures" : "drift_measures"] = measures;
        if (scan.has_features) pass_on(kw, a, kShortIgnoreFlags);  // the feature drift scan passes them first
        kw["threshold_lower"] = 0.0;
        kw["threshold_upper"] = 0.2;
        kw["threshold_lookup"] = thresholds.lookup;
        if (scan.has_features) kw["features"] = features;
        else pass_on(kw, a, kShortIgnoreFlags);
        if (scan.concept_drift) kw["number_of_bins"] = a["number_of_bins"];
        if (py::len(thresholds.lower_tested) > 0) kw["lower_tested_measures"] = thresholds.lower_tested;
    }
    kw["issue_storage_limit"] = a["issue_storage_limit"];
    // A keyword in kwargs that repeats one set above raises here. A constructor's own refusal of
    // an argument also falls after the start event, so both leave the scan row failed.
    py::object pipeline = construct(cls, kw, scan.has_extras ? a["kwargs"] : py::none());
    return run_single(self, row, pipeline, scan.name);
}

void define_drift_scans(const ScanDefiner &define) {
    py::object limit = default_issue_limit();
    py::object thresholds = optional(thresholds_type());
    // Builds the Python signature that matches what scan_drift reads: each flag that adds a
    // parameter here guards the read of that parameter there, and the two must be changed
    // together. The parameters can be passed by position, so their order is part of the interface.
    auto params = [&](const DriftScan &s, bool thresholds_required) {
        Params p;
        if (thresholds_required)
            p.push_back({"thresholds", sp::no_default(), sp::Kind::positional_or_keyword,
                         s.concept_drift ? sp::no_default() : thresholds_type()});
        else
            p.push_back({"thresholds", py::none(), sp::Kind::positional_or_keyword, thresholds});
        p.push_back({s.concept_drift ? "concept_drift_measures" : "drift_measures", py::none(),
                     sp::Kind::positional_or_keyword, names_type()});
        p.push_back({"ignore_lower_threshold", py::bool_(true), sp::Kind::positional_or_keyword, sp::builtin("bool")});
        p.push_back({"ignore_upper_threshold", py::bool_(false), sp::Kind::positional_or_keyword, sp::builtin("bool")});
        if (s.has_features) p.push_back({"features", py::none(), sp::Kind::positional_or_keyword, names_type()});
        if (s.concept_drift && !s.rca) p.push_back({"number_of_bins", py::int_(10), sp::Kind::positional_or_keyword, sp::builtin("int")});
        if (s.rca) {
            p.push_back({"minimum_segment_size", py::none(), sp::Kind::positional_or_keyword, optional(sp::builtin("int"))});
            p.push_back({"find_most_granular", py::bool_(false), sp::Kind::positional_or_keyword, sp::builtin("bool")});
            // The plain annotation slot stays empty and the function itself goes in the last one,
            // so defining the class does not import scikit-learn.
            p.push_back({"encoders", py::none(), sp::Kind::positional_or_keyword, sp::no_default(), {}, encoders_type});
        }
        p.push_back({"issue_storage_limit", limit, sp::Kind::positional_or_keyword, sp::builtin("int")});
        // Has to come last, because Python allows no parameter after the one that collects free
        // keywords.
        if (s.has_extras) p.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
        return p;
    };
    // One row per operation, with the flags in the order concept_drift, rca, has_features,
    // has_extras. The second half of each pair says whether thresholds is a required argument,
    // which holds for the plain target and concept drift scans.
    const std::pair<DriftScan, bool> scans[] = {
        {{"scan_drift_metrics", "DRIFT_METRICS", "IdentifyFeatureDriftPipeline", false, false, true, true}, false},
        {{"scan_drift_metrics_rca", "DRIFT_METRICS_RCA", "IdentifyFeatureDriftIssuesRCA", false, true, true, true}, false},
        {{"scan_target_drift_metrics", "DRIFT_METRICS", "IdentifyTargetDriftPipeline", false, false, false, true}, true},
        {{"scan_target_drift_metrics_rca", "DRIFT_METRICS_RCA", "IdentifyTargetDriftIssuesRCA", false, true, false, false}, false},
        {{"scan_concept_drift_metrics", "CONCEPT_DRIFT_METRICS", "IdentifyConceptDriftPipeline", true, false, false, false}, true},
        {{"scan_concept_drift_metrics_rca", "CONCEPT_DRIFT_METRICS_RCA", "IdentifyConceptDriftIssuesRCA", true, true, true, true}, false},
    };
    for (const auto &[scan, required] : scans) {
        // The lambda keeps its own copy because the table is local to this function while the
        // operation is called much later. The texts in it are string literals, so copying the
        // pointers is enough.
        DriftScan s = scan;
        define(s.name, params(s, required), [s](const sp::Args &a, ScanCall &call) { return scan_drift(s, a, call); });
    }
}

// ---------------------------------------------------------------- metric scans

struct MetricScan {
    const char *name;
    const char *type_member;
    const char *pipeline;
    // Used only when the snapshot has neither a model nor stored predictions; each operation
    // brings its own wording.
    const char *no_model_message;
    // Selects the registry that metric_filter is checked against, the extra dataset checks, and
    // which side of the thresholds is tested by default.
    bool bias;
    bool rca;
};

py::object scan_metrics(const MetricScan &scan, const sp::Args &a, ScanCall &call) {
    if (scan.rca) sp::refuse_text_as_names(a["rca_search_features"], "rca_search_features");
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    // The bias scans use the stricter check of the dataset kind in place of the plain test that a
    // dataset is there.
    if (scan.bias) check_bias_dataset(dataset);
    else require_datasets(self, scan.name, false);
    check_model_or_predictions(self, scan.no_model_message);
    if (scan.bias && scan.rca && self.attr("bias_params").is_none())
        sp::raise_value_error(
            "A IdentifyBiasMetricIssuesRCA object needs bias parameters (BiasParams) to read the outcome labels from.");
    py::object cls = pipeline_class(scan.name, scan.pipeline);
    check_thresholds(a["thresholds"]);
    // The names are checked against the registry of this kind of scan alone, so the name of a
    // metric that only the other registry holds is refused before a row is written.
    check_metric_filter(a["metric_filter"], sp::cached_attr("ruko.metrics", scan.bias ? "BIAS_METRICS" : "ACCURACY_METRICS"));
    if (scan.rca) check_known_features(a["rca_search_features"], dataset, "rca_search_features");
    if (scan.rca) check_feature_names_one_type(dataset, scan.name);
    if (scan.bias) check_individual_fairness_features(dataset, a["metric_filter"], scan.name);
    // A tree split on a datetime writes a rule its dataset cannot evaluate.
    if (scan.rca) refuse_datetime_features(a["rca_search_features"], dataset, std::string("used by ") + scan.name);
    // The tree splits on continuous features as numbers.
    if (scan.rca) refuse_text_continuous_features(a["rca_search_features"], {dataset}, dataset, scan.name);
    // Continuous datetime features are refused here with the general advice; the broader check
    // below then catches categorical ones and suggests a metric_filter as well. The order decides
    // which message a user of the plain bias scan sees.
    if (scan.bias && !scan.rca && selects_individual_fairness(a["metric_filter"])) {
        refuse_datetime_features(py::none(), dataset, "used by individual_fairness in scan_bias_metrics");
        refuse_text_target(dataset, scan.name);
    }
    // individual_fairness reads every feature as a number, one taken as categorical too.
    if (scan.bias && selects_individual_fairness(a["metric_filter"])) {
        std::string not_used_by = std::string("used by individual_fairness in ") + scan.name;
        // The refusal struct holds only a bare pointer to this text, so the string has to stay
        // alive until the call below has returned. It is a named local for that reason.
        std::string leave_out = "leave it out of the dataset, or give " +
                                individual_fairness_left_out(a["metric_filter"]) + ", which leaves individual_fairness out";
        refuse_datetime_features(py::none(), dataset, not_used_by, {.categorical_too = true, .leave_out = leave_out.c_str()});
    }
    if (scan.bias) check_individual_fairness_missing(dataset, a["metric_filter"], scan.name);
    check_model(self);
    // A model without a fit is fitted by the scan: by the root-cause trees always, by the plain
    // scans when the dataset holds no predictions.
    py::object model = self.attr("model");
    // A snapshot without a model is let through: it must have stored predictions to have got this
    // far, and refuse_missing_target_for_fit would treat the absent model as a default classifier
    // still to be fitted. The root-cause scans are checked even when predictions exist.
    if (!model.is_none() && (scan.rca || !sp::truthy(dataset.attr("has_predictions"))))
        refuse_missing_target_for_fit(dataset, model, scan.name);
    py::object row = call.start(self, scan.type_member);
    dataset = ruko::datasets::pandas::scan_values::scan_view(dataset);

    py::object bias_params = self.attr("bias_params");
    // The accuracy metrics need to know which outcome is positive. If the snapshot has no bias
    // parameters, a set is made that carries only the two labels, 1 and 0 by default, and no
    // protected attribute; if it has some, they are used and the label arguments are not read.
    if (!scan.bias && bias_params.is_none()) {
        bias_params = sp::cached_attr("ruko.biasparams", "BiasParams")(
            py::arg("protected") = py::none(), py::arg("privileged") = py::none(), py::arg("unprivileged") = py::none(),
            py::arg("positive_outcome_label") = a[scan.rca ? "positive_outcome_class" : "positive_outcome_label"],
            py::arg("negative_outcome_label") = a[scan.rca ? "negative_outcome_class" : "negative_outcome_label"]);
    }
    py::dict kw;
    if (scan.rca) {
        // The model is passed even when it is None, which is the case for a snapshot that has only
        // stored predictions.
        kw["model"] = self.attr("model");
        kw["dataset"] = dataset;
        kw["bias_params"] = bias_params;
        pass_on(kw, a, {{"threshold_lookup", "thresholds"}});
        pass_on(kw, a, kIgnoreFlags);
        pass_on(kw, a, {{"metric_filter", "metric_filter"}, {"min_segment_size", "minimum_segment_size"},
                        {"find_most_granular", "find_most_granular"}, {"encoders", "encoders"},
                        {"issue_storage_limit", "issue_storage_limit"}, {"split_on_features", "rca_search_features"}});
    } else {
        kw["dataset"] = dataset;
        kw["bias_params"] = bias_params;
        if (!scan.bias) pass_on(kw, a, kIgnoreFlags);
        kw["metric_filter"] = a["metric_filter"];
        kw["model"] = self.attr("model");
        kw["threshold_lookup"] = a["thresholds"];
        if (scan.bias) pass_on(kw, a, kIgnoreFlags);
        kw["issue_storage_limit"] = a["issue_storage_limit"];
    }
    return run_single(self, row, construct(cls, kw), scan.name);
}

void define_metric_scans(const ScanDefiner &define) {
    py::object limit = default_issue_limit();
    py::object boolean = sp::builtin("bool"), integer = sp::builtin("int");
    auto params = [&](const MetricScan &s) {
        Params p;
        // The plain scans cannot be called without thresholds, the root-cause scans default to
        // None.
        p.push_back({"thresholds", s.rca ? py::object(py::none()) : sp::no_default(), sp::Kind::positional_or_keyword,
                     s.rca ? optional(thresholds_type()) : thresholds_type()});
        // The defaults mirror each other: an accuracy scan tests the lower bound and ignores the
        // upper, so it reports values that are too low, while a bias scan does the opposite. Both
        // flags come from the one bias field and stay complementary unless the caller sets them.
        p.push_back({"ignore_lower_threshold", py::bool_(s.bias), sp::Kind::positional_or_keyword, boolean});
        p.push_back({"ignore_upper_threshold", py::bool_(!s.bias), sp::Kind::positional_or_keyword, boolean});
        p.push_back({"metric_filter", py::none(), sp::Kind::positional_or_keyword, names_type()});
        if (s.rca) p.push_back({"minimum_segment_size", py::none(), sp::Kind::positional_or_keyword, optional(integer)});
        if (!s.bias) {
            // Root-cause operations call these arguments class and plain ones label; scan_metrics
            // has to pick the same names when it builds the BiasParams.
            p.push_back({s.rca ? "positive_outcome_class" : "positive_outcome_label", py::int_(1),
                         sp::Kind::positional_or_keyword, integer});
            p.push_back({s.rca ? "negative_outcome_class" : "negative_outcome_label", py::int_(0),
                         sp::Kind::positional_or_keyword, integer});
        }
        if (s.rca) {
            p.push_back({"encoders", py::none(), sp::Kind::positional_or_keyword, sp::no_default(), {}, encoders_type});
            p.push_back({"find_most_granular", py::bool_(false), sp::Kind::positional_or_keyword, boolean});
            p.push_back({"rca_search_features", py::none(), sp::Kind::positional_or_keyword, names_type()});
        }
        p.push_back({"issue_storage_limit", limit, sp::Kind::positional_or_keyword, integer});
        return p;
    };
    const MetricScan scans[] = {
        {"scan_accuracy_metrics", "ACCURACY_METRICS", "AccuracyMetricsScanPipeline",
         "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset does not provide predictions.",
         false, false},
        {"scan_accuracy_metrics_rca", "ACCURACY_METRICS_RCA", "IdentifyAccuracyMetricIssuesRCA",
         "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset has no predictions.",
         false, true},
        {"scan_bias_metrics", "BIAS_METRICS", "BiasMetricsScanPipeline",
         "Unable to scan for bias issues on this snapshot as it has no model and the dataset does not provide predictions.",
         true, false},
        {"scan_bias_metrics_rca", "BIAS_METRICS_RCA", "IdentifyBiasMetricIssuesRCA",
         "Unable to scan for bias issues on this snapshot as it has no model and the dataset has no predictions.",
         true, true},
    };
    for (const auto &scan : scans) {
        MetricScan s = scan;
        // Captures the copy by value, since both the table and the loop variable are gone by the
        // time the operation is called.
        define(s.name, params(s), [s](const sp::Args &a, ScanCall &call) { return scan_metrics(s, a, call); });
    }
}

// ---------------------------------------------------------------- bias-source and leakage scans

const MeasureNames kBiasSourceMeasureTexts{{"Unable to find continuous/continuous correlation  measure",
                                            "Unable to find categorical/categorical correlation measure",
                                            "Unable to find categorical/continuous correlation measure",
                                            "Unable to find binary/continuous correlation measure"}};
const MeasureNames kTargetLeakageTexts{{"Unable to find continuous/continuous correlation measure",
                                        "Unable to find categorical/categorical correlation measure",
                                        "Unable to find categorical/continuous correlation measure",
                                        "Unable to find binary/continuous correlation measure"}};
const MeasureNames kDemographicLeakageTexts{{"Unable to find continuous/continuous correlation measure",
                                             "Unable to find categorical/categorical correlation  measure",
                                             "Unable to find categorical/continuous correlation  measure",
                                             "Unable to find binary/continuous correlation measure"}};

py::object scan_bias_sources(const sp::Args &a, ScanCall &call) {
    const char *name = "scan_bias_sources";
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    require_datasets(self, name, false);
    check_backend(dataset, name);
    check_bias_dataset(dataset);
    // Counted on the training features themselves, before the column checks. A dataset with
    // validation rows only is refused here, although default_minimum_segment_size could work with
    // one.
    if (py::len(dataset.attr("features_training")) == 0)
        sp::raise_value_error("The snapshot contains no training data to scan for bias sources.");
    refuse_text_features(dataset, name);
    refuse_datetime_features(py::none(), dataset, "used by scan_bias_sources", {.categorical_too = true});
    refuse_text_target(dataset, name);
    refuse_text_protected(dataset, name);
    const bool automatic = sp::truthy(a["auto"]);
    // The two modes fail on different gaps: the automatic one fits on the training target and so
    // needs it complete, the other clusters rows with k-means, which cannot take missing feature
    // values. Only the check that applies to the chosen mode is made.
    if (automatic) refuse_missing_training_target(dataset, "scan_bias_sources(auto=True)");
    else refuse_missing_cluster_features(dataset, name);
    refuse_infinite_features(dataset, name, true);
    check_model(self);
    // Here a missing model is passed on purpose: the scan would fit the default classifier, so
    // missing target values among the training rows are a reason to refuse.
    refuse_missing_target_for_fit(dataset, self.attr("model"), name);
    // All three classes are looked up before the start event, so that a build lacking the last one
    // does not first write a row and run the other two.
    py::object data_cls = pipeline_class(name, "DataPipeline");
    py::object identify_cls = pipeline_class(name, automatic ? "IdentifyBiasSourcesAuto" : "IdentifyBiasSources");
    py::object debias_cls = pipeline_class(name, "DebiasPipeline");
    py::object row = call.start(self, "BIAS_SOURCES");
    dataset = ruko::datasets::pandas::scan_values::scan_view(dataset);

    py::object metrics = bias_metric_list();
    py::object limit = a["issue_storage_limit"];
    py::object data_pipeline = data_cls(py::arg("dataset") = dataset, py::arg("model") = self.attr("model"),
                                        py::arg("bias_params") = self.attr("bias_params"), py::arg("metrics") = metrics,
                                        py::arg("issue_storage_limit") = limit);
    // Runs first because the debias pipeline below is built on its results.
    data_pipeline.attr("run")();

    // Resolved after the start event, unlike in scan_group_leakage, so an unknown measure name
    // here leaves a failed scan row.
    auto measures = resolve_measures(a, kBiasSourceMeasureTexts);
    py::object size = a["minimum_segment_size"];
    if (size.is_none()) size = default_minimum_segment_size(dataset);
    py::dict kw;
    // The number of groups and the grouping method are sent only to the clustering pipeline; with
    // auto=True the caller's nr_groups has no effect.
    if (!automatic) kw["nr_groups"] = a["nr_groups"];
    kw["train_model_segment"] = false;
    if (!automatic) kw["group_def"] = unsupervised();
    kw["fit_metrics"] = metrics;
    kw["min_cluster_size"] = size;
    // The indexes follow kMeasureParams, not the order of these lines: categorical/continuous is 2
    // and categorical/categorical is 1.
    kw["continuous_continuous_measure"] = measures[0];
    kw["categorical_continuous_measure"] = measures[2];
    kw["categorical_categorical_measure"] = measures[1];
    kw["binary_continuous_measure"] = measures[3];
    kw["issue_storage_limit"] = limit;
    py::object identify = construct(identify_cls, kw);
    // The identify pipeline gets no run call of its own here. It is handed to the debias pipeline,
    // and its findings are read only after debias has run.
    py::object debias = debias_cls(py::arg("data_pipeline") = data_pipeline, py::arg("metrics") = metrics,
                                   py::arg("identify_pipeline") = identify, py::arg("issue_storage_limit") = limit);
    debias.attr("run")();
    py::list pipelines;
    pipelines.append(data_pipeline);
    pipelines.append(identify);
    pipelines.append(debias);
    // All three pipelines go to the finish handler in the order they were built, but the caller
    // gets the findings of the identify pipeline alone.
    return finish_scan(self, row, pipelines, identify, name);
}

struct LeakageScan {
    const char *name;
    const char *pipeline;
    // The two twin pipelines take the same leakage_threshold argument under different keywords,
    // leak_threshold and issue_threshold.
    const char *threshold_keyword;
    // Points at one of the constants above, which live for the whole program, so copies of this
    // struct can keep the pointer.
    const MeasureNames *texts;
    // True checks the protected column and requires a bias dataset; false checks the target column
    // and accepts any dataset on the supported backend.
    bool demographic;
};

py::object scan_group_leakage(const LeakageScan &scan, const sp::Args &a, ScanCall &call) {
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    require_datasets(self, scan.name, false);
    check_backend(dataset, scan.name);
    if (scan.demographic) check_bias_dataset(dataset);
    // Resolved before the start event, so an unknown measure name is refused without writing a
    // row.
    auto measures = resolve_measures(a, *scan.texts);
    refuse_text_features(dataset, scan.name);
    refuse_datetime_features(py::none(), dataset, std::string("used by ") + scan.name, {.categorical_too = true});
    if (scan.demographic) refuse_text_protected(dataset, scan.name);
    else refuse_text_target(dataset, scan.name);
    refuse_missing_cluster_features(dataset, scan.name);
    // Only the rows that get clustered are checked, the training rows or else the validation rows.
    // The scans that also involve a model pass true and check the validation rows as well.
    refuse_infinite_features(dataset, scan.name, false);
    py::object cls = pipeline_class(scan.name, scan.pipeline);
    py::object row = call.start(self, "LEAKAGE_SOURCES");
    dataset = ruko::datasets::pandas::scan_values::scan_view(dataset);

    py::object size = a["minimum_segment_size"];
    // Computed only when no size was given, so an explicit 0 is kept. The fallback is 2% of the
    // rows and may be fractional.
    if (size.is_none()) size = default_minimum_segment_size(dataset);
    py::dict kw;
    kw[scan.threshold_keyword] = a["leakage_threshold"];
    kw["nr_groups"] = 1;
    kw["group_def"] = unsupervised();
    kw["group_threshold"] = size;
    kw["cat_cat_measure"] = measures[1];
    kw["cont_cont_measure"] = measures[0];
    kw["binary_cont_measure"] = measures[3];
    kw["cat_cont_measure"] = measures[2];
    kw["issue_storage_limit"] = a["issue_storage_limit"];
    py::object pipeline = construct(cls, kw);
    // The constructor is not given the dataset, so it is placed in the pipeline's store by hand.
    // This has to happen between construction and run.
    pipeline.attr("store").attr("dataset") = dataset;
    return run_single(self, row, pipeline, scan.name);
}

py::object scan_leakage(const sp::Args &a, ScanCall &call) {
    const char *name = "scan_leakage";
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    require_datasets(self, name, false);
    check_backend(dataset, name);
    check_bias_dataset(dataset);
    refuse_text_features(dataset, name);
    refuse_datetime_features(py::none(), dataset, "used by scan_leakage", {.categorical_too = true});
    refuse_text_target(dataset, name);
    refuse_text_protected(dataset, name);
    refuse_missing_cluster_features(dataset, name);
    refuse_infinite_features(dataset, name, true);
    // This scan uses the snapshot's model through the data pipeline, so unlike the two group
    // leakage scans it also checks the model and whether a fit by the scan would meet missing
    // target values.
    check_model(self);
    refuse_missing_target_for_fit(dataset, self.attr("model"), name);
    py::object data_cls = pipeline_class(name, "DataPipeline");
    py::object leakage_cls = pipeline_class(name, "IdentifyLeakagePipeline");
    py::object debias_cls = pipeline_class(name, "DebiasPipeline");
    py::object row = call.start(self, "LEAKAGE_SOURCES");
    dataset = ruko::datasets::pandas::scan_values::scan_view(dataset);

    py::object metrics = bias_metric_list();
    py::object limit = a["issue_storage_limit"];
    py::object data_pipeline = data_cls(py::arg("dataset") = dataset, py::arg("model") = self.attr("model"),
                                        py::arg("bias_params") = self.attr("bias_params"), py::arg("metrics") = metrics);
    // As in scan_bias_sources, the data pipeline must have run before the debias pipeline is built
    // on it.
    data_pipeline.attr("run")();
    py::object leakage = leakage_cls(py::arg("nr_groups") = 1, py::arg("group_def") = unsupervised(),
                                     py::arg("issue_threshold") = a["leakage_threshold"],
                                     py::arg("issue_storage_limit") = limit);
    // The leakage step is not run directly: it goes to the debias pipeline as its only step, and
    // finish_scan reads its findings after that pipeline has run.
    py::list steps;
    steps.append(leakage);
    py::object debias = debias_cls(data_pipeline, py::arg("metrics") = metrics, py::arg("steps") = steps,
                                   py::arg("issue_storage_limit") = limit);
    debias.attr("run")();
    py::list pipelines;
    pipelines.append(data_pipeline);
    pipelines.append(leakage);
    pipelines.append(debias);
    return finish_scan(self, row, pipelines, leakage, name);
}

// The four measure-name parameters; `binary_untyped`: the binary one declares no type.
Params measure_params(bool binary_untyped) {
    // The order matches kMeasureParams and is what callers passing by position rely on. The
    // default names must be registered correlation measures, since resolve_measures looks them up
    // like names the caller gives.
    py::object text = text_type();
    Params p;
    p.push_back({"continuous_continuous_measure", py::str("pearsons"), sp::Kind::positional_or_keyword, text});
    p.push_back({"categorical_categorical_measure", py::str("cramersv"), sp::Kind::positional_or_keyword, text});
    p.push_back({"categorical_continuous_measure", py::str("rankbiserial"), sp::Kind::positional_or_keyword, text});
    p.push_back({"binary_continuous_measure", py::str("pointbiserial"), sp::Kind::positional_or_keyword,
                 binary_untyped ? sp::no_default() : text});
    return p;
}

void define_source_and_leakage_scans(const ScanDefiner &define) {
    py::object limit = default_issue_limit();
    py::object integer = sp::builtin("int"), real = sp::builtin("float");
    // These three are copied into each parameter list below, so the operations share one
    // definition of the name, default and type.
    sp::Param limit_param{"issue_storage_limit", limit, sp::Kind::positional_or_keyword, integer};
    sp::Param size_param{"minimum_segment_size", py::none(), sp::Kind::positional_or_keyword, optional(integer)};
    sp::Param threshold_param{"leakage_threshold", py::float_(0.9), sp::Kind::positional_or_keyword, real};

    // The first two give only a name and a default and leave the remaining fields of Param at
    // their own defaults.
    Params bias_sources{{"auto", py::bool_(false)}, {"nr_groups", py::int_(20)}, size_param};
    for (auto &p : measure_params(true)) bias_sources.push_back(p);
    bias_sources.push_back(limit_param);
    define("scan_bias_sources", bias_sources, scan_bias_sources, "Run the internal pipelines");

    define("scan_leakage", {threshold_param, limit_param}, scan_leakage);

    const LeakageScan twins[] = {
        {"scan_target_leakage", "IdentifyTargetLeakagePipeline", "leak_threshold", &kTargetLeakageTexts, false},
        {"scan_demographic_leakage", "IdentifyDemographicLeakagePipeline", "issue_threshold", &kDemographicLeakageTexts,
         true},
    };
    for (const auto &twin : twins) {
        // A copy for the lambda, which outlives the table it is read from.
        LeakageScan s = twin;
        Params p{threshold_param, size_param};
        for (auto &m : measure_params(s.demographic)) p.push_back(m);
        p.push_back(limit_param);
        define(s.name, p, [s](const sp::Args &a, ScanCall &call) { return scan_group_leakage(s, a, call); });
    }
}

// ---------------------------------------------------------------- data-issue and expectation scans

// The range check compares the smallest and largest values of the columns that both datasets
// take as continuous, which numbers beside texts (over the two datasets) do not have.
void refuse_mixed_ranges(py::object filter, py::object base, py::object comparison, const char *operation) {
    // A column is compared only if the filter admits it, None admitting all, and both datasets
    // take it as continuous. With range_feature_filter=['age'] and age categorical in the
    // comparison dataset, the list stays empty and mixed values in age are no reason to refuse.
    py::list ranged;
    py::object continuous = comparison.attr("continuous_features");
    for (py::handle feature : base.attr("continuous_features"))
        if ((filter.is_none() || sp::contains(filter, feature)) && sp::contains(continuous, feature)) ranged.append(feature);
    refuse_mixed_columns(ranged, base, comparison, operation, "the range check compares its smallest and largest values",
                         "List it in cat_col when building the dataset");
}

py::object scan_data_issues(const sp::Args &a, ScanCall &call) {
    const char *name = "scan_data_issues";
    sp::refuse_texts_as_names(a, {"filter_ids", "identical_feature_filter", "missing_category_feature_filter",
                                  "unknown_category_feature_filter", "range_feature_filter", "duplicate_features_subset"});
    py::object self = a["self"];
    // The views are made before the start event here, because the choice of pipeline and its
    // construction come first. Either entry can be None, which the branches below depend on.
    std::vector<py::object> views =
        ruko::datasets::pandas::scan_values::scan_views({self.attr("dataset"), self.attr("comparison_dataset")});
    py::object base = views[0], comparison = views[1];
    py::object pipeline;
    // With both datasets the scan compares them and reads the category, range and missing or
    // unknown feature arguments. With the base alone it reads orderings, filter_ids and
    // duplicate_features_subset instead. Only issue_storage_limit counts in both cases.
    if (!base.is_none() && !comparison.is_none()) {
        // The range checks take the minimum and maximum of each continuous feature they admit,
        // which text values have, but not beside a missing value, and unordered categories have not.
        py::object roles = self.attr("dataset");
        refuse_text_continuous_features(a["range_feature_filter"], {roles, self.attr("comparison_dataset")}, roles, name,
                                        ContinuousText::categories_or_text_with_gaps);
        refuse_mixed_ranges(a["range_feature_filter"], roles, self.attr("comparison_dataset"), name);
        py::object cls = pipeline_class(name, "IdentifyDataIssuesPipeline");
        py::dict kw;
        kw["datasets"] = pair(base, comparison);
        for (const char *p : {"identical_feature_filter", "search_for_missing_features", "search_for_unknown_features",
                              "missing_category_feature_filter", "unknown_category_feature_filter",
                              "range_feature_filter", "issue_storage_limit"})
            kw[p] = a[p];
        pipeline = construct(cls, kw);
    } else {
        // Also reached when only a comparison dataset is present, which is not enough for either
        // pipeline.
        if (base.is_none()) sp::raise_value_error("The data scan requires at least a base dataset.");
        check_ordering_zones(a["orderings"], base);
        py::object cls = pipeline_class(name, "IdentifySoloDatasetIssuesPipeline");
        py::dict kw;
        kw["adataset"] = base;
        for (const char *p : {"orderings", "filter_ids", "duplicate_features_subset", "issue_storage_limit"}) kw[p] = a[p];
        pipeline = construct(cls, kw);
    }
    // Fired after the pipeline has been built, so in this operation even an argument refused by
    // the constructor leaves no scan row.
    py::object row = call.start(self, "DATA_ISSUES");
    return run_single(self, row, pipeline, name);
}

py::object scan_expectations(const sp::Args &a, ScanCall &call) {
    py::object self = a["self"];
    require_datasets(self, "scan_expectations", false);
    py::object cls = pipeline_class("scan_expectations", "GEPipeline");
    // Only fires the event; the row is read from the holder after the pipeline has run. A handler
    // that stored no row is therefore noticed at the finish, not here.
    call.fire_start(self, "DATA_ISSUES");
    py::dict kw;
    kw["dataset"] = self.attr("dataset");
    // Each source is passed on even when it is None; which of them is used is left to the
    // pipeline.
    for (const char *p : {"validator", "context", "suite_name", "results", "json_suite"}) kw[p] = a[p];
    py::object pipeline = construct(cls, kw);
    pipeline.attr("run")();
    py::list pipelines;
    pipelines.append(pipeline);
    // The expectation scan names no operation: the handler stores the loaded configuration.
    return finish_scan(self, call.row(), pipelines, pipeline, nullptr);
}

// Whether a suite entry is a range expectation whose two bounds are NaN: the profile of a column
// without any value, which Great Expectations refuses to check; that column's not-null
// expectation still stands.
bool range_without_bounds(py::handle entry) {
    // An entry is a dict keyed by expectation name, with that expectation's arguments as the
    // value. {"expect_column_values_to_be_between": {"min_value": nan, "max_value": nan}} gives
    // true; with a min_value of 0.0 it gives false and the entry stays in the suite.
    py::dict expectation = py::reinterpret_borrow<py::dict>(entry);
    py::str range("expect_column_values_to_be_between");
    if (!expectation.contains(range)) return false;
    py::dict bounds = expectation[range];
    // A bound that is absent or not a float counts as not NaN. The type test comes first because
    // casting None to a double would throw.
    auto nan = [&](const char *bound) {
        py::object value = bounds.contains(bound) ? py::object(bounds[bound]) : py::object(py::none());
        return py::isinstance<py::float_>(value) && std::isnan(value.cast<double>());
    };
    return nan("min_value") && nan("max_value");
}

// Fires no events and has no ScanCall of its own: it builds a suite and hands it to
// scan_expectations, which records the scan. Whatever is refused or fails before that last call
// leaves no scan row.
py::object scan_data_changes(const sp::Args &a) {
    py::object self = a["self"];
    // Tested first, since the lines below read the dataset attribute of the argument and something
    // else, such as a snapshot's name, would fail there with an unhelpful error.
    if (!py::isinstance(a["snapshot"], snapshot_class()))
        sp::raise_type_error("scan_data_changes expects another Snapshot, whose dataset's profile gives the "
                             "expectations, not " + sp::type_name(a["snapshot"]) +
                             ": pass the snapshot itself, for example project.snapshots.get_by_name(name).");
    require_datasets(a["snapshot"], "scan_data_changes", false, "the snapshot it is given");
    require_datasets(self, "scan_data_changes", false);
    check_text_column_names(self.attr("dataset"));
    check_text_column_names(a["snapshot"].attr("dataset"));
    if (!a["group_by"].is_none()) expectations::check_group_name(a["group_by"]);
    py::object reference = a["snapshot"].attr("dataset");
    // Only the reference is checked, because it alone is profiled here; its own roles decide which
    // of its columns are read as numbers.
    refuse_text_continuous_features(py::none(), {reference}, reference, "scan_data_changes");
    py::object derive = expectations_function("scan_data_changes", "expectations_from_data_profile");
    // The profile comes from the other snapshot's dataset, while the expectations made from it are
    // checked against this snapshot's dataset. Swapping the two would test the change in the wrong
    // direction.
    py::object profile = a["snapshot"].attr("dataset").attr("generate_data_profile")(py::arg("group_by") = a["group_by"]);
    py::list suite;
    // One feature profile can yield several entries, and all that have usable bounds are collected
    // in profile order before folding.
    for (py::handle feature : profile.attr("feature_profiles"))
        for (py::handle entry : derive(feature, py::arg("margin") = a["margin"]))
            if (!range_without_bounds(entry)) suite.append(entry);
    // The groups' not-null entries share their column, which the validator checks once, with the
    // last group's entry: the scan is handed the suite as the validator keeps it.
    return self.attr("scan_expectations")(py::arg("json_suite") = expectations::fold_derived_suite(suite));
}

void define_data_scans(const ScanDefiner &define) {
    py::object limit = default_issue_limit();
    py::object boolean = sp::builtin("bool");
    auto kw = sp::Kind::positional_or_keyword;
    py::object orderings_type =
        optional(list_of(sp::typing("Tuple")[py::make_tuple(text_type(), text_type())]));
    Params issues{{"orderings", py::none(), kw, orderings_type},
                  {"filter_ids", py::none(), kw, sequence_type()},
                  {"search_for_missing_features", py::bool_(true), kw, boolean},
                  {"search_for_unknown_features", py::bool_(true), kw, boolean},
                  {"identical_feature_filter", py::none(), kw, sequence_type()},
                  {"missing_category_feature_filter", py::none(), kw, sequence_type()},
                  {"unknown_category_feature_filter", py::none(), kw, sequence_type()},
                  {"range_feature_filter", py::none(), kw, sequence_type()},
                  {"duplicate_features_subset", py::none(), kw, sequence_type()},
                  {"issue_storage_limit", limit, kw, sp::builtin("int")}};
    define("scan_data_issues", issues, scan_data_issues);

    // Registered without the scan wrapper, since it only builds a validator for the dataset and
    // records no scan. It looks the function up at call time, so a build without it fails when
    // this is called, not when the class is made.
    define.c.method("get_validator", {}, [](const sp::Args &a) {
        return expectations_function("get_validator", "get_validator")(a["self"].attr("dataset"));
    });

    // Keyword only, so the five alternative sources cannot be confused by position. None of them
    // is required by the signature.
    auto only = sp::Kind::keyword_only;
    Params sources{{"validator", py::none(), only},
                   {"context", py::none(), only},
                   {"suite_name", py::none(), only, optional(text_type())},
                   {"results", py::none(), only},
                   {"json_suite", py::none(), only, optional(sp::builtin("list"))}};
    define("scan_expectations", sources, scan_expectations);

    // The snapshot parameter's type is given as the text "Snapshot" because the class is still
    // being built at this point. A margin of 0.8 applies unless the caller sets another.
    define.c.method("scan_data_changes",
                    {{"snapshot", sp::no_default(), kw, py::str("Snapshot")},
                     {"group_by", py::none(), kw, optional(text_type())},
                     {"margin", py::float_(0.8), kw, sp::builtin("float")}},
                    scan_data_changes);
}

}  // namespace

void define_scans(sp::ClassBuilder &c, py::object decorate) {
    // Lives only for this call. Each define function registers bodies that own copies of what they
    // need, so nothing refers back to it afterwards.
    const ScanDefiner define{c, decorate};
    define_source_and_leakage_scans(define);
    define_metric_scans(define);
    define_drift_scans(define);
    define_data_scans(define);
}

}  // namespace ruko::snapshot_scans
