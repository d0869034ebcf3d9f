/*
 * Publishes the `EvaluateDebiasPipeline` class, which repeats bias-source identification on the
 * data a debias pipeline has repaired. The constructor needs that debias pipeline, borrows its
 * data and identify pipelines when none are given, and seeds the result keys in the store before
 * the shared identify initialiser runs. The getters then read two stores under the same keys: the
 * evaluation's store for the state after repair and the debias pipeline's store for the state
 * before it.
 */
#include "ruko/pipelines/evaluate_debias_pipeline.h"

#include "ruko/pipeline.h"
#include "ruko/pipelines/debias_pipeline.h"
#include "ruko/pipelines/identify_pipeline.h"

namespace ruko::pipelines::evaluate_debias_pipeline {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.pipelines.evaluate_debias_pipeline";
// Result keys seeded with empty lists, so a getter called before the steps have run finds a
// container instead of a missing key. `bias_params` and `dataset`, which getters also read, are
// not seeded here.
const char *const kListKeys[] = {"segment_masks",           "segment_business_rules",   "all_segment_labels",
                                 "repaired_datasets",       "profiler_dataframe_clean", "profiler_dataframe_top5",
                                 "sampling_dataframe_clean", "proxy_dataframe_clean",   "corr_dataframe_clean",
                                 "issues_dataframe_final",  "issues_summary"};
const char *const kMapKeys[] = {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"};

using sp::truthy;

py::object init(const sp::Args &a) {
    py::object self = a["self"], debias = a["debias_pipeline"];
    // Has to come first: the two fallbacks below read attributes of the debias pipeline.
    if (!truthy(debias)) sp::raise_value_error("The debias_pipeline parameter cannot be None");
    self.attr("debias_pipeline") = debias;
    self.attr("data_pipeline") = truthy(a["data_pipeline"]) ? a["data_pipeline"] : debias.attr("data_pipeline");
    self.attr("identify_pipeline") =
        truthy(a["identify_pipeline"]) ? a["identify_pipeline"] : debias.attr("identify_pipeline");
    self.attr("random_seed") = a["random_seed"];
    py::object store = a["store"].is_none() ? sp::cached_attr("ruko.store", "Store")() : a["store"];
    py::object steps = a["steps"];
    // None and an empty list both lead to the default, a single `EvaluateSourcesBiasStep`.
    if (!truthy(steps)) {
        py::list defaults;
        defaults.append(sp::cached_attr("ruko.pipelines.debias_pipeline", "EvaluateSourcesBiasStep")());
        steps = defaults;
    }
    // A new list or dict is made for each key, so filling one result cannot change another.
    for (const char *key : kListKeys) store.attr("set_default")(key, py::list());
    for (const char *key : kMapKeys) store.attr("set_default")(key, py::dict());
    // The base initialiser runs last, when the pipeline's attributes and the seeded keys are
    // already in place for it.
    identify_pipeline::init_base(self, steps, store, debias, a["kwargs"]);
    return py::none();
}

}  // namespace

void publish(py::module_ m) {
    using sp::Kind;
    sp::ClassBuilder c(kModule, "EvaluateDebiasPipeline");
    c.ns["TYPE"] = "evaluate-debias";
    c.method("__init__",
             {sp::annotated("data_pipeline", py::none(), sp::cached_attr("ruko.pipelines.data_pipeline", "DataPipeline")),
              sp::annotated("debias_pipeline", py::none(), sp::cached_attr("ruko.pipelines.debias_pipeline", "DebiasPipeline")),
              sp::annotated("identify_pipeline", py::none(), pipeline::pipeline_class()),
              sp::annotated("steps", py::none(), identify_pipeline::steps_type()),
              sp::annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")), sp::annotated("random_seed", py::int_(4)),
              {"kwargs", sp::no_default(), Kind::var_keyword}},
             init);
    c.method("init_steps", {}, [](const sp::Args &) { return py::none(); }, "The step list is made by the constructor.");
    // Makes a getter that looks the key up when it is called, not when the class is published, so
    // it answers with what the store holds at that moment. Capturing the bare pointer is enough
    // because the keys passed in are string literals.
    auto own = [](const char *key) { return [key](const sp::Args &a) { return py::object(a["self"].attr("store").attr(key)); }; };
    auto before = [](const char *key) {
        return [key](const sp::Args &a) { return py::object(a["self"].attr("debias_pipeline").attr("store").attr(key)); };
    };
    c.method("get_debias_params_all", {}, own("bias_params"), "used to return all bias params artefacts in project");
    c.method("get_dataset", {}, own("dataset"));
    c.method("auto_debias", {}, [](const sp::Args &) { return py::none(); },
             "Default place to generate the library's default debias pipeline");
    // Method stem and store key. The pair `profiler` and `profiler_dataframe_clean` gives
    // `get_profiler_after_repair`, which reads this pipeline's store, and
    // `get_profiler_before_repair`, which reads the same key in the debias pipeline's store.
    const std::pair<const char *, const char *> pairs[] = {
        {"issues_list", "issues_dataframe_final"}, {"corr_summary", "corr_dataframe_clean"},
        {"proxy_summary", "proxy_dataframe_clean"}, {"profiler", "profiler_dataframe_clean"},
        {"profiler_top5", "profiler_dataframe_top5"}, {"issues_summary", "issues_summary"}};
    for (const auto &[name, key] : pairs) {
        c.method(std::string("get_") + name + "_after_repair", {}, own(key));
        c.method(std::string("get_") + name + "_before_repair", {}, before(key));
    }
    c.method("get_identify_segment_labels", {}, own("segment_masks"),
             "The masks of the segments found on the repaired data.");
    debias_pipeline::add_segment_lookup(c, "The segment labels of the identification run on the repaired dataset.",
                                        "The training rows of a segment of the identification run on the repaired "
                                        "dataset.");
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()),
                 "Runs bias-source identification again on a debias pipeline's repaired data and sets its findings\n"
                 "beside those on the data before repair.");
}

}  // namespace ruko::pipelines::evaluate_debias_pipeline
