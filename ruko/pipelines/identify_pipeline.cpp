/*
 * Registers four Python pipeline classes that work on a dataset segment by segment: one tests the
 * segments for bias, three look for features that give away the target or the protected attribute.
 * Each constructor sets its fields, builds a default chain unless the caller gave steps, and ends
 * by handing steps, store and parent to the base Pipeline. A run first takes over the parent's
 * model, then lets the base class work through the steps; the leakage classes finish by turning
 * the store's masks and rules into segments. The getters only read the store, so their answers
 * depend on what the steps left there.
 */
#include "ruko/pipelines/identify_pipeline.h"

#include <unordered_set>

#include "ruko/measures.h"
#include "ruko/metrics.h"
#include "ruko/pipeline.h"
#include "ruko/pipelines/data_pipeline.h"
#include "ruko/pipelines/identify_drift_pipeline.h"
#include "ruko/pipelines/steps.h"

namespace ruko::pipelines::identify_pipeline {
namespace sp = ruko::support;
using sp::Kind;
using Params = std::vector<sp::Param>;

namespace {

const char *const kModule = "ruko.pipelines.identify_pipeline";

using sp::truthy;
using pipelines::steps::step;
using ruko::measures::measure;
using ruko::metrics::metric;
// Looks the store up on each call, so a getter follows a store that was replaced after
// construction.
py::object store_of(const sp::Args &a) { return a["self"].attr("store"); }

// Stands for Python's **kwargs and therefore has to be the last parameter of a signature. The
// constructors read it back as a["kwargs"] and pass it on through init_base.
sp::Param further_keywords() { return {"kwargs", sp::no_default(), Kind::var_keyword}; }
py::object texts(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *t : items) l.append(t);
    return l;
}

// The custom-metric leakage steps live in their own package; a build without them says so.
py::object custom_leakage_step(const char *name) {
    py::module_ package = sp::import("ruko.pipelines.pipeline_steps");
    // The lookup happens when a default chain is built, not when the module is published. The
    // module therefore loads without these steps, and a caller who supplies steps never gets here.
    if (!py::hasattr(package, name))
        sp::raise(PyExc_NotImplementedError, std::string(name) + " is not available in this version of ruko");
    // Returns the step class itself; the caller still has to call it with the step's arguments.
    return package.attr(name);
}

// `extra` added to `keywords`; a keyword already there raises the interpreter's error for `callee`.
void add_further_keywords(py::dict keywords, py::handle extra, const std::string &callee) {
    // `keywords` is passed by value, but the copy refers to the same Python dict, so the additions
    // reach the caller's dict. The entries put there beforehand are the ones protected from being
    // overridden.
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        if (keywords.contains(item.first))
            sp::raise_type_error(callee + "() got multiple values for keyword argument '" +
                                 py::str(item.first).cast<std::string>() + "'");
        keywords[item.first] = item.second;
    }
}

// ---------------------------------------------------------------- segments

// One segment per label of the store's masks, in the map's order, tagged with `tags()`; a segment
// whose rule a kept segment has already only adds its tags to it.
void save_segments(py::object self, const std::function<py::object()> &tags) {
    py::object store = self.attr("store");
    py::object masks = store.attr("segment_masks");
    py::object rules = store.attr("segment_business_rules");
    // One builder serves all labels, hence the reset at the top of each round: without it a
    // segment would start from the parts of the one before.
    py::object builder = sp::cached_attr("ruko.pipeline_output", "SegmentBuilder")();
    for (py::handle label : masks) {
        builder.attr("reset")();
        builder.attr("add_name")(label);
        // tags() is called once per label and not once for the loop, so that each segment gets a
        // set of its own and a later change to one segment's tags cannot show up in another.
        builder.attr("add_tag")(tags());
        // The labels come from the masks alone, so every label with a mask needs an entry in the
        // rules as well; a rule without a mask is never visited.
        builder.attr("add_business_rule")(rules[label]);
        builder.attr("add_mask")(masks[label]);
        self.attr("add_segment")(builder.attr("build")());
    }
}

// A one-element set holding the callable's __name__, for example {"corrcoef"} for numpy.corrcoef.
// A callable without that attribute, such as a functools.partial object, raises AttributeError.
py::object name_set(py::handle callable) {
    py::set s;
    s.add(callable.attr("__name__"));
    return s;
}

// The measure the custom-metric step applied last; no default chain, or nothing measured: no tag.
py::object measure_used_tags(py::object self) {
    // The constructor sets leakage_step only when it builds the default chain, so a pipeline with
    // the caller's own steps may lack the attribute; the getattr default covers that.
    py::object leakage_step = py::getattr(self, "leakage_step", py::none());
    if (leakage_step.is_none()) return py::set();
    py::object used = leakage_step.attr("issue_measure_used");
    // Wrapping the empty set in py::object gives both branches of the conditional the same type.
    return used.is_none() ? py::object(py::set()) : name_set(used);
}

// ---------------------------------------------------------------- getters

py::object bias_param(const sp::Args &a) {
    // Goes through Python's three-argument getattr, so a key that bias_params does not have
    // answers None instead of raising AttributeError.
    return sp::builtin("getattr")(store_of(a).attr("bias_params"), a["key"], py::none());
}

// A parent other than the pipeline itself answers for it: the pipeline's own model only serves
// the segment fits. A ring of parents answers None instead of recursing without end.
std::unordered_set<PyObject *> asking;
py::object parent_algorithm_name(const sp::Args &a) {
    py::object self = a["self"];
    py::object parent = self.attr("parent");
    // The insert stands last on purpose: the two earlier tests return without leaving an entry
    // behind. In a ring where A's parent is B and B's parent is A, A enters itself and asks B, B
    // enters itself and asks A, and A's second insert fails, so None travels back through B to the
    // first caller.
    if (parent.is_none() || parent.is(self) || !asking.insert(self.ptr()).second) return py::none();
    try {
        py::object answer = parent.attr("get_algorithm_class_name")();
        // The set holds bare addresses without references, so an entry must go before the call
        // ends, on the normal path and on the throwing one. A leftover would make the next
        // question to this pipeline, or to a later object at the same address, answer None.
        asking.erase(self.ptr());
        return answer;
    } catch (...) {
        asking.erase(self.ptr());
        throw;
    }
}

// ---------------------------------------------------------------- the bias-source pipeline

const char *const kBiasSourcesDoc =
    "Segments the training rows of a bias dataset and evaluates each segment for bias: scores the model per\n"
    "segment, flags the biased segments, profiles the features per segment and tests the protected groups.";

// Registers IdentifyBiasSources. The construction is init_bias_sources, shared with the automatic
// variant; what this class adds is the grouping step, its fixed profiler threshold, the run that
// also updates the steps' models, and the check for empty steps.
void publish_bias_sources(py::module_ m) {
    sp::ClassBuilder c(kModule, "IdentifyBiasSources");
    c.ns["TYPE"] = "identify";
    Params params{sp::annotated("pipeline", py::none(), pipeline::pipeline_class()),
                  sp::annotated("identify_model", py::none(), sp::cached_attr("ruko.model", "Model")),
                  sp::annotated("train_model_segment", py::bool_(false), sp::builtin("bool")),
                  sp::annotated("nr_groups", py::none(), sp::builtin("int")),
                  sp::annotated("cluster_labels", py::none()),
                  sp::annotated("group_def", texts({"unsupervised", "feature_level"}), sp::typing("List")[sp::builtin("str")]),
                  sp::annotated("steps", py::none(), steps_type()),
                  sp::annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")),
                  sp::annotated("fit_metrics", py::none()),
                  sp::annotated("bias_metric", py::none()),
                  sp::annotated("cutoff", py::float_(0.4), sp::builtin("float")),
                  sp::annotated("random_seed", py::int_(4), sp::builtin("int")),
                  sp::annotated("continuous_continuous_measure", measure("pearsons")),
                  sp::annotated("categorical_categorical_measure", measure("cramersv")),
                  sp::annotated("binary_continuous_measure", measure("pointbiserial")),
                  sp::annotated("categorical_continuous_measure", measure("rankbiserial")),
                  sp::annotated("min_cluster_size", py::int_(1000), sp::builtin("int")),
                  further_keywords()};
    // The two points where this class departs from the shared construction. The profiler threshold
    // is 1000 whatever min_cluster_size says: with min_cluster_size=200, ProfilerStep still gets
    // 1000 while ProtectedStatsStep gets 200.
    BiasSourceChain chain{
        [](py::object, const sp::Args &a) {
            return step("GetGroupLabelStep")(py::arg("group_def") = a["group_def"], py::arg("nr_groups") = a["nr_groups"],
                                             py::arg("cluster_labels") = a["cluster_labels"]);
        },
        [](const sp::Args &) { return py::int_(1000); }};
    // The chain is captured by value because the method lives on in the Python class after this
    // function and its locals are gone.
    c.method("__init__", params, [chain](const sp::Args &a) {
        init_bias_sources(a, chain);
        return py::none();
    }, ":param pipeline: a pipeline with a dataset in its store, whose rows are segmented\n"
       ":param identify_model: the model used to identify the biased segments");
    c.method("get_algorithm_class_name", {}, parent_algorithm_name,
             "The name of the model that the parent pipeline evaluates, or None without a parent.");
    add_bias_source_members(c);
    c.method("run", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        // Taken at run time and not in the constructor, so a model that the parent received in
        // between is still picked up. It has to precede the base run, or the steps would work with
        // their old model.
        take_parent_model(self, true);
        // Called on the base class with self as argument; self.run() would enter this override
        // again without end.
        pipeline::pipeline_class().attr("run")(self);
        return py::none();
    }, "Takes over the parent pipeline's model for the pipeline and its steps, then runs the steps.");
    c.method("init_steps", {}, [](const sp::Args &a) {
        // None and an empty list are both refused.
        if (!truthy(a["self"].attr("steps"))) sp::raise(PyExc_NotImplementedError, "Pipeline must define steps");
        return py::none();
    }, "The constructor builds the steps; a pipeline whose steps were emptied refuses to run.");
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()), kBiasSourcesDoc);
}

// ---------------------------------------------------------------- the leakage pipelines

// The constructor's store, the base fields and the tag shared by the three leakage pipelines.
void finish_leakage_init(const sp::Args &a, py::object steps, const char *tag) {
    // Expects the class's own fields and the finished steps to be in place. The tag comes after
    // init_base, so that add_tag acts on an object whose base constructor has run.
    py::object self = a["self"];
    py::object store = prepared_store(a);
    init_base(self, steps, store, a["pipeline"], a["kwargs"]);
    self.attr("add_tag")(tag);
}

// The leading parameters that the three leakage constructors have in common. Each call returns a
// fresh vector, to which the caller appends its own parameters and, at the very end,
// further_keywords().
Params grouping_params() {
    return {sp::annotated("pipeline", py::none(), pipeline::pipeline_class()),
            sp::annotated("nr_groups", py::none(), sp::builtin("int")),
            sp::annotated("cluster_labels", py::none()),
            sp::annotated("group_def", texts({"cluster_level", "feature_level"}), sp::typing("List")[sp::builtin("str")]),
            sp::annotated("steps", py::none(), steps_type()),
            sp::annotated("store", py::none(), sp::cached_attr("ruko.store", "Store"))};
}

// Only called while a default chain is built; with steps from the caller, group_def, nr_groups and
// cluster_labels have no effect.
py::object grouping_step(const sp::Args &a) {
    return step("GetGroupLabelStep")(py::arg("group_def") = a["group_def"], py::arg("nr_groups") = a["nr_groups"],
                                     py::arg("cluster_labels") = a["cluster_labels"]);
}

// The leakage pipelines' run: the parent's model, the steps, then one segment per segment label.
void add_run_saving_segments(sp::ClassBuilder &c) {
    // save_segments is looked up on self, so each class's own version with its own choice of tags
    // runs. It follows the base run because it reads masks and rules from the store; if a step
    // throws, no segments are recorded.
    c.method("run", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        take_parent_model(self, true);
        pipeline::pipeline_class().attr("run")(self);
        self.attr("save_segments")();
        return py::none();
    }, "Takes over the parent pipeline's model, runs the steps and records the segments.");
}

// Registers IdentifyLeakagePipeline, which tests target and demographic leakage in one chain with
// a single metric for both. Its segments are tagged with that metric's name.
void publish_leakage(py::module_ m) {
    sp::ClassBuilder c(kModule, "IdentifyLeakagePipeline");
    c.ns["TYPE"] = "identify-feature-leak";
    Params params = grouping_params();
    params.push_back(sp::annotated("issue_metric", py::none()));
    params.push_back(sp::annotated("random_seed", py::int_(4), sp::builtin("int")));
    params.push_back(sp::annotated("issue_threshold", py::float_(0.9), sp::builtin("float")));
    params.push_back(sp::annotated("group_threshold", py::int_(1000), sp::builtin("int")));
    params.push_back(further_keywords());
    c.method("__init__", params, [](const sp::Args &a) {
        py::object self = a["self"];
        // A missing metric falls back to numpy.corrcoef. The result goes into the field and into
        // both steps, so the name used as a tag later matches the metric that the default steps
        // were given.
        py::object issue_metric = truthy(a["issue_metric"]) ? a["issue_metric"] : sp::cached_attr("numpy", "corrcoef");
        self.attr("issue_metric") = issue_metric;
        self.attr("random_seed") = a["random_seed"];
        self.attr("issue_threshold") = a["issue_threshold"];
        self.attr("group_threshold") = a["group_threshold"];
        py::object steps = a["steps"];
        // Steps from the caller are used as they are. The thresholds then end up only in the
        // pipeline's fields and are not passed to those steps.
        if (!truthy(steps)) {
            py::list chain;
            chain.append(grouping_step(a));
            for (const char *name : {"TargetLeakageStep", "DemographicLeakageStep"})
                chain.append(step(name)(py::arg("issue_metric") = issue_metric,
                                        py::arg("issue_threshold") = self.attr("issue_threshold"),
                                        py::arg("group_threshold") = self.attr("group_threshold")));
            steps = chain;
        }
        finish_leakage_init(a, steps, "IdentifyDataLeakage");
        return py::none();
    }, ":param pipeline: a pipeline with a dataset in its store\n:param issue_metric: the metric that defines the issue");
    add_store_getters(c);
    add_leakage_pair_getter(c);
    c.method("save_segments", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        // Capturing by reference is sound because save_segments calls the function only before it
        // returns. The metric is read from the field at that moment, so a changed issue_metric
        // field changes the tag.
        save_segments(self, [&] { return name_set(self.attr("issue_metric")); });
        return py::none();
    }, "Adds one segment per segment label of the store, tagged with the issue metric's name.");
    add_run_saving_segments(c);
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()),
                 "Identifies target and demographic leakage into the features, segment by segment.");
}

// The differences between the two classes that publish_leakage_twin registers. The members are
// bare pointers and the constructor lambda keeps a copy of the struct, so they must point to
// string literals or other storage that outlives the Python classes.
struct LeakageTwin {
    const char *name;
    const char *threshold;  // the constructor's name for the leakage threshold
    const char *step;       // the custom-metric step of the default chain
    const char *data_key;   // what get_issues_all reads
    const char *doc;
};

// Registers one leakage class that tests either the target or the protected attribute. In place of
// one metric it takes four measures, one per pairing of variable kinds, and hands them all to a
// single custom-metric step.
void publish_leakage_twin(py::module_ m, const LeakageTwin &twin) {
    sp::ClassBuilder c(kModule, twin.name);
    c.ns["TYPE"] = "identify-feature-leak";
    py::object measure_type = sp::cached_attr("ruko.measures", "MeasureCallback");
    Params params = grouping_params();
    params.push_back(sp::annotated("cont_cont_measure", measure("pearsons"), measure_type));
    params.push_back(sp::annotated("cat_cat_measure", measure("cramersv"), measure_type));
    params.push_back(sp::annotated("cat_cont_measure", measure("rankbiserial"), measure_type));
    params.push_back(sp::annotated("binary_cont_measure", measure("pointbiserial"), measure_type));
    params.push_back(sp::annotated("random_seed", py::int_(4), sp::builtin("int")));
    params.push_back(sp::annotated(twin.threshold, py::float_(0.9), sp::builtin("float")));
    params.push_back(sp::annotated("group_threshold", py::int_(1000)));
    params.push_back(further_keywords());
    c.method("__init__", params, [twin](const sp::Args &a) {
        py::object self = a["self"];
        self.attr("random_seed") = a["random_seed"];
        // Whatever the constructor calls the threshold, the field is named issue_threshold:
        // IdentifyTargetLeakagePipeline(leak_threshold=0.8) ends up with issue_threshold equal to
        // 0.8.
        self.attr("issue_threshold") = a[twin.threshold];
        self.attr("group_threshold") = a["group_threshold"];
        py::object steps = a["steps"];
        if (!truthy(steps)) {
            self.attr("label_step") = grouping_step(a);
            // The constructor's names for the measures are also the keywords of the step, so
            // renaming a parameter here requires the same change in the step.
            py::dict measures;
            for (const char *name : {"cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure"})
                measures[name] = a[name];
            // Kept as a field besides its place in the chain: measure_used_tags later asks this
            // same object for issue_measure_used. A copy in the chain would leave the field
            // without the measure that was applied.
            self.attr("leakage_step") =
                custom_leakage_step(twin.step)(**measures, py::arg("issue_threshold") = self.attr("issue_threshold"),
                                               py::arg("group_threshold") = self.attr("group_threshold"));
            py::list chain;
            chain.append(self.attr("label_step"));
            chain.append(self.attr("leakage_step"));
            steps = chain;
        }
        finish_leakage_init(a, steps, "IdentifyDataLeakage");
        return py::none();
    }, ":param pipeline: a pipeline with a dataset in its store");
    add_store_getters(c);
    // Copied into a std::string that the getter owns. Unlike the pair returned by
    // IdentifyLeakagePipeline, get_issues_all gives a single table here.
    std::string data_key = twin.data_key;
    c.method("get_issues_all", {}, [data_key](const sp::Args &a) { return store_of(a).attr(data_key.c_str()); },
             "The leakage rows of every segment and feature tested.");
    c.method("save_segments", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        save_segments(self, [&] { return measure_used_tags(self); });
        return py::none();
    }, "Adds one segment per segment label of the store, tagged with the measure applied last.");
    add_run_saving_segments(c);
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()), twin.doc);
}

}  // namespace

// ---------------------------------------------------------------- shared

py::object prepared_store(const sp::Args &a) {
    py::object store = identify_drift_pipeline::pipeline_store(a);
    // Each key gets a dict of its own; one shared dict would mix the entries of the three maps.
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(key, py::dict());
    return store;
}

void init_base(py::object self, py::object steps, py::object store, py::object parent, py::handle extra) {
    // The three fixed entries go in before the caller's extras, which is what lets a clash be
    // noticed. The constructors here call their parameter `pipeline`, so parent_pipeline=x arrives
    // among the further keywords and raises the duplicate error instead of replacing the parent.
    py::dict keywords;
    keywords["steps"] = steps;
    keywords["store"] = store;
    keywords["parent_pipeline"] = parent;
    add_further_keywords(keywords, extra, "ruko.pipeline.Pipeline.__init__");
    // Called on the base class, since self.__init__ would be the subclass's constructor that is
    // already running.
    pipeline::pipeline_class().attr("__init__")(self, **keywords);
}

void take_parent_model(py::object self, bool to_steps) {
    py::object parent = self.attr("parent");
    // A parent without a model attribute leaves the pipeline's own model in place. The test is for
    // the attribute, not its value, so a parent model of None is taken over too.
    if (parent.is_none() || !py::hasattr(parent, "model")) return;
    self.attr("log").attr("info")("Using parent model");
    py::object model = parent.attr("model");
    // Replaces the model chosen in the constructor, including an identify_model that the caller
    // gave. It is the parent's own object, not a copy.
    self.attr("model") = model;
    if (!to_steps) return;
    // Steps of None or [] leave the refusal to init_steps.
    py::object steps = self.attr("steps");
    if (!truthy(steps)) return;
    // Entries may be steps or whole pipelines. Only those that already have a model attribute are
    // changed, and the steps inside a nested pipeline are not visited here.
    for (py::handle entry : py::iter(steps))
        if (py::hasattr(entry, "model")) py::setattr(entry, "model", model);
}

// Evaluates to List[Union[Pipeline, Step]]; Python passes several type arguments as one tuple,
// hence the make_tuple.
py::object steps_type() {
    return sp::typing("List")[sp::typing("Union")[py::make_tuple(pipeline::pipeline_class(), pipeline::step_class())]];
}

// The order of the pair, target before demographic, is part of what callers unpack.
void add_leakage_pair_getter(sp::ClassBuilder &c) {
    c.method("get_issues_all", {}, [](const sp::Args &a) {
        py::object store = store_of(a);
        py::object target = store.attr("target_leakage_data");
        return py::object(py::make_tuple(target, store.attr("demographic_leakage_data")));
    }, "The target and the demographic leakage rows of every segment and feature tested.");
}

void add_store_getters(sp::ClassBuilder &c) {
    c.method("get_debias_params_by_key", {sp::annotated("key", sp::no_default(), sp::builtin("str"))}, bias_param,
             "used to return bias params artefacts logged by Name");
    c.method("get_debias_params_all", {}, [](const sp::Args &a) { return store_of(a).attr("bias_params"); },
             "used to return all bias params artefacts in project");
    c.method("get_issues", {}, [](const sp::Args &a) { return store_of(a).attr("issues_summary"); },
             "The issue summary that the steps left in the store.");
    c.method("get_profile", {}, [](const sp::Args &a) { return store_of(a).attr("profiler_dataframe_top5"); },
             "The profile of the five leading features of each segment.");
    c.method("get_dataset", {}, [](const sp::Args &a) { return store_of(a).attr("dataset"); },
             "The dataset under analysis.");
}

// Builds a bias-source pipeline in a fixed order: measures, model and metrics as fields, then the
// steps made from them, then the base constructor, which needs the finished steps. `chain`
// supplies the two parts that differ between the classes.
void init_bias_sources(const sp::Args &a, const BiasSourceChain &chain) {
    py::object self = a["self"];
    // Set before anything else is built, because the automatic variant's first_step reads the
    // measures back from self.
    for (const char *name : {"continuous_continuous_measure", "categorical_continuous_measure",
                             "binary_continuous_measure", "categorical_categorical_measure"})
        self.attr(name) = a[name];
    // The steps get these very objects: a fit in a step fits the pipeline's model.
    py::object model = truthy(a["identify_model"]) ? a["identify_model"]
                                                   : sp::cached_attr("ruko.model", "DefaultRandomForestClassifier")();
    self.attr("model") = model;
    // An empty list counts as missing, so fit_metrics=[] gives accuracy just as None does.
    if (truthy(a["fit_metrics"])) {
        self.attr("fit_metrics") = a["fit_metrics"];
    } else {
        py::list metrics;
        metrics.append(metric("accuracy"));
        self.attr("fit_metrics") = metrics;
    }
    self.attr("bias_metric") = truthy(a["bias_metric"]) ? a["bias_metric"] : metric("true_pos_rate");
    self.attr("random_seed") = a["random_seed"];
    // Ranges kept as a field of the pipeline. The default steps below get their limits as separate
    // literals, so a new value here, for instance for proxy_issue, does not change the 0.5 that
    // ProtectedStatsStep receives.
    py::dict thresholds;
    thresholds["proxy_issue"] = py::make_tuple(0.0, 0.5);
    thresholds["correlation_issue"] = py::make_tuple(0.0, 0.2);
    thresholds["skew_threshold"] = py::make_tuple(0.0, 0.2);
    thresholds["limited_features_threshold"] = py::make_tuple(0.0, 0.2);
    thresholds["sampling_threshold"] = py::make_tuple(0.8, 1.0);
    self.attr("thresholds") = thresholds;

    py::object steps = a["steps"];
    // cutoff, train_model_segment and min_cluster_size are read only inside this branch or by the
    // chain's functions called from it; with steps from the caller they have no effect.
    if (!truthy(steps)) {
        py::list built;
        built.append(chain.first_step(self, a));
        // The metrics are taken from the fields and not from the arguments, which may still be
        // None where a default was filled in.
        built.append(step("FitSegmentStep")(py::arg("model") = model, py::arg("fit_metrics") = self.attr("fit_metrics"),
                                            py::arg("bias_metric") = self.attr("bias_metric"),
                                            py::arg("train_model_segment") = a["train_model_segment"]));
        built.append(step("RankBiasedSegmentsStep")(py::arg("cutoff") = a["cutoff"]));
        built.append(step("ProfilerStep")(py::arg("descriptive_metric") = sp::cached_attr("numpy", "mean"),
                                          py::arg("index_threshold") = 20, py::arg("limited_features_threshold") = 0.2,
                                          py::arg("group_threshold") = chain.profiler_group_threshold(a)));
        built.append(step("ProtectedStatsStep")(
            py::arg("low_priv_sample_threshold") = 0.8, py::arg("low_unpriv_sample_threshold") = 0.8,
            py::arg("priv_skew_threshold") = 0.2, py::arg("unpriv_skew_threshold") = 0.2,
            py::arg("limited_features_threshold") = 0.2, py::arg("correlation_threshold") = 0.2,
            py::arg("proxy_threshold") = 0.5, py::arg("group_threshold") = a["min_cluster_size"]));
        steps = built;
    }
    init_base(self, steps, prepared_store(a), a["pipeline"], a["kwargs"]);
    // A model that is already fitted is only warned about, and construction succeeds. The check
    // looks at the model chosen above; one taken from the parent at run time does not pass through
    // it.
    if (!model.attr("model_fitted").is_none()) self.attr("log").attr("warning")(data_pipeline::kLeakWarning);
}

void add_bias_source_members(sp::ClassBuilder &c) {
    // One default model for every call of this class that leaves identify_model out, made by the
    // first such call (or the first read of the signature): it loads scikit-learn.
    auto shared_model = std::make_shared<py::object>();
    // The placeholder default is paired with make_default, which delays creating the model until a
    // default is really asked for.
    sp::Param identify_model = sp::annotated("identify_model", sp::no_default(), sp::cached_attr("ruko.model", "Model"));
    // The shared pointer keeps the cell alive after this function returns, and copies of the
    // lambda share it. Each class that gets these members has its own cell. Pipelines made with
    // the default hold the same model object, so a fit through one is visible in the others.
    identify_model.make_default = [shared_model] {
        if (!*shared_model) *shared_model = sp::cached_attr("ruko.model", "DefaultRandomForestClassifier")();
        return *shared_model;
    };
    c.class_method("from_debias_pipeline", {sp::annotated("debias_pipeline", sp::no_default()), identify_model, further_keywords()},
                   [](const sp::Args &a) {
                       py::object debias = a["debias_pipeline"];
                       py::object debias_store = debias.attr("store");
                       // A child store, so that the dataset set next lands in the new pipeline's
                       // store while the debias store serves as its parent.
                       py::object store = sp::cached_attr("ruko.store", "Store")(py::arg("parent_store") = debias_store);
                       // Python indexing from the end: of three repaired datasets the third is
                       // taken, and an empty list raises IndexError.
                       store.attr("dataset") = debias_store.attr("repaired_datasets")[py::int_(-1)];
                       py::dict keywords;
                       // The parent is the debias pipeline's data pipeline, not the debias
                       // pipeline itself, so a run takes over the model of the data pipeline if it
                       // has one.
                       keywords["pipeline"] = debias.attr("data_pipeline");
                       keywords["identify_model"] = a["identify_model"];
                       keywords["store"] = store;
                       py::object cls = a["cls"];
                       // `pipeline` and `store` are settled here and cannot be overridden: passing
                       // store=x raises a TypeError that names the class by its module and
                       // qualified name. Using cls keeps both the message and the result right for
                       // subclasses.
                       add_further_keywords(keywords, a["kwargs"],
                                            py::str(cls.attr("__module__")).cast<std::string>() + "." +
                                                py::str(cls.attr("__qualname__")).cast<std::string>());
                       return cls(**keywords);
                   },
                   "A new pipeline of this class over the most recent repaired dataset of a debias pipeline.\n"
                   ":param debias_pipeline: a debias pipeline whose store holds repaired datasets\n"
                   ":param kwargs: further arguments of the constructor");
    add_store_getters(c);
    c.method("auto_debias", {}, [](const sp::Args &) { return py::none(); },
             "Default place to generate a default debias pipeline");
}

void publish(py::module_ m) {
    publish_bias_sources(m);
    publish_leakage(m);
    // Here the constructor's threshold is called leak_threshold, in the demographic twin below
    // issue_threshold; both fill the same field.
    publish_leakage_twin(m, {"IdentifyTargetLeakagePipeline", "leak_threshold", "TargetCustomMetricLeakageStep",
                             "target_leakage_data",
                             "Identifies features whose association with the target gives the target away, segment by "
                             "segment, with a measure chosen by the kinds of the two variables."});
    publish_leakage_twin(m, {"IdentifyDemographicLeakagePipeline", "issue_threshold",
                             "DemographicCustomMetricLeakageStep", "demographic_leakage_data",
                             "Identifies features whose association with the protected attribute gives it away, segment "
                             "by segment, with a measure chosen by the kinds of the two variables."});
}

}  // namespace ruko::pipelines::identify_pipeline
