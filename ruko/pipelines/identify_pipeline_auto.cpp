/*
 * Registers the two pipeline classes that find their segments by tree search instead of taking a
 * grouping from the caller. Both put GetTreeSegmentLabelStep at the head of the default chain and
 * borrow store preparation, base construction and getters from identify_pipeline. The bias class
 * supplies its differences as a BiasSourceChain, while the leakage class builds its short chain
 * itself. Neither hands a parent's model on to the steps.
 */
#include "ruko/pipelines/identify_pipeline_auto.h"

#include "ruko/measures.h"
#include "ruko/pipeline.h"
#include "ruko/pipelines/identify_pipeline.h"
#include "ruko/pipelines/steps.h"

namespace ruko::pipelines::identify_pipeline_auto {
namespace sp = ruko::support;
namespace ip = ruko::pipelines::identify_pipeline;
using sp::Kind;
using Params = std::vector<sp::Param>;

namespace {

// Separate from the constant of the same name in identify_pipeline, so these classes report their
// own module.
const char *const kModule = "ruko.pipelines.identify_pipeline_auto";

using sp::truthy;
using pipelines::steps::step;
using ruko::measures::measure;

// Registers IdentifyBiasSourcesAuto. Compared with IdentifyBiasSources it has no grouping
// parameters (nr_groups, cluster_labels, group_def), so one of those names given by a caller falls
// into the further keywords and goes on to the base constructor.
void publish_bias_sources_auto(py::module_ m) {
    sp::ClassBuilder c(kModule, "IdentifyBiasSourcesAuto");
    c.ns["TYPE"] = "identify";
    py::object measure_type = sp::cached_attr("ruko.measures", "Measure");
    py::object store_type = sp::cached_attr("ruko.store", "Store");
    Params params{sp::annotated("pipeline", py::none(), pipeline::pipeline_class()),
                  sp::annotated("identify_model", py::none(), sp::cached_attr("ruko.model", "Model")),
                  sp::annotated("train_model_segment", py::bool_(false), sp::builtin("bool")),
                  sp::annotated("steps", py::none(), ip::steps_type()),
                  sp::annotated("store", py::none(), store_type),
                  sp::annotated("fit_metrics", py::none(), sp::typing("List")[sp::typing("Callable")]),
                  sp::annotated("bias_metric", py::none(), sp::typing("Callable")),
                  sp::annotated("cutoff", py::float_(0.4), sp::builtin("float")),
                  sp::annotated("random_seed", py::int_(4), sp::builtin("int")),
                  sp::annotated("min_cluster_size", py::int_(1000), sp::builtin("int")),
                  sp::annotated("continuous_continuous_measure", measure("pearsons"), measure_type),
                  sp::annotated("categorical_categorical_measure", measure("cramersv"), measure_type),
                  sp::annotated("binary_continuous_measure", measure("pointbiserial"), measure_type),
                  sp::annotated("categorical_continuous_measure", measure("rankbiserial"), measure_type),
                  {"kwargs", sp::no_default(), Kind::var_keyword}};
    // min_cluster_size governs the whole chain here: with 500, the tree step, the profiler and
    // ProtectedStatsStep all get a group threshold of 500. The first function reads the measures
    // from self, which works because init_bias_sources sets those fields before calling it.
    ip::BiasSourceChain chain{
        [](py::object self, const sp::Args &a) {
            return step("GetTreeSegmentLabelStep")(
                py::arg("proxy_threshold") = 0.5, py::arg("skew_threshold") = 0.2, py::arg("correlation_threshold") = 0.2,
                py::arg("group_threshold") = a["min_cluster_size"], py::arg("max_tree_depth") = 5,
                py::arg("continuous_continuous_measure") = self.attr("continuous_continuous_measure"),
                py::arg("categorical_categorical_measure") = self.attr("categorical_categorical_measure"),
                py::arg("categorical_continuous_measure") = self.attr("categorical_continuous_measure"),
                py::arg("binary_continuous_measure") = self.attr("binary_continuous_measure"));
        },
        [](const sp::Args &a) { return a["min_cluster_size"]; }};
    // Holds its own copy of the chain, since the constructor is called long after this function
    // has returned.
    c.method("__init__", params, [chain](const sp::Args &a) {
        ip::init_bias_sources(a, chain);
        return py::none();
    }, ":param pipeline: a pipeline with a dataset in its store, used to compute the segment labels\n"
       ":param identify_model: the model used to identify the biased groups");
    ip::add_bias_source_members(c);
    // After a run with a parent model, the pipeline's model field and the model inside
    // FitSegmentStep can be two different objects. Passing true to take_parent_model would make
    // them the same.
    c.method("run", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        // The steps keep the models they were built with.
        ip::take_parent_model(self, false);
        pipeline::pipeline_class().attr("run")(self);
        return py::none();
    }, "Takes over the parent pipeline's model for the pipeline, then runs the steps.");
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()),
                 "Segments the training dataset automatically with the issue trees and evaluates each segment for bias.");
}

// Registers IdentifyFeatureLeakPipelineAuto. It defines no run of its own, so the base class's run
// applies: the parent's model is not taken over, and no segments are saved after the steps as in
// the other leakage pipelines.
void publish_feature_leak_auto(py::module_ m) {
    sp::ClassBuilder c(kModule, "IdentifyFeatureLeakPipelineAuto");
    c.ns["TYPE"] = "identify-feature-leak-auto";
    Params params{sp::annotated("pipeline", py::none(), pipeline::pipeline_class()),
                  sp::annotated("steps", py::none(), ip::steps_type()),
                  sp::annotated("store", py::none()),
                  sp::annotated("issue_metric", py::none()),
                  sp::annotated("random_seed", py::int_(4)),
                  {"kwargs", sp::no_default(), Kind::var_keyword}};
    c.method("__init__", params, [](const sp::Args &a) {
        py::object self = a["self"];
        // The fallback is resolved once, so the field and both leakage steps hold the same metric
        // object.
        py::object issue_metric = truthy(a["issue_metric"]) ? a["issue_metric"] : sp::cached_attr("numpy", "corrcoef");
        self.attr("issue_metric") = issue_metric;
        self.attr("random_seed") = a["random_seed"];
        py::object steps = a["steps"];
        // The limits of the default chain are literals, not constructor parameters; a caller who
        // needs other values has to pass steps. An empty list counts as no steps and gets the
        // default chain.
        if (!truthy(steps)) {
            py::list chain;
            // The segment labels come first because the two leakage steps after it work segment by
            // segment.
            chain.append(step("GetTreeSegmentLabelStep")(py::arg("proxy_threshold") = 0.6, py::arg("skew_threshold") = 0.2,
                                                         py::arg("correlation_threshold") = 0.2,
                                                         py::arg("group_threshold") = 1000, py::arg("max_tree_depth") = 5));
            for (const char *name : {"TargetLeakageStep", "DemographicLeakageStep"})
                chain.append(step(name)(py::arg("issue_metric") = issue_metric, py::arg("issue_threshold") = 0.9,
                                        py::arg("group_threshold") = 1000));
            steps = chain;
        }
        // The further keywords are checked here against steps, store and parent_pipeline, so a
        // clash raises before the tag is added.
        ip::init_base(self, steps, ip::prepared_store(a), a["pipeline"], a["kwargs"]);
        self.attr("add_tag")("IdentifyDataLeakageAuto");
        return py::none();
    }, ":param pipeline: a pipeline with a dataset in its store\n:param issue_metric: the metric that defines the issue");
    ip::add_store_getters(c);
    // Gives the target and demographic tables as a pair, matching the two leakage steps of the
    // chain.
    ip::add_leakage_pair_getter(c);
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()),
                 "Identifies feature leakage:\n"
                 "- target leaking into a feature used by the model,\n"
                 "- demographics leaked into a feature used by the model,\n"
                 "- with the data segmented automatically by tree search.");
}

}  // namespace

void publish(py::module_ m) {
    publish_bias_sources_auto(m);
    publish_feature_leak_auto(m);
}

}  // namespace ruko::pipelines::identify_pipeline_auto
