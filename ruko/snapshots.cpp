// ruko.snapshots: the snapshot every scan runs on, its seventeen scan operations, the result
// triple and the project's snapshot manager.
//
// Every scan follows one frame: checks, SCAN_STARTED (whose handler creates the scan row and
// returns it in a holder map), pipelines built and run, SCAN_FINISHED, and the findings of one
// pipeline as three tables. The snapshot never writes rows itself: the database handlers do.
#include "ruko/snapshots.h"

#include "ruko/expectations.h"

#include "ruko/support/arrays.h"
#include "ruko/support/model_input.h"

namespace ruko::snapshots {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.snapshots";
using Params = std::vector<sp::Param>;

using sp::truthy;
py::object text_type() { return sp::builtin("str"); }
py::object optional(py::object t) { return sp::typing("Optional")[t]; }
py::object list_of(py::object t) { return sp::typing("List")[t]; }
py::object dict_of(py::object k, py::object v) { return sp::typing("Dict")[py::make_tuple(k, v)]; }
py::object float_pair() { return sp::typing("Tuple")[py::make_tuple(sp::builtin("float"), sp::builtin("float"))]; }
py::object thresholds_type() { return dict_of(text_type(), float_pair()); }
// The annotation names scikit-learn's encoder: made when the signature is first read.
py::object encoders_type() { return optional(dict_of(text_type(), sp::cached_attr("sklearn.preprocessing", "LabelEncoder"))); }
py::object names_type() { return optional(list_of(text_type())); }
py::object sequence_type() { return optional(sp::typing("Sequence")[text_type()]); }

py::object snapshot_class() { return sp::cached_attr(kModule, "Snapshot"); }
py::object default_issue_limit() { return sp::cached_attr("ruko.pipeline", "DEFAULT_ISSUE_LIMIT"); }
py::object pandas_backend() { return sp::cached_attr("ruko.datasets.backend", "DataBackend").attr("PANDAS"); }
py::object bias_dataset_class() { return sp::cached_attr("ruko.datasets.bias_dataset", "BiasDataset"); }

// ---------------------------------------------------------------- events and the scan frame

void fire(const char *event, const std::vector<py::object> &args) {
    py::list call;
    call.append(sp::cached_attr("ruko.db.events", "Events").attr(event));
    for (const auto &a : args) call.append(a);
    sp::cached_attr("ruko.db.events", "handle_event")(*py::tuple(call));
}

py::object scan_type(const char *member) {
    return sp::import("ruko.db.models.scan").attr("ScanType_").attr(member);
}

// A pipeline class of the package, looked up before a scan starts so that a scan whose pipeline
// this build lacks fails before any scan row exists.
py::object pipeline_class(const char *operation, const char *name) {
    py::module_ pipelines = sp::import("ruko.pipelines");
    if (!py::hasattr(pipelines, name))
        sp::raise(PyExc_NotImplementedError,
                  std::string(operation) + " needs the pipeline " + name + ", which this build does not include.");
    return pipelines.attr(name);
}

// Fires SCAN_STARTED with a new holder and hands back the scan row the handler put in it.
py::object start_scan(py::object snapshot, const char *type_member) {
    py::dict holder;
    fire("SCAN_STARTED", {snapshot, holder, scan_type(type_member)});
    return holder[py::str("scan")];
}

py::object output_to_dataframe(py::object output) {
    py::object frame = sp::cached_attr("pandas", "DataFrame");
    return py::make_tuple(frame(output[py::int_(0)]), frame(output[py::int_(1)]), frame(output[py::int_(2)]));
}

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
    py::object result = findings_of(findings);
    try {
        if (operation)
            fire("SCAN_FINISHED", {snapshot, row, pipelines, operation_name(snapshot, operation)});
        else
            fire("SCAN_FINISHED", {snapshot, row, pipelines});
    } catch (py::error_already_set &e) {
        if (e.matches(sp::cached_attr("sqlalchemy.exc", "SQLAlchemyError"))) e.value().attr("result") = result;
        throw;
    }
    return result;
}

// Runs a scan's one pipeline and finishes the scan with it.
py::object run_single(py::object snapshot, py::object row, py::object pipeline, const char *operation) {
    pipeline.attr("run")();
    py::list pipelines;
    pipelines.append(pipeline);
    return finish_scan(snapshot, row, pipelines, pipeline, operation);
}

// `cls(**keywords, **extras)`, with the interpreter's error for a keyword given twice.
py::object construct(py::object cls, py::dict keywords, py::handle extras = py::none()) {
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

// ---------------------------------------------------------------- checks shared by the scans

void check_backend(py::object dataset, const char *operation) {
    py::object backend = dataset.attr("data_backend");
    if (!backend.equal(pandas_backend()))
        sp::raise(PyExc_NotImplementedError, std::string(operation) + " not implemented for " +
                                                 py::str(sp::builtin("format")(backend, "")).cast<std::string>() +
                                                 " backend.");
}

void check_bias_dataset(py::object dataset) {
    if (!py::isinstance(dataset, bias_dataset_class()))
        sp::raise_value_error("The snapshot (class " + py::str(py::type::of(dataset)).cast<std::string>() +
                              ") does  not contain an appropriate dataset for this scan.");
}

void check_model_or_predictions(py::object snapshot, const char *message) {
    if (snapshot.attr("model").is_none() && !truthy(snapshot.attr("dataset").attr("has_predictions")))
        sp::raise_value_error(message);
}

// A model fitted on named columns must find every one of them among the dataset's features:
// refused before the scan starts rather than at its first prediction.
void check_model_features(py::object snapshot) {
    py::object model = snapshot.attr("model"), dataset = snapshot.attr("dataset");
    if (!model.is_none() && !dataset.is_none()) sp::check_model_columns(model, dataset.attr("feature_names"));
}

py::list registered_names(py::object registry) {
    py::list names;
    for (py::handle entry : registry) names.append(entry.attr("__name__"));
    return names;
}

std::string listed(py::handle items) { return py::repr(items).cast<std::string>(); }

bool is_pair_of_numbers(py::handle value) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) return false;
    if (!py::isinstance(value, sp::cached_attr("collections.abc", "Sequence")) &&
        !py::isinstance(value, sp::np("ndarray")))
        return false;
    if (py::len(value) != 2) return false;
    py::object real = sp::cached_attr("numbers", "Real");
    for (py::handle item : value)
        if (!py::isinstance(item, real)) return false;
    return true;
}

// One map of thresholds may serve several kinds of scan, so a key is known when any of the five
// registries has an entry of that name; a value must be a (lower, upper) pair of numbers.
void check_thresholds(py::object thresholds) {
    if (thresholds.is_none() || !py::hasattr(thresholds, "items")) return;
    py::list known;
    for (auto [module, registry] : {std::pair{"ruko.metrics", "ACCURACY_METRICS"}, {"ruko.metrics", "BIAS_METRICS"},
                                    {"ruko.drift_measures", "DRIFT_MEASURES"},
                                    {"ruko.drift_measures", "CONCEPT_DRIFT_MEASURES"},
                                    {"ruko.measures", "CORRELATION_MEASURES"}})
        for (py::handle name : registered_names(sp::cached_attr(module, registry)))
            if (!known.contains(name)) known.append(name);
    py::list unknown, not_pairs;
    for (py::handle item : thresholds.attr("items")()) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        if (!known.contains(key)) unknown.append(key);
        if (!is_pair_of_numbers(value)) not_pairs.append(py::str("{!r}: {!r}").format(key, value));
    }
    if (py::len(unknown) > 0)
        sp::raise_value_error("thresholds names no registered measure or metric: " + listed(unknown) +
                              ". The registered names are " + listed(known) + ".");
    if (py::len(not_pairs) > 0)
        sp::raise_value_error("thresholds maps each name to a pair of numbers (lower, upper), as in "
                              "{'accuracy': (0.8, 1.0)}; not so for " +
                              py::str(", ").attr("join")(not_pairs).cast<std::string>() + ".");
}

// A filter that selects no metric of the registry would search nothing and report no issue.
void check_metric_filter(py::object filter, py::object registry) {
    if (filter.is_none()) return;
    py::list names = registered_names(registry);
    for (py::handle name : names)
        if (sp::contains(filter, name)) return;
    sp::raise_value_error("metric_filter " + listed(filter) + " selects no metric. The registered metrics are " +
                          listed(names) + ".");
}

// Names a root-cause scan is told to split on or scan must be features of the dataset.
void check_known_features(py::object wanted, py::object dataset, const char *param) {
    if (wanted.is_none()) return;
    py::list valid(dataset.attr("feature_names")), unknown;
    for (py::handle name : wanted)
        if (!valid.contains(name)) unknown.append(name);
    if (py::len(unknown) > 0)
        sp::raise_value_error(std::string(param) + " names features the dataset does not have: " + listed(unknown) +
                              ". Its features are " + listed(valid) + ".");
}

// Drift measures bin or rank numbers: a datetime column measured as continuous would fail midway
// through the scan, so one among the features to measure is named before the scan starts.
void check_no_datetime_features(py::object wanted, py::object dataset) {
    if (dataset.is_none() || !py::hasattr(dataset, "_all_data")) return;
    py::object dtypes = dataset.attr("_all_data").attr("dtypes");
    py::object categorical = dataset.attr("categorical_features");
    py::object is_datetime = sp::cached_attr("pandas.api.types", "is_datetime64_any_dtype");
    for (py::handle name : dataset.attr("feature_names")) {
        if ((!wanted.is_none() && !wanted.contains(name)) || categorical.contains(name)) continue;
        if (dtypes.contains(name) && truthy(is_datetime(dtypes[name])))
            sp::raise_value_error("The feature " + py::repr(name).cast<std::string>() +
                                  " holds datetimes, and datetime features are not measured by drift scans: "
                                  "leave it out of features or out of the dataset.");
    }
}

// The registry list itself when no names are given, else its entries whose function name is
// among `names`, in registry order.
py::object select_measures(py::object registry, py::object names) {
    if (!truthy(names)) return registry;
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
    const char *messages[4];
};
const char *const kMeasureParams[4] = {"continuous_continuous_measure", "categorical_categorical_measure",
                                       "categorical_continuous_measure", "binary_continuous_measure"};
std::array<py::object, 4> resolve_measures(const sp::Args &a, const MeasureNames &texts) {
    py::object registry = sp::cached_attr("ruko.measures", "CORRELATION_MEASURES");
    py::list names;
    for (py::handle entry : registry) names.append(entry.attr("__name__"));
    std::array<py::object, 4> resolved;
    for (int i = 0; i < 4; ++i) {
        py::object name = a[kMeasureParams[i]];
        if (!names.contains(name))
            sp::raise_value_error(std::string(texts.messages[i]) + " \"" + py::str(name).cast<std::string>() + "\"");
        resolved[i] = registry[names.attr("index")(name)];
    }
    return resolved;
}

// 2% of the training rows, or of the validation rows when there are no training rows; not rounded.
py::object default_minimum_segment_size(py::object dataset) {
    py::object training = dataset.attr("number_of_training_samples");
    py::object rows = training.cast<double>() > 0 ? training : py::object(dataset.attr("number_of_validation_samples"));
    return sp::checked(PyNumber_Multiply(rows.ptr(), py::float_(0.02).ptr()));
}

py::object bias_metric_list() {
    py::list metrics;
    metrics.append(sp::cached_attr("ruko.metrics", "accuracy"));
    metrics.append(sp::cached_attr("ruko.metrics", "equal_opportunity"));
    return metrics;
}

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
    const char *name;
    const char *type_member;
    const char *pipeline;
    bool concept_drift;  // concept-drift measures and the two-dataset checks
    bool rca;           // root-cause keywords
    bool has_features;  // the significant features are the default feature list
    bool has_extras;
};

// The thresholds a feature or target drift scan hands its pipeline. Measures that `thresholds`
// does not name are tested against (0.0, 0.2), which suits distances; the Kolmogorov-Smirnov
// value is a p-value, near 1 without drift and small with it, so unless the caller names it the
// pipeline gets a copy of `thresholds` giving it (0.05, 1.0) with its lower side tested.
struct DriftThresholds {
    py::object lookup;
    py::list lower_tested;
};
DriftThresholds drift_thresholds(py::object thresholds) {
    py::str ks("kolmogorov_smirnov");
    if (!thresholds.is_none() && thresholds.contains(ks)) return {thresholds, py::list()};
    py::dict lookup;
    if (!thresholds.is_none()) lookup = sp::builtin("dict")(thresholds);
    lookup[ks] = py::make_tuple(0.05, 1.0);
    py::list lower_tested;
    lower_tested.append(ks);
    return {lookup, lower_tested};
}

py::object scan_drift(const DriftScan &scan, const sp::Args &a) {
    py::object self = a["self"];
    py::object base = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    if (scan.concept_drift) {
        if (!base.is_none()) check_backend(base, scan.name);
        if (base.is_none() || comparison.is_none())
            sp::raise_value_error("Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets");
    }
    py::object cls = pipeline_class(scan.name, scan.pipeline);
    check_thresholds(a["thresholds"]);
    if (scan.rca && scan.has_features) check_known_features(a["features"], base, "features");
    if (scan.has_features) {
        py::object significant = self.attr("significant_features");
        bool by_significance = a["features"].is_none() && py::len(significant) > 0;
        check_no_datetime_features(by_significance ? significant : a["features"], base);
    }
    py::object row = start_scan(self, scan.type_member);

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
    if (py::len(measures) == 0) {
        // The specified text, then which names were asked for and which exist.
        py::list registered;
        for (py::handle entry : registry) registered.append(entry.attr("__name__"));
        sp::raise_value_error(std::string(scan.concept_drift ? "No appplicable concept drift measures available."
                                                             : "No appplicable drift measures available.") +
                              " " + measures_param + " asked for " + py::repr(a[measures_param]).cast<std::string>() +
                              "; the registered measures are " + py::repr(registered).cast<std::string>() + ".");
    }

    DriftThresholds thresholds{a["thresholds"], py::list()};
    if (!scan.concept_drift) thresholds = drift_thresholds(a["thresholds"]);
    py::dict kw;
    if (scan.rca) {
        kw["base_dataset"] = base;
        kw["comparison_dataset"] = comparison;
        kw["drift_measures"] = measures;
        if (scan.has_features) kw["features"] = features;
        kw["ignore_lower_threshold"] = a["ignore_lower_threshold"];
        kw["ignore_upper_threshold"] = a["ignore_upper_threshold"];
        kw["threshold_lower"] = 0.0;
        kw["threshold_upper"] = 0.2;
        kw["threshold_lookup"] = thresholds.lookup;
        kw["min_segment_size"] = a["minimum_segment_size"];
        kw["find_most_granular"] = a["find_most_granular"];
        kw["encoders"] = a["encoders"];
        if (py::len(thresholds.lower_tested) > 0) kw["lower_tested_measures"] = thresholds.lower_tested;
    } else {
        kw["datasets"] = pair(base, comparison);
        kw[scan.concept_drift ? "concept_drift_measures" : "drift_measures"] = measures;
        if (scan.has_features) {  // the feature drift scan passes its ignore flags first
            kw["ignore_lower"] = a["ignore_lower_threshold"];
            kw["ignore_upper"] = a["ignore_upper_threshold"];
        }
        kw["threshold_lower"] = 0.0;
        kw["threshold_upper"] = 0.2;
        kw["threshold_lookup"] = thresholds.lookup;
        if (scan.has_features) {
            kw["features"] = features;
        } else {
            kw["ignore_lower"] = a["ignore_lower_threshold"];
            kw["ignore_upper"] = a["ignore_upper_threshold"];
        }
        if (scan.concept_drift) kw["number_of_bins"] = a["number_of_bins"];
        if (py::len(thresholds.lower_tested) > 0) kw["lower_tested_measures"] = thresholds.lower_tested;
    }
    kw["issue_storage_limit"] = a["issue_storage_limit"];
    py::object pipeline = construct(cls, kw, scan.has_extras ? a["kwargs"] : py::none());
    return run_single(self, row, pipeline, scan.name);
}

void define_drift_scans(sp::ClassBuilder &c, py::object decorate) {
    py::object limit = default_issue_limit();
    py::object thresholds = optional(thresholds_type());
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
            p.push_back({"encoders", py::none(), sp::Kind::positional_or_keyword, sp::no_default(), {}, encoders_type});
        }
        p.push_back({"issue_storage_limit", limit, sp::Kind::positional_or_keyword, sp::builtin("int")});
        if (s.has_extras) p.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
        return p;
    };
    const std::pair<DriftScan, bool> scans[] = {
        {{"scan_drift_metrics", "DRIFT_METRICS", "IdentifyFeatureDriftPipeline", false, false, true, true}, false},
        {{"scan_drift_metrics_rca", "DRIFT_METRICS_RCA", "IdentifyFeatureDriftIssuesRCA", false, true, true, true}, false},
        {{"scan_target_drift_metrics", "DRIFT_METRICS", "IdentifyTargetDriftPipeline", false, false, false, true}, true},
        {{"scan_target_drift_metrics_rca", "DRIFT_METRICS_RCA", "IdentifyTargetDriftIssuesRCA", false, true, false, false}, false},
        {{"scan_concept_drift_metrics", "CONCEPT_DRIFT_METRICS", "IdentifyConceptDriftPipeline", true, false, false, false}, true},
        {{"scan_concept_drift_metrics_rca", "CONCEPT_DRIFT_METRICS_RCA", "IdentifyConceptDriftIssuesRCA", true, true, true, true}, false},
    };
    for (const auto &[scan, required] : scans) {
        DriftScan s = scan;
        py::object fn = c.method(s.name, params(s, required), [s](const sp::Args &a) { return scan_drift(s, a); });
        c.ns[s.name] = decorate(fn);
    }
}

// ---------------------------------------------------------------- metric scans

struct MetricScan {
    const char *name;
    const char *type_member;
    const char *pipeline;
    const char *no_model_message;
    bool bias;
    bool rca;
};

py::object scan_metrics(const MetricScan &scan, const sp::Args &a) {
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    if (scan.bias) check_bias_dataset(dataset);
    check_model_or_predictions(self, scan.no_model_message);
    if (scan.bias && scan.rca && self.attr("bias_params").is_none())
        sp::raise_value_error(
            "A IdentifyBiasMetricIssuesRCA object needs bias parameters (BiasParams) to read the outcome labels from.");
    py::object cls = pipeline_class(scan.name, scan.pipeline);
    check_thresholds(a["thresholds"]);
    check_metric_filter(a["metric_filter"], sp::cached_attr("ruko.metrics", scan.bias ? "BIAS_METRICS" : "ACCURACY_METRICS"));
    if (scan.rca) check_known_features(a["rca_search_features"], dataset, "rca_search_features");
    check_model_features(self);
    py::object row = start_scan(self, scan.type_member);

    py::object bias_params = self.attr("bias_params");
    if (!scan.bias && bias_params.is_none()) {
        bias_params = sp::cached_attr("ruko.biasparams", "BiasParams")(
            py::arg("protected") = py::none(), py::arg("privileged") = py::none(), py::arg("unprivileged") = py::none(),
            py::arg("positive_outcome_label") = a[scan.rca ? "positive_outcome_class" : "positive_outcome_label"],
            py::arg("negative_outcome_label") = a[scan.rca ? "negative_outcome_class" : "negative_outcome_label"]);
    }
    py::dict kw;
    if (scan.rca) {
        kw["model"] = self.attr("model");
        kw["dataset"] = dataset;
        kw["bias_params"] = bias_params;
        kw["threshold_lookup"] = a["thresholds"];
        kw["ignore_lower_threshold"] = a["ignore_lower_threshold"];
        kw["ignore_upper_threshold"] = a["ignore_upper_threshold"];
        kw["metric_filter"] = a["metric_filter"];
        kw["min_segment_size"] = a["minimum_segment_size"];
        kw["find_most_granular"] = a["find_most_granular"];
        kw["encoders"] = a["encoders"];
        kw["issue_storage_limit"] = a["issue_storage_limit"];
        kw["split_on_features"] = a["rca_search_features"];
    } else {
        kw["dataset"] = dataset;
        kw["bias_params"] = bias_params;
        if (!scan.bias) {
            kw["ignore_lower_threshold"] = a["ignore_lower_threshold"];
            kw["ignore_upper_threshold"] = a["ignore_upper_threshold"];
        }
        kw["metric_filter"] = a["metric_filter"];
        kw["model"] = self.attr("model");
        kw["threshold_lookup"] = a["thresholds"];
        if (scan.bias) {
            kw["ignore_lower_threshold"] = a["ignore_lower_threshold"];
            kw["ignore_upper_threshold"] = a["ignore_upper_threshold"];
        }
        kw["issue_storage_limit"] = a["issue_storage_limit"];
    }
    return run_single(self, row, construct(cls, kw), scan.name);
}

void define_metric_scans(sp::ClassBuilder &c, py::object decorate) {
    py::object limit = default_issue_limit();
    py::object boolean = sp::builtin("bool"), integer = sp::builtin("int");
    auto params = [&](const MetricScan &s) {
        Params p;
        p.push_back({"thresholds", s.rca ? py::object(py::none()) : sp::no_default(), sp::Kind::positional_or_keyword,
                     s.rca ? optional(thresholds_type()) : thresholds_type()});
        p.push_back({"ignore_lower_threshold", py::bool_(s.bias), sp::Kind::positional_or_keyword, boolean});
        p.push_back({"ignore_upper_threshold", py::bool_(!s.bias), sp::Kind::positional_or_keyword, boolean});
        p.push_back({"metric_filter", py::none(), sp::Kind::positional_or_keyword, names_type()});
        if (s.rca) p.push_back({"minimum_segment_size", py::none(), sp::Kind::positional_or_keyword, optional(integer)});
        if (!s.bias) {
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
        py::object fn = c.method(s.name, params(s), [s](const sp::Args &a) { return scan_metrics(s, a); });
        c.ns[s.name] = decorate(fn);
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

// Whether a table column holds text: text values in an object column, text categories in a
// categorical one, or a text dtype.
bool holds_text(py::handle column) {
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, sp::cached_attr("pandas", "CategoricalDtype")))
        return holds_text(column.attr("cat").attr("categories"));
    char kind = py::str(dtype.attr("kind")).cast<std::string>()[0];
    if (kind == 'U' || kind == 'S') return true;
    if (kind != 'O') return false;
    py::array values = sp::as_c_contiguous(sp::numpy().attr("asarray")(column, py::arg("dtype") = "object"));
    auto items = static_cast<PyObject *const *>(values.data());
    for (py::ssize_t i = 0; i < values.size(); ++i)
        if (PyUnicode_Check(items[i]) || PyBytes_Check(items[i])) return true;
    return false;
}

// The leakage and bias-source scans correlate, cluster and fit on the feature values as numbers:
// a text column would fail deep inside numpy or k-means after the scan row is written, so such
// a dataset is refused before the scan starts, with the way to encode it.
void refuse_text_features(py::object dataset, const char *operation) {
    py::list text;
    for (const char *rows : {"features_training", "features_validation"}) {
        py::object table = dataset.attr(rows);
        for (py::handle name : table.attr("columns"))
            if (!text.contains(name) && holds_text(table[name])) text.append(name);
    }
    if (py::len(text) == 0) return;
    sp::raise_value_error(std::string(operation) + " needs numeric feature values, but the feature columns " +
                          py::repr(text).cast<std::string>() +
                          " hold text. Encode them first, for example with "
                          "ruko.transforms.EncodeLabels().encode(data=table, cont_col=[...], cat_col=" +
                          py::repr(text).cast<std::string>() + "), and build the dataset from the encoded table.");
}

py::object scan_bias_sources(const sp::Args &a) {
    const char *name = "scan_bias_sources";
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    check_backend(dataset, name);
    check_bias_dataset(dataset);
    if (py::len(dataset.attr("features_training")) == 0)
        sp::raise_value_error("The snapshot contains no training data to scan for bias sources.");
    refuse_text_features(dataset, name);
    check_model_features(self);
    const bool automatic = truthy(a["auto"]);
    py::object data_cls = pipeline_class(name, "DataPipeline");
    py::object identify_cls = pipeline_class(name, automatic ? "IdentifyBiasSourcesAuto" : "IdentifyBiasSources");
    py::object debias_cls = pipeline_class(name, "DebiasPipeline");
    py::object row = start_scan(self, "BIAS_SOURCES");

    py::object metrics = bias_metric_list();
    py::object limit = a["issue_storage_limit"];
    py::object data_pipeline = data_cls(py::arg("dataset") = dataset, py::arg("model") = self.attr("model"),
                                        py::arg("bias_params") = self.attr("bias_params"), py::arg("metrics") = metrics,
                                        py::arg("issue_storage_limit") = limit);
    data_pipeline.attr("run")();

    auto measures = resolve_measures(a, kBiasSourceMeasureTexts);
    py::object size = a["minimum_segment_size"];
    if (size.is_none()) size = default_minimum_segment_size(dataset);
    py::dict kw;
    if (!automatic) kw["nr_groups"] = a["nr_groups"];
    kw["train_model_segment"] = false;
    if (!automatic) kw["group_def"] = unsupervised();
    kw["fit_metrics"] = metrics;
    kw["min_cluster_size"] = size;
    kw["continuous_continuous_measure"] = measures[0];
    kw["categorical_continuous_measure"] = measures[2];
    kw["categorical_categorical_measure"] = measures[1];
    kw["binary_continuous_measure"] = measures[3];
    kw["issue_storage_limit"] = limit;
    py::object identify = construct(identify_cls, kw);
    py::object debias = debias_cls(py::arg("data_pipeline") = data_pipeline, py::arg("metrics") = metrics,
                                   py::arg("identify_pipeline") = identify, py::arg("issue_storage_limit") = limit);
    debias.attr("run")();
    py::list pipelines;
    pipelines.append(data_pipeline);
    pipelines.append(identify);
    pipelines.append(debias);
    return finish_scan(self, row, pipelines, identify, name);
}

struct LeakageScan {
    const char *name;
    const char *pipeline;
    const char *threshold_keyword;
    const MeasureNames *texts;
    bool demographic;
};

py::object scan_group_leakage(const LeakageScan &scan, const sp::Args &a) {
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    check_backend(dataset, scan.name);
    if (scan.demographic) check_bias_dataset(dataset);
    auto measures = resolve_measures(a, *scan.texts);
    refuse_text_features(dataset, scan.name);
    py::object cls = pipeline_class(scan.name, scan.pipeline);
    py::object row = start_scan(self, "LEAKAGE_SOURCES");

    py::object size = a["minimum_segment_size"];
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
    pipeline.attr("store").attr("dataset") = dataset;
    return run_single(self, row, pipeline, scan.name);
}

py::object scan_leakage(const sp::Args &a) {
    const char *name = "scan_leakage";
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    check_backend(dataset, name);
    check_bias_dataset(dataset);
    refuse_text_features(dataset, name);
    check_model_features(self);
    py::object data_cls = pipeline_class(name, "DataPipeline");
    py::object leakage_cls = pipeline_class(name, "IdentifyLeakagePipeline");
    py::object debias_cls = pipeline_class(name, "DebiasPipeline");
    py::object row = start_scan(self, "LEAKAGE_SOURCES");

    py::object metrics = bias_metric_list();
    py::object limit = a["issue_storage_limit"];
    py::object data_pipeline = data_cls(py::arg("dataset") = dataset, py::arg("model") = self.attr("model"),
                                        py::arg("bias_params") = self.attr("bias_params"), py::arg("metrics") = metrics);
    data_pipeline.attr("run")();
    py::object leakage = leakage_cls(py::arg("nr_groups") = 1, py::arg("group_def") = unsupervised(),
                                     py::arg("issue_threshold") = a["leakage_threshold"],
                                     py::arg("issue_storage_limit") = limit);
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
    py::object text = text_type();
    Params p;
    p.push_back({"continuous_continuous_measure", py::str("pearsons"), sp::Kind::positional_or_keyword, text});
    p.push_back({"categorical_categorical_measure", py::str("cramersv"), sp::Kind::positional_or_keyword, text});
    p.push_back({"categorical_continuous_measure", py::str("rankbiserial"), sp::Kind::positional_or_keyword, text});
    p.push_back({"binary_continuous_measure", py::str("pointbiserial"), sp::Kind::positional_or_keyword,
                 binary_untyped ? sp::no_default() : text});
    return p;
}

void define_source_and_leakage_scans(sp::ClassBuilder &c, py::object decorate) {
    py::object limit = default_issue_limit();
    py::object integer = sp::builtin("int"), real = sp::builtin("float");
    sp::Param limit_param{"issue_storage_limit", limit, sp::Kind::positional_or_keyword, integer};
    sp::Param size_param{"minimum_segment_size", py::none(), sp::Kind::positional_or_keyword, optional(integer)};
    sp::Param threshold_param{"leakage_threshold", py::float_(0.9), sp::Kind::positional_or_keyword, real};

    Params bias_sources{{"auto", py::bool_(false)}, {"nr_groups", py::int_(20)}, size_param};
    for (auto &p : measure_params(true)) bias_sources.push_back(p);
    bias_sources.push_back(limit_param);
    c.ns["scan_bias_sources"] =
        decorate(c.method("scan_bias_sources", bias_sources, scan_bias_sources, "Run the internal pipelines"));

    c.ns["scan_leakage"] = decorate(c.method("scan_leakage", {threshold_param, limit_param}, scan_leakage));

    const LeakageScan twins[] = {
        {"scan_target_leakage", "IdentifyTargetLeakagePipeline", "leak_threshold", &kTargetLeakageTexts, false},
        {"scan_demographic_leakage", "IdentifyDemographicLeakagePipeline", "issue_threshold", &kDemographicLeakageTexts,
         true},
    };
    for (const auto &twin : twins) {
        LeakageScan s = twin;
        Params p{threshold_param, size_param};
        for (auto &m : measure_params(s.demographic)) p.push_back(m);
        p.push_back(limit_param);
        c.ns[s.name] = decorate(c.method(s.name, p, [s](const sp::Args &a) { return scan_group_leakage(s, a); }));
    }
}

// ---------------------------------------------------------------- data-issue and expectation scans

py::object expectations_function(const char *operation, const char *name) {
    py::module_ expectations = sp::import("ruko.expectations");
    if (!py::hasattr(expectations, name))
        sp::raise(PyExc_NotImplementedError,
                  std::string(operation) + " needs ruko.expectations." + name + ", which this build does not include.");
    return expectations.attr(name);
}

py::object scan_data_issues(const sp::Args &a) {
    const char *name = "scan_data_issues";
    py::object self = a["self"];
    py::object base = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    py::object pipeline;
    if (!base.is_none() && !comparison.is_none()) {
        py::object cls = pipeline_class(name, "IdentifyDataIssuesPipeline");
        py::dict kw;
        kw["datasets"] = pair(base, comparison);
        for (const char *p : {"identical_feature_filter", "search_for_missing_features", "search_for_unknown_features",
                              "missing_category_feature_filter", "unknown_category_feature_filter",
                              "range_feature_filter", "issue_storage_limit"})
            kw[p] = a[p];
        pipeline = construct(cls, kw);
    } else {
        if (base.is_none()) sp::raise_value_error("The data scan requires at least a base dataset.");
        py::object cls = pipeline_class(name, "IdentifySoloDatasetIssuesPipeline");
        py::dict kw;
        kw["adataset"] = base;
        for (const char *p : {"orderings", "filter_ids", "duplicate_features_subset", "issue_storage_limit"}) kw[p] = a[p];
        pipeline = construct(cls, kw);
    }
    py::object row = start_scan(self, "DATA_ISSUES");
    return run_single(self, row, pipeline, name);
}

py::object scan_expectations(const sp::Args &a) {
    py::object self = a["self"];
    py::object cls = pipeline_class("scan_expectations", "GEPipeline");
    py::dict holder;
    fire("SCAN_STARTED", {self, holder, scan_type("DATA_ISSUES")});
    py::dict kw;
    kw["dataset"] = self.attr("dataset");
    for (const char *p : {"validator", "context", "suite_name", "results", "json_suite"}) kw[p] = a[p];
    py::object pipeline = construct(cls, kw);
    pipeline.attr("run")();
    py::list pipelines;
    pipelines.append(pipeline);
    // The expectation scan names no operation: the handler stores the loaded configuration.
    return finish_scan(self, holder[py::str("scan")], pipelines, pipeline, nullptr);
}

// Profiles and expectations name columns by text: a name of another type, or one that UTF-8 cannot
// encode, is refused up front rather than failing deep inside the scan.
void check_text_column_names(py::object dataset) {
    if (dataset.is_none() || !py::hasattr(dataset, "_all_data")) return;
    for (py::handle name : dataset.attr("_all_data").attr("columns")) {
        if (!py::isinstance<py::str>(name))
            sp::raise_value_error("scan_data_changes needs text column names; the column " + py::repr(name).cast<std::string>() +
                                  " is named by " + sp::type_name(name) + ": rename it to a str.");
        try {
            name.attr("encode")("utf-8");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeError)) throw;
            sp::raise_value_error("scan_data_changes needs column names that are valid UTF-8; the column " +
                                  py::repr(name).cast<std::string>() +
                                  " holds a character UTF-8 cannot encode (a lone surrogate): rename it.");
        }
    }
}

py::object scan_data_changes(const sp::Args &a) {
    py::object self = a["self"];
    if (!py::isinstance(a["snapshot"], snapshot_class()))
        sp::raise_type_error("scan_data_changes expects another Snapshot, whose dataset's profile gives the "
                             "expectations, not " + sp::type_name(a["snapshot"]) +
                             ": pass the snapshot itself, for example project.snapshots.get_by_name(name).");
    check_text_column_names(self.attr("dataset"));
    check_text_column_names(a["snapshot"].attr("dataset"));
    if (!a["group_by"].is_none()) expectations::check_group_name(a["group_by"]);
    py::object derive = expectations_function("scan_data_changes", "expectations_from_data_profile");
    py::object profile = a["snapshot"].attr("dataset").attr("generate_data_profile")(py::arg("group_by") = a["group_by"]);
    py::list suite;
    for (py::handle feature : profile.attr("feature_profiles"))
        for (py::handle entry : derive(feature, py::arg("margin") = a["margin"])) suite.append(entry);
    return self.attr("scan_expectations")(py::arg("json_suite") = suite);
}

void define_data_scans(sp::ClassBuilder &c, py::object decorate) {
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
    c.ns["scan_data_issues"] = decorate(c.method("scan_data_issues", issues, scan_data_issues));

    c.method("get_validator", {}, [](const sp::Args &a) {
        return expectations_function("get_validator", "get_validator")(a["self"].attr("dataset"));
    });

    auto only = sp::Kind::keyword_only;
    Params sources{{"validator", py::none(), only},
                   {"context", py::none(), only},
                   {"suite_name", py::none(), only, optional(text_type())},
                   {"results", py::none(), only},
                   {"json_suite", py::none(), only, optional(sp::builtin("list"))}};
    c.ns["scan_expectations"] = decorate(c.method("scan_expectations", sources, scan_expectations));

    c.method("scan_data_changes",
             {{"snapshot", sp::no_default(), kw, py::str("Snapshot")},
              {"group_by", py::none(), kw, optional(text_type())},
              {"margin", py::float_(0.8), kw, sp::builtin("float")}},
             scan_data_changes);
}

// ---------------------------------------------------------------- the snapshot record

// The stored feature text as a list: none or "" give [], anything else is split at ",".
py::list split_features(py::object text) {
    if (text.is_none() || py::len(text) == 0) return py::list();
    return text.attr("split")(",");
}

// A member of `enum_cls` for a text that names one; any other value unchanged.
py::object member_or_value(py::object enum_cls, py::object value) {
    if (py::isinstance<py::str>(value) && enum_cls.attr("__members__").attr("__contains__")(value).cast<bool>())
        return enum_cls.attr("__getitem__")(value);
    return value;
}

py::object rebuild(py::object cls, py::object project, py::object id, py::object name, py::object stage,
                   py::object status, py::object features, py::object pipeline_id, py::object run_id) {
    return cls(py::arg("id") = id, py::arg("name") = name, py::arg("dataset") = py::none(),
               py::arg("model") = py::none(), py::arg("project") = project, py::arg("comparison_dataset") = py::none(),
               py::arg("stage") = stage, py::arg("status") = status,
               py::arg("significant_features") = split_features(features), py::arg("pipeline_id") = pipeline_id,
               py::arg("run_id") = run_id);
}

py::object from_record(const sp::Args &a) {
    py::object r = a["record"];
    return rebuild(a["cls"], a["project"], r.attr("id"), r.attr("name"), r.attr("stage"), r.attr("status"),
                   r.attr("significant_features"), r.attr("pipeline_id"), r.attr("run_id"));
}

py::object from_json(const sp::Args &a) {
    py::object j = a["record_json"];
    auto key = [&](const char *k) { return py::object(j[py::str(k)]); };
    py::object id = key("id"), name = key("name"), stage = key("stage"), status = key("status");
    py::object features = key("significant_features"), pipeline_id = key("pipeline_id"), run_id = key("run_id");
    // Stage and status arrive as member names; they become the members so they compare like
    // those of stored snapshots.
    stage = member_or_value(sp::cached_attr("ruko.snapshot_stage", "SnapshotStage"), stage);
    status = member_or_value(sp::cached_attr("ruko.snapshot_stage", "SnapshotStatus"), status);
    return rebuild(a["cls"], a["project"], id, name, stage, status, features, pipeline_id, run_id);
}

py::object calculate_significant_features(const sp::Args &a) {
    py::object self = a["self"];
    py::object dataset = self.attr("dataset");
    if (!py::object(dataset.attr("data_backend")).equal(pandas_backend())) return py::none();
    py::object model = self.attr("model");
    if (model.is_none()) return py::none();
    // Precomputed predictions answer only the rows they store, so the permuted rows of a
    // permutation importance can never be scored.
    if (py::isinstance(model, sp::cached_attr("ruko.model", "PrecalculatedModel"))) {
        sp::logger(kModule).attr("debug")("Significant features are not computed for precalculated predictions.");
        return py::none();
    }
    if (!truthy(model.attr("model_fitted")))
        model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
    py::object features = dataset.attr("features_validation");
    py::object target = dataset.attr("target_validation");
    py::object names = dataset.attr("feature_names");
    // The importances are ranked in the columns the model is handed.
    py::object model_names = sp::fitted_feature_names(model);
    if (!model_names.is_none()) {
        features = sp::model_rows(model, features);
        names = model_names;
    }
    py::object result = sp::cached_attr("sklearn.inspection", "permutation_importance")(
        model, features, target, py::arg("n_repeats") = 30, py::arg("random_state") = 0);
    py::object order = sp::cached_attr("numpy", "argsort")(result.attr("importances_mean"));
    py::object significant = self.attr("significant_features");
    py::list positions(order);
    // A second run adds only names not ranked yet, so the list never repeats a feature.
    for (size_t i = positions.size(); i-- > 0;) {
        auto position = sp::cast<Py_ssize_t>(positions[i], "feature position");
        py::object name = names[py::int_(position)];
        if (!significant.attr("__contains__")(name).cast<bool>()) significant.attr("append")(name);
    }
    if (py::len(significant) > 20) self.attr("significant_features") = py::list(significant[py::slice(0, 20, 1)]);
    return py::none();
}

py::object get_all_scans(const sp::Args &a) {
    py::object self = a["self"];
    py::object id = self.attr("id");
    if (!truthy(id)) return py::list();
    py::object session = sp::cached_attr("ruko.db.models.session", "get_session")();
    py::object rows = session.attr("query")(sp::cached_attr("ruko.db.models.scan", "Scan"))
                          .attr("filter_by")(py::arg("snapshot_id") = id)
                          .attr("all")();
    py::object scan = sp::cached_attr("ruko.scans", "Scan");
    py::list scans;
    for (py::handle row : rows) scans.append(scan.attr("from_record")(row));
    return scans;
}

// A table where a dataset belongs, or a bare estimator where a model wrapper belongs, would fail
// deep inside the handlers that store a new snapshot; the snapshot says what it needs instead.
void check_members(py::object self) {
    py::object dataset_class = sp::cached_attr("ruko.datasets.abstract_dataset", "AbstractDataset");
    for (const char *field : {"dataset", "comparison_dataset"}) {
        py::object value = self.attr(field);
        if (!value.is_none() && !py::isinstance(value, dataset_class))
            sp::raise_type_error(std::string(field) + " must be a ruko dataset, not " + sp::type_name(value) +
                                 ": build one from the table with ruko.SimpleDatasetBuilder.dataset(table, "
                                 "label=...) or ruko.BiasDatasetBuilder.dataset(table, label=..., bias_params=...)");
    }
    py::object model = self.attr("model");
    if (!model.is_none() && !py::isinstance(model, sp::cached_attr("ruko.model", "BaseModel")))
        sp::raise_type_error("model must be a ruko model wrapper or None, not " + sp::type_name(model) +
                             ": wrap the estimator with ruko.Model(estimator), or ruko.Model(model_fitted=estimator) "
                             "when it is already fitted");
}

void publish_snapshot(py::module_ m) {
    sp::ClassBuilder c(kModule, "Snapshot");
    py::object decorate = sp::cached_attr("ruko.config", "use_config_for_missing_args");

    c.method("__post_init__", {}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        if (!self.attr("id").is_none()) return py::none();
        check_members(self);
        if (truthy(self.attr("enable_significance_calculation"))) self.attr("calculate_significant_features")();
        fire("SNAPSHOT_CREATED", {self});
        return py::none();
    }, "Update and store *new* snapshots to the database");
    c.method("__eq__", {{"other"}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], other = a["other"];
        if (!py::isinstance(other, snapshot_class()) || self.attr("id").is_none()) return py::bool_(false);
        return sp::equals(self.attr("id"), other.attr("id"));
    }, "Snapshots are the same if they have a non-none matching ID");
    c.method("__hash__", {}, [](const sp::Args &a) { return py::int_(py::hash(a["self"].attr("id"))); });
    for (const auto &[name, body, params, doc] :
         {std::tuple{"from_record", sp::Body(from_record), Params{{"cls"}, {"record"}, {"project"}},
                     "Create a snapshot from a db record"},
          std::tuple{"from_json", sp::Body(from_json), Params{{"cls"}, {"record_json"}, {"project"}},
                     "Create a snapshot from json"}}) {
        sp::FunctionSpec spec = c.spec(name, doc);
        spec.signature = sp::signature(params);
        c.ns[name] = sp::builtin("classmethod")(sp::make_function(spec, body));
    }
    c.method("calculate_significant_features", {}, calculate_significant_features);

    define_source_and_leakage_scans(c, decorate);
    define_metric_scans(c, decorate);
    define_drift_scans(c, decorate);
    define_data_scans(c, decorate);
    c.method("get_all_scans", {}, get_all_scans, "List scans we've done on this snapshot");

    py::object stage = sp::cached_attr("ruko.snapshot_stage", "SnapshotStage");
    py::object status = sp::cached_attr("ruko.snapshot_stage", "SnapshotStatus");
    py::object dataset_type = sp::cached_attr("ruko.datasets.abstract_dataset", "AbstractDataset");
    py::object boolean = sp::builtin("bool");
    sp::RecordSpec spec;
    spec.name = "Snapshot";
    spec.eq = true;  // the class's own __eq__ and __hash__ stay: dataclass keeps methods it finds
    spec.fields = {
        {"id", optional(text_type())},
        {"name", text_type()},
        {"dataset", dataset_type},
        {"model", sp::cached_attr("ruko.model", "BaseModel")},
        {"project", py::none()},
        {"comparison_dataset", dataset_type},
        {"bias_params", optional(sp::cached_attr("ruko.biasparams", "BiasParams")), py::none()},
        {"stage", stage, stage.attr("PRE_PRODUCTION")},
        {"status", status, status.attr("INITIAL")},
        {"store", sp::cached_attr("ruko.store", "Store"), sp::no_default(), false, sp::cached_attr("ruko.store", "Store")},
        {"significant_features", list_of(text_type()), sp::no_default(), true},
        {"generate_data_profiles", boolean, py::bool_(false)},
        {"enable_significance_calculation", boolean, py::bool_(false)},
        {"pipeline_id", optional(text_type()), py::none()},
        {"run_id", optional(text_type()), py::none()},
    };
    spec.namespace_ = c.ns;
    sp::make_record(m, spec);
}

// ---------------------------------------------------------------- the snapshot manager

py::object project_of(py::object manager) { return manager.attr("_project"); }

py::object snapshot_rows(py::object /*manager*/) {
    py::object session = sp::cached_attr("ruko.db.models.session", "get_session")();
    return session.attr("query")(sp::cached_attr("ruko.db.models.snapshot", "Snapshot"));
}

// The dashboard's snapshot list of a stored project; without a dashboard client, none.
py::object dashboard_snapshots(py::object project_id) {
    py::object fetch = py::none();
    try {
        fetch = sp::import("ruko.saas.fetch").attr("fetch_item");
    } catch (const py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::list();
    }
    py::dict args;
    args["project"] = project_id;
    return fetch("/api/sync/snapshot", "snapshots", py::list(), args);
}

void publish_manager(py::module_ m) {
    sp::ClassBuilder c(kModule, "SnapshotManager");
    c.method("__init__", {{"_project"}}, [](const sp::Args &a) {
        a["self"].attr("_project") = a["_project"];
        return py::none();
    });

    auto only = sp::Kind::keyword_only;
    py::object dataset_type = sp::cached_attr("ruko.datasets.abstract_dataset", "AbstractDataset");
    py::object boolean = sp::builtin("bool");
    Params create{{"name", sp::no_default(), only, text_type()},
                  {"dataset", sp::no_default(), only, dataset_type},
                  {"model", sp::no_default(), only, sp::cached_attr("ruko.model", "BaseModel")},
                  {"comparison_dataset", py::none(), only, optional(dataset_type)},
                  {"generate_data_profiles", py::bool_(false), only, boolean},
                  {"enable_significance_calculation", py::bool_(false), only, boolean},
                  {"pipeline_id", py::none(), only, optional(text_type())},
                  {"pipeline_run_id", py::none(), only, optional(text_type())},
                  {"params", sp::no_default(), sp::Kind::var_keyword}};
    c.method("create", create, [](const sp::Args &a) {
        py::object details = sp::cached_attr("ruko.config", "get_pipeline_details")();
        py::object pipeline_id = a["pipeline_id"], run_id = a["pipeline_run_id"];
        if (pipeline_id.is_none() && !details.is_none()) pipeline_id = details.attr("name");
        if (run_id.is_none() && !details.is_none()) run_id = details.attr("run_id");
        py::dict kw;
        kw["id"] = py::none();
        kw["name"] = a["name"];
        kw["dataset"] = a["dataset"];
        kw["comparison_dataset"] = a["comparison_dataset"];
        kw["model"] = a["model"];
        kw["project"] = project_of(a["self"]);
        kw["generate_data_profiles"] = a["generate_data_profiles"];
        kw["enable_significance_calculation"] = a["enable_significance_calculation"];
        kw["pipeline_id"] = pipeline_id;
        kw["run_id"] = run_id;
        return construct(snapshot_class(), kw, a["params"]);
    }, "Create a snapshot instance");

    // The lookups find only snapshots of the manager's own project.
    c.method("get_by_id", {{"snapshot_id"}}, [](const sp::Args &a) -> py::object {
        py::object project = project_of(a["self"]);
        py::object row = snapshot_rows(a["self"]).attr("get")(a["snapshot_id"]);
        if (row.is_none() || !row.attr("project_id").equal(project.attr("id"))) return py::none();
        return snapshot_class().attr("from_record")(row, project);
    }, "Get a snapshot by ID");
    c.method("get_by_name", {{"name", sp::no_default(), sp::Kind::positional_or_keyword, text_type()}},
             [](const sp::Args &a) -> py::object {
        py::object project = project_of(a["self"]);
        py::object row = snapshot_rows(a["self"])
                             .attr("filter_by")(py::arg("name") = a["name"], py::arg("project_id") = project.attr("id"))
                             .attr("first")();
        if (row.is_none()) return py::none();
        return snapshot_class().attr("from_record")(row, project);
    }, "Get a snapshot by name");
    c.method("get_all", {}, [](const sp::Args &a) {
        py::object project = project_of(a["self"]);
        py::object from_record = snapshot_class().attr("from_record");
        py::object rows = snapshot_rows(a["self"]).attr("filter_by")(py::arg("project_id") = project.attr("id")).attr("all")();
        py::object snapshots = sp::builtin("set")();
        for (py::handle row : rows) snapshots.attr("add")(from_record(row, project));
        if (truthy(project.attr("id"))) {
            py::object from_json = snapshot_class().attr("from_json");
            for (py::handle entry : dashboard_snapshots(project.attr("id"))) {
                py::object snapshot = from_json(entry, project);
                if (!snapshots.attr("__contains__")(snapshot).cast<bool>()) snapshots.attr("add")(snapshot);
            }
        }
        return py::list(snapshots);
    }, "List all snapshots");
    c.make_class(m, py::tuple());
}

}  // namespace

void publish(py::module_ m) {
    m.attr("__doc__") = "\nDefine the Ruko Snapshot class\n";
    // The result types name pandas' table: made on first use, so the import loads no pandas.
    auto frame = [] { return sp::cached_attr("pandas", "DataFrame"); };
    sp::lazy_names(m, {{"SegmentsType", frame}, {"IssuesType", frame}, {"AggregateIssuesType", frame},
                       {"ScanResult", [frame] { return sp::typing("Tuple")[py::make_tuple(frame(), frame(), frame())]; }}});
    sp::def(m,
            sp::with_signature(
                {"output_to_dataframe", kModule, "", ""},
                {{"output", sp::no_default(), sp::Kind::positional_or_keyword,
                  sp::typing("Tuple")[py::make_tuple(sp::typing("Any"), sp::typing("Any"), sp::typing("Any"))]}},
                sp::deferred_attr(kModule, "ScanResult")),
            [](const sp::Args &a) { return output_to_dataframe(a["output"]); });
    publish_snapshot(m);
    publish_manager(m);
}

}  // namespace ruko::snapshots
