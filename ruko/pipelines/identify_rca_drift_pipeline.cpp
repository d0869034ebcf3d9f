/*
 * Grows drift trees that search two datasets for segments where a measure crosses a threshold, and
 * publishes the Python classes that start such a search. A pipeline splits its keywords between
 * its base class and one step, and the step checks and stores its share. On execute, a short-lived
 * DriftRun reads the settings back, loops over columns, measures and sides, and has each grown
 * tree recorded in the pipeline. Tables, breakpoints and a cache live in the DriftRun and are
 * shared between its trees. The scope of a DriftStepKind decides which columns are scanned and
 * which arguments exist.
 */
#include "ruko/pipelines/identify_rca_drift_pipeline.h"

#include "kernels/binning.h"
#include "kernels/breakpoints.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/detail/snapshot_scan_checks.h"
#include "ruko/pipeline.h"
#include "ruko/pipelines/detail/root_cause_params.h"
#include "ruko/pipelines/identify_drift_pipeline.h"
#include "ruko/pipelines/pipeline_steps/utils.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/arrays.h"
#include "ruko/support/name_lists.h"

namespace ruko::pipelines::identify_rca_drift_pipeline {
namespace sp = ruko::support;
namespace kn = ruko::kernels;
namespace rc = ruko::pipelines::pipeline_steps::utils;
using steps::truthy;

namespace {

// As the drift scans: one outlier must not ask for millions of edges.
constexpr long kMaxBins = 1000;

std::string class_name(py::handle self) { return py::str(py::type::of(self).attr("__name__")); }
py::object tree_class(const char *name) { return sp::import("ruko.algorithms").attr(name); }
double as_double(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }

// The edges of the numeric column `name` pooled over both datasets; None when the column has no
// spread or no values (such a column is binned the measures' own way). A range wider than a
// double holds is refused: no binning could place its values.
py::object breakpoints(py::object base, py::object comparison, py::object name) {
    double rows = as_double(base.attr("number_of_samples")) + as_double(comparison.attr("number_of_samples"));
    double spread = as_double(base.attr("feature_combined_std")(comparison, py::arg("name") = name));
    py::object builtin_max = sp::builtin("max"), builtin_min = sp::builtin("min");
    // Python's max and min keep their first argument unless the second compares beyond it, so a
    // NaN from the comparison dataset leaves the base value standing. With base values from 2 to 9
    // and comparison values from 1 to 7, hi is 9 and lo is 1.
    double hi = as_double(builtin_max(base.attr("feature_max")(name), comparison.attr("feature_max")(name)));
    double lo = as_double(builtin_min(base.attr("feature_min")(name), comparison.attr("feature_min")(name)));
    std::vector<double> edges;
    if (kn::drift_breakpoints(spread, rows, lo, hi, kMaxBins, edges)) return sp::to_array(edges);
    if (kn::range_overflows(lo, hi)) sp::raise_value_error(kn::unbinnable_message(py::str(name), lo, hi));
    return py::none();
}

// The table of a dataset's features over all rows (and, for the target and concept scans, the
// target under the base dataset's target name).
py::object feature_table(py::object dataset, py::object target_name) {
    py::object frame = sp::cached_attr("pandas", "DataFrame")(dataset.attr("features"),
                                                               py::arg("columns") = dataset.attr("feature_names"));
    // The caller passes the base dataset's target name for both tables, so a tree can address the
    // target column alike in each, even if the comparison dataset names its target differently.
    if (!target_name.is_none()) frame[target_name] = dataset.attr("target");
    return frame;
}

// The run of one drift root-cause step: the tables, the column kinds and each column's
// breakpoints are made once and serve every measure and side.
class DriftRun {
  public:
    DriftRun(const DriftStepKind &kind, py::object step, py::object log, py::object pipeline)
        : kind_(kind), step_(std::move(step)), log_(std::move(log)), run_(pipeline) {
        base_ = step_.attr("base_dataset");
        comparison_ = step_.attr("comparison_dataset");
        // Concept drift trees read tables whatever the backend. For the other scopes the backend
        // of the base dataset alone decides for both datasets; that of the comparison dataset is
        // not consulted.
        pandas_ = kind_.scope == Scope::concept_drift ||
                  base_.attr("data_backend").equal(sp::cached_attr("ruko.datasets.backend", "DataBackend").attr("PANDAS"));
        ignore_lower_ = truthy(step_.attr("ignore_lower"));
        ignore_upper_ = truthy(step_.attr("ignore_upper"));
        // The concept drift step has no lower_tested_measures attribute, hence the default; the
        // set then stays empty and ignore_lower applies to every measure.
        py::object lower_tested = py::getattr(step_, "lower_tested_measures", py::none());
        if (!lower_tested.is_none()) lower_tested_ = sp::builtin("set")(lower_tested);
        kwargs_ = step_.attr("kwargs");
    }

    // What the scan's trees shared (converted columns, codes) goes when the scan ends, however it ends.
    ~DriftRun() { scan_cache_.clear(); }

    // The comparison dataset is checked before the first tree, so a lacking feature fails at once
    // and not after part of the segments have been recorded. The target branch must return before
    // the feature loop, as a target step is built without a features attribute.
    void run() {
        check_comparison_features(base_, comparison_);
        if (kind_.scope == Scope::target) {
            log_.attr("info")("RCA target drift scan.");
            py::object target = base_.attr("target_name");
            for (py::handle measure : py::iter(step_.attr("measures_list"))) scan(target, measure);
            return;
        }
        // One tree grows per feature, measure and searched side: 4 features, 2 measures and both
        // sides make 16 trees.
        for (py::handle feature : py::iter(step_.attr("features"))) {
            log_.attr("info")(py::str(kind_.scope == Scope::concept_drift ? "RCA concept drift scan for feature "
                                                                    : "RCA drift scan for feature ") +
                              py::str(feature));
            for (py::handle measure : py::iter(step_.attr("measures_list")))
                scan(py::reinterpret_borrow<py::object>(feature), measure);
            forget_score_feature(feature);
        }
    }

  private:
    // A score feature's codes serve its own trees only: they go once those are grown (the split
    // columns stay for the trees of the next features).
    void forget_score_feature(py::handle feature) {
        // Entries are popped from the inner dicts only; the outer dict keeps its size, so looping
        // over it meanwhile is allowed. Skipping "columns" is what keeps the split columns for
        // later features.
        for (auto part : scan_cache_) {
            if (py::str("columns").equal(part.first) || !py::isinstance<py::dict>(part.second)) continue;
            py::dict held = py::reinterpret_borrow<py::dict>(part.second);
            if (held.contains(feature)) held.attr("pop")(feature);
        }
    }

    void scan(py::object column, py::handle measure_handle) {
        py::object measure = py::reinterpret_borrow<py::object>(measure_handle);
        // The name is the key for the measure's own threshold interval and for
        // lower_tested_measures, so a callable without __name__, such as a functools.partial,
        // cannot serve as a measure.
        py::object name = measure.attr("__name__");
        log_.attr("info")(py::str("Measure = ") + py::str(name));
        py::object interval = rc::interval_for(step_.attr("threshold_lookup"), name, step_.attr("threshold_interval"));
        // A measure named in lower_tested_measures (a p-value, which drift makes small) has its
        // lower side searched whatever ignore_lower says, as the plain drift scans test it.
        for (bool above : rc::searched_sides(ignore_lower_ && !lower_tested_.contains(name), ignore_upper_)) {
            // Position 1 holds the upper bound and 0 the lower one, the order in which init_step
            // packs threshold_interval: from (0.1, 0.3) the search above gets 0.3 and the search
            // below 0.1.
            py::object threshold = interval[py::int_(above ? 1 : 0)];
            py::dict config = kind_.scope == Scope::concept_drift ? concept_config(column, measure, threshold, above)
                                                            : drift_config(column, measure, threshold, above);
            log_.attr("info")(py::str("Searching for segments ") + py::str(above ? "above" : "below") +
                              py::str(" the threshold ") + py::str(threshold));
            py::object tree = grow(config);
            py::str issue_name(py::str(kind_.prefix) + py::str("_") + py::str(rc::side_post_fix(above)));
            py::object aggregate = run_.record(tree, above, issue_name, interval, measure, false, column, true);
            if (kind_.scope == Scope::target) aggregate.attr("features").attr("add")(column);
        }
    }

    bool categorical(py::handle column) const {
        if (kind_.scope == Scope::target) return truthy(base_.attr("target_categorical"));
        return steps::contains(base_.attr("categorical_features"), column);
    }

    // Computed on first use for each column, logged for every tree as each tree reads them.
    py::object column_breakpoints(py::object column) {
        // The presence of the key is tested, not the value, so a column whose edges are None is
        // computed only once too. Edges do not depend on the measure or side, which makes the
        // column name a sufficient key.
        if (!breakpoints_.contains(column)) breakpoints_[column] = breakpoints(base_, comparison_, column);
        log_.attr("info")(py::str("Calculated breakpoints for ") + py::str(column));
        return breakpoints_[column];
    }

    // With max_depth=3 among the extra keywords and a step depth of 5, no depth is set here and
    // grow copies the 3 in; setting both would make grow raise its duplicate keyword error.
    void add_depth(py::dict &config) const {
        // The step's depth bounds its trees unless the caller gave the trees a depth of their own.
        if (!py::reinterpret_borrow<py::dict>(kwargs_).contains("max_depth")) config["max_depth"] = step_.attr("max_tree_depth");
        py::object encoders = step_.attr("encoders");
        if (!encoders.is_none()) config["encoders"] = encoders;
    }

    py::dict drift_config(py::object column, py::object measure, py::object threshold, bool above) {
        bool is_categorical = categorical(column);
        // None has two sources: a categorical column, which has no edges, and a numeric one
        // without spread or values. The tree can tell them apart by is_categorical, which is
        // passed as well.
        py::object edges = is_categorical ? py::object(py::none()) : column_breakpoints(column);
        py::dict config;
        config["score_feature"] = column;
        config["threshold"] = threshold;
        config["min_samples"] = step_.attr("group_threshold");
        config["measure"] = measure;
        config["maximize"] = py::bool_(above);
        config["find_most_granular"] = step_.attr("find_most_granular");
        config["breakpoints"] = edges;
        config["is_categorical"] = py::bool_(is_categorical);
        add_depth(config);
        // Only the table trees are told which columns are continuous and which categorical; the
        // dataset trees get the datasets themselves. prepare_tables has to come first, since it
        // fills both lists.
        if (pandas_) {
            prepare_tables();
            config["continuous"] = continuous_;
            config["categorical"] = categorical_;
        }
        return config;
    }

    py::dict concept_config(py::object column, py::object measure, py::object threshold, bool above) {
        prepare_tables();
        py::dict config;
        config["categorical"] = categorical_;
        config["continuous"] = continuous_;
        config["score_feature"] = column;
        config["target_feature"] = base_.attr("target_name");
        config["threshold"] = threshold;
        config["min_samples"] = step_.attr("group_threshold");
        config["measure"] = measure;
        config["maximize"] = py::bool_(above);
        config["find_most_granular"] = step_.attr("find_most_granular");
        add_depth(config);
        return config;
    }

    // Does its work once per DriftRun: base_table_ starts as a null object and doubles as the done
    // flag. Later trees therefore get the same two table objects, which is what makes sharing
    // scan_cache_ between them possible.
    void prepare_tables() {
        if (base_table_) return;
        py::object target = kind_.scope == Scope::feature ? py::object(py::none()) : py::object(base_.attr("target_name"));
        base_table_ = feature_table(base_, target);
        comparison_table_ = feature_table(comparison_, target);
        if (kind_.scope == Scope::concept_drift) {
            continuous_ = base_.attr("continuous_features");
            categorical_ = base_.attr("categorical_features");
            // Without a continuous feature the tree takes every column not listed as categorical
            // as continuous, the target too: a target of text, which no bin can hold, is listed
            // as categorical and so counted by its classes, as beside a continuous feature.
            if (!truthy(continuous_) && snapshot_scans::holds_text(base_.attr("target"))) {
                py::list listed(categorical_);
                listed.append(target);
                categorical_ = listed;
            }
            return;
        }
        continuous_ = base_.attr("continuous_features");
        py::list both;
        py::object declared = base_.attr("categorical_features");
        // Walking feature_names and not the declared list gives the order of the table's columns
        // and drops declared names that are no features: features a, b, c with c, a, z declared
        // give a, c.
        for (py::handle n : base_.attr("feature_names"))
            if (steps::contains(declared, n)) both.append(n);
        categorical_ = both;
    }

    py::object grow(py::dict config) {
        py::dict kw;
        if (kind_.scope == Scope::concept_drift || pandas_) {
            kw["x"] = base_table_;
            kw["y"] = comparison_table_;
        } else {
            kw["base_dataset"] = base_;
            kw["comparison_dataset"] = comparison_;
        }
        for (auto item : config) kw[item.first] = item.second;
        for (auto item : py::reinterpret_borrow<py::dict>(kwargs_)) {
            // Without this check an extra keyword such as measure or threshold would silently
            // replace the value the scan chose, while scan would still record the tree under its
            // own measure and interval.
            if (kw.contains(item.first))
                sp::raise_type_error("__init__() got multiple values for keyword argument '" +
                                     std::string(py::str(item.first)) + "'");
            kw[item.first] = item.second;
        }
        // Concept drift has to be tested first: pandas_ is true for it as well, so the other order
        // would pick the feature drift tree.
        const char *tree = kind_.scope == Scope::concept_drift ? "RukoConceptDriftDecisionTree"
                           : pandas_                     ? "RukoDriftDecisionTreePandas"
                                                         : "RukoDriftDecisionTreeDataset";
        // The table trees of one scan read the same two tables: they share the work on them.
        py::object grown = kind_.scope == Scope::concept_drift || pandas_
                               ? algorithms::common::construct_sharing(tree_class(tree), kw, scan_cache_)
                               : tree_class(tree)(**kw);
        algorithms::common::hand_boolean_features(grown, base_);
        return grown;
    }

    const DriftStepKind &kind_;
    py::object step_, log_;
    rc::RootCauseRun run_;
    py::object base_, comparison_, kwargs_;
    bool pandas_ = true;
    bool ignore_lower_ = false, ignore_upper_ = false;
    py::set lower_tested_;
    py::dict breakpoints_;
    py::dict scan_cache_;
    // Null until prepare_tables runs; a scan that grows dataset trees never sets them.
    py::object base_table_, comparison_table_, continuous_, categorical_;
};

// The order of this list is the positional order of the step's constructor, so a parameter
// inserted in the middle shifts the arguments of positional callers. The var_keyword entry stays
// last; it collects the extra keywords that grow hands to the trees.
std::vector<sp::Param> step_params(bool has_features, bool lower_tested) {
    std::vector<sp::Param> p{{"base_dataset"}, {"comparison_dataset"}};
    for (sp::Param &tree : root_cause_params::step_tree_params()) p.push_back(std::move(tree));
    p.push_back({"drift_measures_list", py::none()});
    if (has_features) p.push_back({"features", py::none()});
    p.push_back({"find_most_granular", py::bool_(false)});
    if (lower_tested) p.push_back(identify_drift_pipeline::lower_tested_param());
    p.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
    return p;
}

// 2 % of the base dataset's rows, rounded up: the minimum segment size when none is given.
py::object default_min_segment_size(py::object base) { return rc::two_percent_of(py::int_(py::len(base.attr("features")))); }

// All checks come before the first assignment, so a refused call leaves no attributes behind. The
// attribute names are the ones DriftRun reads; a rename has to be made in both places.
void init_step(py::object self, const sp::Args &a, bool has_features, bool lower_tested) {
    if (a["base_dataset"].is_none() || a["comparison_dataset"].is_none())
        sp::raise_value_error("A " + class_name(self) +
                              " object needs base and comparison dataset object to read data from.");
    // This holds even when lower_tested_measures names a measure whose lower side would still be
    // searched.
    if (truthy(a["ignore_upper"]) && truthy(a["ignore_lower"])) sp::raise_value_error("Both thresholds cannot be ignored.");
    // A step without measures could grow no tree; it is refused here rather than failing mid-run.
    if (a["drift_measures_list"].is_none())
        sp::raise_value_error("A " + class_name(self) + " object needs a list of drift measures.");
    py::object base = a["base_dataset"];
    self.attr("base_dataset") = base;
    self.attr("comparison_dataset") = a["comparison_dataset"];
    self.attr("threshold_interval") = py::make_tuple(a["threshold_lower"], a["threshold_upper"]);
    // Without a minimum segment size the step takes its pipeline's default.
    self.attr("group_threshold") = a["min_segment_size"].is_none() ? default_min_segment_size(base) : a["min_segment_size"];
    // Supplies the settings that DriftRun reads and this function does not assign itself, among
    // them threshold_lookup, ignore_lower, ignore_upper, encoders and max_tree_depth.
    root_cause_params::store_tree_settings(self, a);
    self.attr("measures_list") = a["drift_measures_list"];
    self.attr("find_most_granular") = a["find_most_granular"];
    self.attr("kwargs") = a["kwargs"];
    if (lower_tested) self.attr("lower_tested_measures") = a["lower_tested_measures"];
    // None means all features of the base dataset; an empty list is kept as given, and the run
    // then grows no tree.
    if (has_features) self.attr("features") = a["features"].is_none() ? py::object(base.attr("feature_names")) : a["features"];
}

// Builds in __init__ of the root-cause drift pipelines.
void init_pipeline(const sp::Args &a, const char *step_class, bool has_features, bool lower_tested) {
    // A bare string would be iterated letter by letter, turning "age" into the features a, g and
    // e.
    if (has_features) sp::refuse_text_as_names(a["features"], "features");
    py::object self = a["self"];
    py::object min_size = a["min_segment_size"];
    if (min_size.is_none()) {
        if (a["base_dataset"].is_none())
            sp::raise_value_error("A " + class_name(self) +
                                  " object needs base and comparison dataset object to read data from.");
        min_size = default_min_segment_size(a["base_dataset"]);
    }
    // The pipeline and its step hold the same resolved number: when none is given, a base dataset
    // of 1010 rows yields 2 % = 20.2, hence 21.
    self.attr("min_segment_size") = min_size;
    py::dict step_kw, base_kw;
    step_kw["base_dataset"] = a["base_dataset"];
    step_kw["comparison_dataset"] = a["comparison_dataset"];
    step_kw["min_segment_size"] = min_size;
    step_kw["threshold_lower"] = a["threshold_lower"];
    step_kw["threshold_upper"] = a["threshold_upper"];
    step_kw["threshold_lookup"] = a["threshold_lookup"];
    // Some names change on the way to the step: ignore_upper_threshold becomes ignore_upper,
    // ignore_lower_threshold becomes ignore_lower, and drift_measures becomes drift_measures_list.
    step_kw["ignore_upper"] = a["ignore_upper_threshold"];
    step_kw["ignore_lower"] = a["ignore_lower_threshold"];
    step_kw["encoders"] = a["encoders"];
    step_kw["drift_measures_list"] = a["drift_measures"];
    if (has_features) step_kw["features"] = a["features"];
    step_kw["find_most_granular"] = a["find_most_granular"];
    if (lower_tested) step_kw["lower_tested_measures"] = a["lower_tested_measures"];
    // The pipeline's own keywords (name, issue limit, ...) go to the base; the others to the step.
    for (auto item : py::reinterpret_borrow<py::dict>(a["kwargs"])) {
        if (pipeline::base_keyword(item.first)) {
            base_kw[item.first] = item.second;
            continue;
        }
        // Catches a step argument given under its step name, for instance ignore_upper next to
        // ignore_upper_threshold, which would otherwise overwrite the value set above. A tree
        // keyword such as max_depth passes here and travels through the step's kwargs to the
        // trees.
        if (step_kw.contains(item.first))
            sp::raise_type_error(std::string(step_class) + "() got multiple values for keyword argument '" +
                                 std::string(py::str(item.first)) + "'");
        step_kw[item.first] = item.second;
    }
    // Looks the step up where the pipeline's class lives, which lets the concept drift module use
    // this function with its own step. A subclass defined in another module needs the step's name
    // in that module as well.
    py::object module = sp::import(py::str(py::type::of(self).attr("__module__")).cast<std::string>().c_str());
    py::list steps_list;
    steps_list.append(module.attr(step_class)(**step_kw));
    py::object store = identify_drift_pipeline::pipeline_store(a);
    pipeline::pipeline_class().attr("__init__")(self, py::arg("steps") = steps_list, py::arg("store") = store,
                                                py::arg("parent_pipeline") = a["pipeline"], **base_kw);
}

// This record and kTarget must exist as long as the published classes, since each execute method
// holds a pointer to its kind.
const DriftStepKind kFeature{"RCAFeatureDriftSegmentsStep", "RCADriftSegmentsStep - find measures below or below a threshold",
                             "feature_drift_RCA", Scope::feature};
const DriftStepKind kTarget{"RCATargetDriftSegmentsStep",
                            "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold.",
                            "target_drift_RCA", Scope::target};

}  // namespace

// Collects all lacking names, in the base dataset's order, for a single message. Base features a,
// b, c against comparison features c, a, d raise an error naming b; the extra d is accepted.
void check_comparison_features(py::object base, py::object comparison) {
    py::list present(comparison.attr("feature_names")), lacking;
    for (py::handle name : base.attr("feature_names"))
        if (!present.contains(name)) lacking.append(name);
    if (py::len(lacking) > 0)
        sp::raise_value_error("The comparison dataset lacks the features " + py::repr(lacking).cast<std::string>() +
                              " of the base dataset; a drift root-cause scan splits both datasets on every feature "
                              "of the base dataset.");
}

void publish_step(py::module_ m, const DriftStepKind &kind) {
    // The scope fixes both flags: feature scans take features and lower_tested_measures, target
    // scans only the latter, concept drift scans only features.
    bool has_features = kind.scope != Scope::target;
    bool lower_tested = kind.scope != Scope::concept_drift;
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), kind.name);
    c.method("__init__", step_params(has_features, lower_tested), [has_features, lower_tested](const sp::Args &a) {
        init_step(a["self"], a, has_features, lower_tested);
        return py::none();
    });
    const DriftStepKind *k = &kind;
    c.method("execute", {{"log"}, {"pipeline"}}, [k](const sp::Args &a) {
        a["pipeline"].attr("add_tag")(k->tag);
        // The temporary is destroyed at the end of this statement, also when run throws, so the
        // cache shared by the trees is emptied before execute returns.
        DriftRun(*k, a["self"], a["log"], a["pipeline"]).run();
        return py::none();
    }, "Grows one drift tree per scanned column, measure and searched side and records its segments.");
    c.make_abc(m, py::make_tuple(pipeline::step_class()));
}

// Both flags have to match those publish_step derives for step_class. A features or
// lower_tested_measures argument that the step does not declare would be swallowed by its kwargs
// and surface only when a tree is constructed.
void publish_pipeline(py::module_ m, const char *name, const char *type, const char *doc, const char *step_class,
                      bool has_features, bool lower_tested) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), name);
    c.ns["TYPE"] = type;
    using sp::annotated;
    py::object dataset_type = sp::cached_attr("ruko.datasets.abstract_dataset", "AbstractDataset");
    std::vector<sp::Param> params{annotated("pipeline", py::none(), pipeline::pipeline_class()),
                                  annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")),
                                  annotated("base_dataset", py::none(), dataset_type),
                                  annotated("comparison_dataset", py::none(), dataset_type)};
    for (sp::Param &threshold : root_cause_params::pipeline_threshold_params()) params.push_back(std::move(threshold));
    params.push_back(annotated("drift_measures", py::none(), sp::typing("List")[sp::typing("Callable")]));
    if (has_features) params.push_back(annotated("features", py::none(), sp::typing("List")[sp::builtin("str")]));
    params.push_back(annotated("encoders", py::none(), sp::builtin("dict")));
    params.push_back(annotated("find_most_granular", py::bool_(false), sp::builtin("bool")));
    if (lower_tested) params.push_back(identify_drift_pipeline::lower_tested_param());
    params.push_back({"kwargs", sp::no_default(), sp::Kind::var_keyword});
    c.method("__init__", params, [step_class, has_features, lower_tested](const sp::Args &a) {
        init_pipeline(a, step_class, has_features, lower_tested);
        return py::none();
    });
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()), doc);
}

void publish(py::module_ m) {
    std::string module = m.attr("__name__").cast<std::string>();
    sp::def(m,
            {"calculate_breakpoints", module, "",
             "Bin edges of the column `name` shared by the two datasets: Scott's bin width over both, equal bins from "
             "their minimum; None when the column has no spread or no values.",
             sp::signature({{"base_dataset"}, {"comparison_dataset"}, {"name"}})},
            [](const sp::Args &a) { return breakpoints(a["base_dataset"], a["comparison_dataset"], a["name"]); });
    publish_step(m, kFeature);
    publish_step(m, kTarget);
    publish_pipeline(m, "IdentifyFeatureDriftIssuesRCA", "identify-feature-drift",
                     "Pipeline automatically finds segments in the data where there is feature drift",
                     "RCAFeatureDriftSegmentsStep", true, true);
    publish_pipeline(m, "IdentifyTargetDriftIssuesRCA", "identify-target-drift",
                     "Pipeline automatically finds segments in the data where there is target drift",
                     "RCATargetDriftSegmentsStep", false, true);
}

}  // namespace ruko::pipelines::identify_rca_drift_pipeline
