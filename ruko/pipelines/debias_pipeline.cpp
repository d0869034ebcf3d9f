#include "ruko/pipelines/debias_pipeline.h"

#include <algorithm>

#include "ruko/datasets/pandas/detail/scan_values.h"
#include "ruko/detail/snapshot_scan_checks.h"
#include "ruko/model.h"
#include "ruko/pipeline.h"
#include "ruko/pipelines/identify_pipeline.h"
#include "ruko/pipelines/steps.h"
#include "ruko/store.h"
#include "ruko/support/values.h"

namespace ruko::pipelines::debias_pipeline {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.pipelines.debias_pipeline";
// The pipeline's field for the repaired dataset of its latest run. Several debias pipelines over
// one data pipeline append to the data pipeline's one list, so its entries do not tell whose they are.
const char *const kRunRepairedDataset = "_repaired_dataset";
// The data pipeline's fields for the fit and KPIs that every repair over it starts from, and for
// the fit that the latest repair left in the model they share; the debias pipeline's field for
// the fit its own latest run left.
const char *const kOwnFit = "_own_fit";
const char *const kRepairFit = "_repair_fit";
const char *const kRunFit = "_run_fit";
const char *const kLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";

using sp::truthy;
using pipelines::steps::step;
py::object store_key(py::handle self, const char *key) { return self.attr("store").attr(key); }

// The step list of the four forms: identify and repair, identify only, repair only, the caller's.
py::object form_steps(py::object self, py::object store, const sp::Args &a) {
    py::object identify = a["identify_pipeline"], repair = a["repair_pipeline"];
    py::object data_pipeline = a["data_pipeline"];
    bool has_identify = truthy(identify), has_repair = truthy(repair);
    if (!has_identify && !has_repair) return a["steps"];
    py::list steps;
    if (has_identify) steps.append(identify);
    if (has_repair) {
        steps.append(repair);
        steps.append(step("FitRepairedModelStep")());
        steps.append(step("CalculateRepairedMetricsStep")());
        steps.append(step("CalculatePipelineChangeStatsStep")(py::arg("baseline_pipeline") = data_pipeline));
    } else {
        // Identify only: the model is fitted when needed and scored on the validation rows as
        // the store holds them now.
        py::object dataset = store.attr("dataset");
        steps.append(step("FitModelStep")(dataset.attr("features_training"), dataset.attr("target_training"),
                                          py::arg("refit") = a["refit"]));
        steps.append(step("CalculateMetricsStep")(
            py::arg("x") = dataset.attr("features_validation"), py::arg("pred") = py::none(),
            py::arg("label") = dataset.attr("target_validation"),
            py::arg("protected") = dataset.attr("protected_validation"), py::arg("bias_params") = store.attr("bias_params"),
            py::arg("metrics") = self.attr("metrics")));
    }
    if (has_identify) steps.append(step("DebiasPipelineKPIsStep")());
    return steps;
}

py::object init(const sp::Args &a) {
    py::object self = a["self"];
    self.attr("metrics") = steps::metrics_or_default(a["metrics"]);
    py::object data_pipeline = a["data_pipeline"];
    if (data_pipeline.is_none())
        sp::raise_value_error("The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated");
    self.attr("model") = data_pipeline.attr("get_model")();
    self.attr("random_seed") = a["random_seed"];
    self.attr("data_pipeline") = data_pipeline;
    self.attr("identify_pipeline") = a["identify_pipeline"];
    self.attr("repair_pipeline") = a["repair_pipeline"];
    py::object store = a["store"];
    if (store.is_none()) store = sp::cached_attr("ruko.store", "Store")(py::arg("parent_store") = data_pipeline.attr("store"));
    py::object steps = form_steps(self, store, a);
    for (const char *key : {"repaired_datasets", "thresholds"}) store.attr("set_default")(key, py::list());
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"})
        store.attr("set_default")(key, py::dict());
    identify_pipeline::init_base(self, steps, store, data_pipeline, a["kwargs"]);
    py::object pipeline_type = pipeline::pipeline_class();
    for (const char *child : {"identify_pipeline", "repair_pipeline"}) {
        py::object p = self.attr(child);
        if (py::isinstance(p, pipeline_type) && !truthy(p.attr("parent_id"))) p.attr("parent_id") = self.attr("id");
    }
    self.attr("add_tag")("debias pipeline");
    if (!py::getattr(self.attr("model"), "model_fitted", py::none()).is_none()) self.attr("log").attr("warning")(kLeakWarning);
    return py::none();
}

// How an identify pipeline reads the target or the protected column: not at all, as numbers only
// where the column holds two values (the binary measures; more values are measured by their
// groups, a missing value counted as one), or always as numbers (numpy's corrcoef).
enum class TextUse { none, two_valued, any };
// An identify pipeline of the package and what it reads as numbers besides the continuous
// features: the target, the protected column, the categorical features (the pipelines that
// measure a categorical feature by its categories do not, unless they cluster the rows).
struct IdentifyClass {
    const char *module;
    const char *name;
    TextUse target;
    TextUse protected_column;
    bool reads_categories;
};
const IdentifyClass kIdentifyClasses[] = {
    {"ruko.pipelines.identify_pipeline", "IdentifyBiasSources", TextUse::two_valued, TextUse::two_valued, true},
    {"ruko.pipelines.identify_pipeline", "IdentifyLeakagePipeline", TextUse::any, TextUse::any, true},
    {"ruko.pipelines.identify_pipeline", "IdentifyTargetLeakagePipeline", TextUse::two_valued, TextUse::none, false},
    {"ruko.pipelines.identify_pipeline", "IdentifyDemographicLeakagePipeline", TextUse::none, TextUse::any, false},
    {"ruko.pipelines.identify_pipeline_auto", "IdentifyBiasSourcesAuto", TextUse::two_valued, TextUse::two_valued, true},
    {"ruko.pipelines.identify_pipeline_auto", "IdentifyFeatureLeakPipelineAuto", TextUse::any, TextUse::any, true}};
using IdentifyPipelines = std::vector<std::pair<py::object, const IdentifyClass *>>;

// The package's identify pipelines among the steps, with their classes: they cluster, correlate
// and fit on the feature values as numbers.
IdentifyPipelines identify_pipelines(py::object self) {
    IdentifyPipelines found;
    py::object steps = self.attr("steps");
    if (!truthy(steps)) return found;
    for (py::handle step : py::iter(steps))
        for (const IdentifyClass &cls : kIdentifyClasses)
            if (py::isinstance(step, sp::cached_attr(cls.module, cls.name))) {
                found.emplace_back(py::reinterpret_borrow<py::object>(step), &cls);
                break;
            }
    return found;
}

// The grouping steps of an identify pipeline, in order.
py::list grouping_steps(py::handle pipeline) {
    py::list found;
    py::object steps = py::getattr(pipeline, "steps", py::none());
    if (!truthy(steps)) return found;
    py::object grouping = step("GetGroupLabelStep"), trees = step("GetTreeSegmentLabelStep");
    for (py::handle s : py::iter(steps))
        if (py::isinstance(s, grouping) || py::isinstance(s, trees)) found.append(s);
    return found;
}

// Whether an identify pipeline clusters rows with k-means: its grouping step asks for
// "unsupervised" segments and is given no cluster labels.
bool clusters_rows(py::handle pipeline) {
    py::object grouping = step("GetGroupLabelStep");
    for (py::handle s : grouping_steps(pipeline))
        if (py::isinstance(s, grouping) && sp::contains(s.attr("group_def"), py::str("unsupervised")) &&
            s.attr("cluster_labels").is_none())
            return true;
    return false;
}

// A repair refits a model that holds only a fitted estimator by fitting a copy of it: one that
// cannot be copied is refused before any step works.
void refuse_uncopyable_model(py::object self) {
    py::object steps = self.attr("steps");
    if (!truthy(steps)) return;
    py::object model = self.attr("get_model")();
    if (!ruko::model::holds_fitted_only(model)) return;
    py::object fit_step = step("FitRepairedModelStep");
    for (py::handle s : py::iter(steps))
        if (py::isinstance(s, fit_step) && truthy(s.attr("refit"))) {
            ruko::model::unfitted_copy(model, "DebiasPipeline.run");
            return;
        }
}

// The model a run works with. Every run starts from the data pipeline's own model and KPIs: a
// shared model that still holds the fit the latest repair over the data pipeline left gets back
// the data pipeline's fit of before, and the data pipeline's KPI map its entries of then; a model
// that holds anything else (the first repair, or the data pipeline fitted it since) is the data
// pipeline's own, kept with its KPIs. The run fits a copy of the model's estimator, so that the
// data pipeline's estimator keeps its fit for the next run.
struct RunModel {
    py::object model, data_pipeline, architecture, copy;
};

RunModel start_from_own_model(py::object self) {
    RunModel run{py::getattr(self, "model", py::none()), py::getattr(self, "data_pipeline", py::none()), py::none(),
                 py::none()};
    if (run.model.is_none() || run.data_pipeline.is_none()) return run;
    py::object dp = run.data_pipeline;
    py::object kpis = py::getattr(py::getattr(dp, "store", py::none()), "kpis", py::none());
    py::object own = py::getattr(dp, kOwnFit, py::none()), left = py::getattr(dp, kRepairFit, py::none());
    if (!own.is_none() && !left.is_none() && ruko::model::holds_fit_state(run.model, left)) {
        ruko::model::put_fit_state(run.model, own[py::int_(0)]);
        py::object own_kpis = own[py::int_(1)];
        if (py::isinstance<py::dict>(kpis) && !own_kpis.is_none()) {
            kpis.attr("clear")();
            kpis.attr("update")(own_kpis);
        }
    } else {
        py::object own_kpis = py::isinstance<py::dict>(kpis) ? py::object(sp::builtin("dict")(kpis)) : py::none();
        py::setattr(dp, kOwnFit, py::make_tuple(ruko::model::fit_state(run.model), own_kpis));
    }
    run.architecture = py::getattr(run.model, "model_architecture", py::none());
    if (run.architecture.is_none()) return run;
    run.copy = ruko::model::estimator_copy(run.architecture);
    if (!run.copy.is_none()) run.model.attr("model_architecture") = run.copy;
    return run;
}

// After the run the model holds the fit it made: the fitted copy as its estimator, or the data
// pipeline's estimator when the run fitted nothing. The data pipeline and this pipeline note it.
void keep_run_model(py::object self, const RunModel &run) {
    if (run.model.is_none() || run.data_pipeline.is_none()) return;
    if (!run.copy.is_none() && py::getattr(run.model, "model_architecture", py::none()).is(run.copy) &&
        !py::getattr(run.model, "model_fitted", py::none()).is(run.copy))
        run.model.attr("model_architecture") = run.architecture;
    py::object left = ruko::model::fit_state(run.model);
    py::setattr(run.data_pipeline, kRepairFit, left);
    py::setattr(self, kRunFit, left);
}

// Runs the steps from the data pipeline's own model and notes the repaired dataset that this run
// added, the last one (the one the repaired model and metrics use), also when a later step fails.
void run_noting_repaired_dataset(py::object self, py::object store) {
    py::setattr(self, kRunRepairedDataset, py::none());
    py::object before = py::getattr(store, "repaired_datasets", py::none());
    size_t count = before.is_none() ? 0 : py::len(before);
    auto note = [&] {
        py::object after = py::getattr(store, "repaired_datasets", py::none());
        if (after.is_none()) return;
        size_t now = py::len(after);
        if (now > (after.is(before) ? count : 0)) py::setattr(self, kRunRepairedDataset, after[py::int_(-1)]);
    };
    RunModel model = start_from_own_model(self);
    try {
        pipeline::pipeline_class().attr("run")(self);
    } catch (...) {
        note();
        keep_run_model(self, model);
        throw;
    }
    note();
    keep_run_model(self, model);
}

// The caller's form needs the caller's steps: without them, and without an identify or a repair
// pipeline, the run has nothing to do.
void refuse_missing_steps(py::object self) {
    if (!self.attr("steps").is_none()) return;
    self.attr("state") = sp::cached_attr("ruko.pipeline", "PipelineState").attr("FAILED");
    sp::raise_value_error(
        "DebiasPipeline.run: the pipeline has no identify_pipeline, no repair_pipeline and no steps, so it has "
        "nothing to run: give one of the three when building it, for example DebiasPipeline(data_pipeline, "
        "identify_pipeline=IdentifyBiasSources(), repair_pipeline=RepairResamplePipeline()).");
}

// Datetime features are read as numbers by every identify pipeline when continuous, and when
// categorical by those that read categories as numbers or cluster the rows; the first pipeline
// that cannot take one is named.
void refuse_unreadable_datetimes(const IdentifyPipelines &pipelines, py::object dataset) {
    const snapshot_scans::DatetimeRefusal continuous{.leave_out = "leave it out of the dataset"};
    snapshot_scans::DatetimeRefusal any_role = continuous;
    any_role.categorical_too = true;
    for (const auto &[pipeline, cls] : pipelines)
        if (cls->reads_categories || clusters_rows(pipeline))
            snapshot_scans::refuse_datetime_features(py::none(), dataset, std::string("used by ") + cls->name, any_role);
    snapshot_scans::refuse_datetime_features(py::none(), dataset, std::string("used by ") + pipelines[0].second->name,
                                             continuous);
}

// A grouping by feature levels alone forms no segment on a dataset without categorical features
// (nor does a group_def naming neither grouping), and the steps after it would read segment masks
// that nobody wrote; refused by its group_def unless an earlier grouping (or the store) holds
// masks for them.
void refuse_groupings_without_segments(const IdentifyPipelines &pipelines,
                                       py::object store, py::object dataset) {
    bool segmented = py::hasattr(store, "segment_masks");
    const bool has_categorical = py::len(dataset.attr("categorical_features")) > 0;
    py::object grouping = step("GetGroupLabelStep");
    py::str unsupervised("unsupervised"), feature_level("feature_level");
    for (const auto &[pipeline, cls] : pipelines)
        for (py::handle s : grouping_steps(pipeline)) {
            // The tree search, and a group_def that is no collection (refused by the step itself).
            py::object group_def = py::isinstance(s, grouping) ? py::getattr(s, "group_def", py::none()) : py::none();
            if (group_def.is_none() || !py::hasattr(group_def, "__contains__")) {
                segmented = true;
                continue;
            }
            const bool levels = sp::contains(group_def, feature_level);
            if (sp::contains(group_def, unsupervised) || (levels && has_categorical)) segmented = true;
            if (segmented) continue;
            std::string head = std::string("DebiasPipeline.run: the group_def ") + py::repr(group_def).cast<std::string>() +
                               " of " + cls->name + " forms no segment on this dataset";
            sp::raise_value_error(
                levels ? head + ", which has no categorical feature: list the categorical features in cat_col when "
                                "building the dataset, or use \"unsupervised\" (k-means clusters), for example "
                                "group_def=['unsupervised']."
                       : head + ": only \"unsupervised\" (k-means clusters) and \"feature_level\" (the levels of the "
                                "categorical features) form segments, for example group_def=['unsupervised'].");
        }
}

// Columns the identify pipelines cannot read as numbers would fail deep inside NumPy, k-means or
// scikit-learn, naming none: text or datetime features, a text target or
// protected column where the pipelines read it as numbers, missing values where k-means clusters, and a
// grouping that forms no segment are refused first, as the scans refuse them. The identify
// pipelines then read a nullable number or boolean feature as its float64 form (pd.NA as NaN), as
// the scans read it; the store's dataset is put back when the run ends.
py::object run(const sp::Args &a) {
    py::object self = a["self"];
    py::object store = self.attr("store");
    refuse_missing_steps(self);
    refuse_uncopyable_model(self);
    auto run_steps = [&] { run_noting_repaired_dataset(self, store); };
    auto identify = identify_pipelines(self);
    py::str key("dataset");
    py::object dataset = !identify.empty() ? py::getattr(store, key, py::none()) : py::none();
    if (dataset.is_none()) {
        run_steps();
        return py::none();
    }
    const char *operation = "DebiasPipeline.run";
    snapshot_scans::refuse_text_features(dataset, operation);
    refuse_unreadable_datetimes(identify, dataset);
    TextUse target = TextUse::none, protected_column = TextUse::none;
    for (const auto &[pipeline, cls] : identify) {
        target = std::max(target, cls->target);
        protected_column = std::max(protected_column, cls->protected_column);
    }
    // The training rows, which the statistics steps count values over.
    auto read_as_numbers = [&](TextUse use, const char *rows) {
        return use == TextUse::any ||
               (use == TextUse::two_valued &&
                py::len(sp::pandas().attr("unique")(sp::numpy().attr("asarray")(dataset.attr(rows)))) < 3);
    };
    if (read_as_numbers(target, "target_training")) snapshot_scans::refuse_text_target(dataset, operation);
    if (py::hasattr(dataset, "protected_training") && read_as_numbers(protected_column, "protected_training"))
        snapshot_scans::refuse_text_protected(dataset, operation);
    if (std::any_of(identify.begin(), identify.end(), [](const auto &entry) { return clusters_rows(entry.first); }))
        snapshot_scans::refuse_missing_cluster_features(dataset, operation);
    refuse_groupings_without_segments(identify, store, dataset);
    py::object view = ruko::datasets::pandas::scan_values::scan_view(dataset);
    if (view.is(dataset)) {
        run_steps();
        return py::none();
    }
    const bool owned = ruko::store::holds_own(store, key);
    auto put_back = [&] {
        if (owned) py::setattr(store, key, dataset);
        else py::delattr(store, key);
    };
    py::setattr(store, key, view);
    try {
        run_steps();
    } catch (...) {
        put_back();
        throw;
    }
    put_back();
    return py::none();
}

// The repaired dataset that this pipeline's latest run made; without one, an index error that
// says why none exists.
py::object repaired_dataset(py::object self) {
    py::object repaired = py::getattr(self, kRunRepairedDataset, py::none());
    if (!repaired.is_none()) return repaired;
    std::string why;
    std::string state = py::str(self.attr("state").attr("name"));
    if (!truthy(self.attr("repair_pipeline")))
        why = truthy(self.attr("identify_pipeline"))
                  ? "this DebiasPipeline was built with an identify pipeline only and has no repair pipeline"
                  : "this DebiasPipeline runs the caller's steps and has no repair pipeline";
    else if (state == "IDLE")
        why = "the pipeline has not run yet: call run() first";
    else if (state == "FAILED")
        why = "the pipeline's run failed before its repair pipeline made one";
    else if (state == "RUNNING")
        why = "the pipeline is still running";
    else
        why = "its repair pipeline made none";
    sp::raise(PyExc_IndexError, "No repaired dataset exists: " + why + ".");
}

// ---------------------------------------------------------------- threshold summary

const std::pair<const char *, const char *> kDefinitions[] = {
    {"index_threshold",
     "%, used in profiler method: if a group indexes for a feature above this threshold relative to the average, then "
     "it is highlighted as such"},
    {"limited_features_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unprivileged class is lower than that "
     "for the privileged class by more than this threshold, then issue detected"},
    {"group_threshold",
     "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this threshold, then any "
     "findings for this group are inconclusive"},
    {"low_priv_sample_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged class in this group is outside this "
     "threshold then issue found"},
    {"low_unpriv_sample_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged class in this group is outside this "
     "threshold then issue found"},
    {"priv_skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged out of total unprivileged vs. "
     "its privileged equivalent is outside this threshold of difference then issue found"},
    {"unpriv_skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged out of total privileged vs. its "
     "unprivileged equivalent is outside this threshold of difference then issue found"},
    {"correlation_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target for unprivileged group "
     "vs. privileged group outside this threshold then issue identified, see docs"},
    {"proxy_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic outside this "
     "threshold then feature possible proxy for demographic, see docs"},
};

bool defined(const std::string &name) {
    for (const auto &[threshold, _] : kDefinitions)
        if (name == threshold) return true;
    return false;
}

// One row per distinct (threshold, value) pair that the profiler and protected-statistics steps
// registered, first seen first, with its definition.
py::object get_thresholds(const sp::Args &a) {
    py::object thresholds = store_key(a["self"], "thresholds");
    sp::pandas().attr("set_option")("max_colwidth", 200);
    py::dict pairs;  // insertion-ordered set with the interpreter's equality
    py::object text = sp::builtin("str");
    for (py::handle entry : thresholds) {
        std::vector<py::object> parts = sp::unpack(entry, 3);
        if (!py::isinstance(parts[0], text) || !py::isinstance(parts[1], text)) continue;
        std::string step_name = py::str(parts[0]);
        if (step_name != "ProfilerStep" && step_name != "ProtectedStatsStep") continue;
        if (!defined(py::str(parts[1]))) continue;
        py::tuple pair = py::make_tuple(parts[1], parts[2]);
        if (!pairs.contains(pair)) pairs[pair] = py::none();
    }
    py::list names, definitions;
    for (const auto &[threshold, definition] : kDefinitions) {
        names.append(threshold);
        definitions.append(definition);
    }
    py::dict table;
    table["threshold"] = names;
    table["definition"] = definitions;
    py::object frame = sp::cached_attr("pandas", "DataFrame");
    py::object definitions_frame = frame(table);
    py::list columns;
    columns.append("threshold");
    columns.append("value");
    py::object listed = frame(py::list(pairs), py::arg("columns") = columns);
    py::list on;
    on.append("threshold");
    return sp::cached_attr("pandas", "merge")(listed, definitions_frame, py::arg("how") = "left",
                                               py::arg("left_on") = on, py::arg("right_on") = on);
}

// ---------------------------------------------------------------- repair evaluation step

const char *const kCopiedKeys[] = {"segment_masks",           "all_segment_labels",       "repaired_datasets",
                                   "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                                   "proxy_dataframe_clean",    "corr_dataframe_clean",    "issues_dataframe_final",
                                   "issues_summary"};
const char *const kMetricMaps[] = {"computed_metrics", "diff_metrics", "protected_metrics"};

void evaluate_sources_bias(py::object, py::object, py::object pipeline) {
    py::object debias = pipeline.attr("debias_pipeline");
    py::object data = pipeline.attr("data_pipeline");
    py::object repaired = repaired_dataset(debias);
    // The model as the debias pipeline's latest run left it, also when another repair over the data
    // pipeline ran since.
    py::object run_fit = py::getattr(debias, kRunFit, py::none());
    if (!run_fit.is_none() && py::object(data.attr("model")).is(py::object(debias.attr("model")))) {
        ruko::model::put_fit_state(debias.attr("model"), run_fit);
        py::setattr(debias.attr("data_pipeline"), kRepairFit, run_fit);
    }
    py::object new_data = sp::cached_attr("ruko.pipelines.data_pipeline", "DataPipeline")(
        py::arg("dataset") = repaired, py::arg("bias_params") = data.attr("store").attr("bias_params"),
        py::arg("model") = data.attr("model"), py::arg("metrics") = data.attr("metrics"),
        py::arg("encoder") = data.attr("encoder"), py::arg("record_to_db") = false);
    new_data.attr("run")();
    py::object new_debias = sp::import(kModule).attr("DebiasPipeline")(
        py::arg("data_pipeline") = new_data, py::arg("metrics") = debias.attr("metrics"),
        py::arg("identify_pipeline") = pipeline.attr("identify_pipeline"), py::arg("record_to_db") = false);
    py::object debias_store = debias.attr("store");
    if (py::hasattr(debias_store, "encoder")) new_debias.attr("store").attr("encoder") = debias_store.attr("encoder");
    new_debias.attr("run")();
    py::object source = new_debias.attr("store"), target = pipeline.attr("store");
    for (const char *key : kCopiedKeys) target.attr(key) = source.attr(key);
    for (const char *key : kMetricMaps) target.attr(key) = source.attr(key);
    // The evaluated data and its parameters, so that the getters and the segment lookup of the
    // evaluation answer with the rows its masks index.
    for (const char *key : {"dataset", "bias_params"}) target.attr(key) = source.attr(key);
    py::object inner_name = new_debias.attr("name"), name = pipeline.attr("name");
    for (const char *key : kMetricMaps) {
        py::object map = target.attr(key);
        map[name] = map[inner_name];
        map.attr("__delitem__")(inner_name);
    }
}

}  // namespace

void add_segment_lookup(sp::ClassBuilder &c, const char *all_labels_doc, const char *by_label_doc) {
    c.method("get_identify_segment_all_labels", {}, [](const sp::Args &a) -> py::object {
        try {
            return store_key(a["self"], "all_segment_labels");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            py::raise_from(e, PyExc_AttributeError, "there is no mask available for the segment");
            throw py::error_already_set();
        }
    }, all_labels_doc);
    c.method("get_identify_segment_by_label", {{"name"}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], name = a["name"];
        py::object labels = store_key(self, "all_segment_labels");
        if (!sp::contains(labels, name)) {
            sp::raise_with(PyExc_ValueError,
                           py::make_tuple(py::str(name), " not in the segments definedby the identify method"));
        }
        try {
            py::object mask = store_key(self, "segment_masks")[name];
            py::object x = store_key(self, "dataset").attr("features_training")[mask];
            py::object y = store_key(self, "dataset").attr("target_training")[mask];
            py::object p = store_key(self, "dataset").attr("protected_training")[mask];
            return py::make_tuple(x, y, p);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            py::raise_from(e, PyExc_AttributeError, "There is no mask available for the segment");
            throw py::error_already_set();
        }
    }, by_label_doc);
}

void publish(py::module_ m) {
    using sp::Kind;
    py::object list_type = sp::typing("List");
    py::object pipeline_type = pipeline::pipeline_class();
    sp::ClassBuilder c(kModule, "DebiasPipeline");
    c.ns["TYPE"] = "debias";
    c.method("__init__",
             {sp::annotated("data_pipeline", py::none(), sp::cached_attr("ruko.pipelines.data_pipeline", "DataPipeline")),
              sp::annotated("metrics", py::none(), list_type[sp::typing("Callable")]),
              sp::annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")),
              sp::annotated("steps", py::none(), identify_pipeline::steps_type()),
              sp::annotated("identify_pipeline", py::none(), pipeline_type), sp::annotated("repair_pipeline", py::none(), pipeline_type),
              sp::annotated("random_seed", py::int_(4)), sp::annotated("refit", py::bool_(false)),
              {"kwargs", sp::no_default(), Kind::var_keyword}},
             init);
    c.method("init_steps", {}, [](const sp::Args &) { return py::none(); },
             "The step list is made by the constructor.");
    c.method("get_debias_params_by_key", {{"key"}}, [](const sp::Args &) { return py::none(); },
             "used to return bias params artefacts logged by Name");
    c.method("get_debias_params_all", {}, [](const sp::Args &a) { return store_key(a["self"], "bias_params"); },
             "used to return all bias params artefacts in project");
    c.method("get_dataset", {}, [](const sp::Args &a) { return store_key(a["self"], "dataset"); });
    c.method("run", {}, run, "Refuses columns a package identify pipeline cannot read before it runs, then runs the steps.");
    c.method("get_repaired_dataset", {}, [](const sp::Args &a) { return repaired_dataset(a["self"]); },
             "The repaired dataset that this pipeline's latest run made, on which its repaired metrics were computed.");
    c.method("get_model_architecture", {}, [](const sp::Args &a) {
        return py::getattr(a["self"].attr("model"), "model_architecture", py::none());
    });
    c.method("get_model_fit", {}, [](const sp::Args &a) {
        return py::getattr(a["self"].attr("model"), "model_fitted", py::none());
    });
    c.method("get_model", {}, [](const sp::Args &a) { return a["self"].attr("model"); }, nullptr,
             sp::cached_attr("ruko.model", "Model"));
    c.method("auto_debias", {}, [](const sp::Args &) { return py::none(); },
             "Default place to generate the library's default debias pipeline");
    c.method("get_thresholds", {}, get_thresholds, "Returns a user friendly dataframe",
             sp::deferred_attr("pandas", "DataFrame"));
    c.method("get_thresholds_json", {}, [](const sp::Args &a) {
        return a["self"].attr("get_thresholds")().attr("to_json")(py::arg("orient") = "split");
    });
    const std::pair<const char *, const char *> getters[] = {
        {"get_profiler", "profiler_dataframe_clean"},
        {"get_profiler_top5", "profiler_dataframe_top5"},
        {"get_issues_summary", "issues_summary"},
        {"get_issues_list", "issues_dataframe_final"},
        {"get_sampling_summary", "sampling_dataframe_clean"},
        {"get_proxy_summary", "proxy_dataframe_clean"},
        {"get_corr_summary", "corr_dataframe_clean"},
        {"get_kpis", "kpis"},
    };
    for (const auto &[getter, key] : getters)
        c.method(getter, {}, [key = key](const sp::Args &a) { return store_key(a["self"], key); });
    add_segment_lookup(c, nullptr,
                       "Returns the training rows (features, target, protected values) that the identify method\n"
                       "flagged for the segment label.");
    c.make_class(m, py::make_tuple(pipeline_type),
                 "Runs bias-source identification, a repair of the training data, or both, over a data pipeline.");

    steps::make_step(m, {.name = "EvaluateSourcesBiasStep",
                         .doc = "Runs the identify pipeline again on the repaired dataset of the debias pipeline's latest run\n"
                                "and keeps its tables and metrics in the evaluation pipeline's store.",
                         .params = {},
                         .execute = evaluate_sources_bias});
}

}  // namespace ruko::pipelines::debias_pipeline
