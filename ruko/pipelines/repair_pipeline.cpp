/*
 * Defines the Python class RepairResamplePipeline on top of the base pipeline class. Its
 * constructor settles on a store and a list of steps, then leaves the rest of the setup to the
 * identify pipeline's init_base. Apart from get_dataset, which reads the store, the remaining
 * methods return fixed empty results.
 */
#include "ruko/pipelines/repair_pipeline.h"

#include "ruko/pipeline.h"
#include "ruko/pipelines/identify_pipeline.h"

namespace ruko::pipelines::repair_pipeline {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.pipelines.repair_pipeline";

using sp::truthy;

py::object init(const sp::Args &a) {
    py::object self = a["self"];
    self.attr("debias_metrics") = a["debias_metrics"];
    self.attr("random_seed") = a["random_seed"];
    py::object store = a["store"];
    py::object parent = a["pipeline"];
    // A store passed in wins, even when a parent pipeline is given too. Without one, a parent
    // leads to a new store linked to the parent's, and no parent to a standalone store.
    py::object store_class = sp::cached_attr("ruko.store", "Store");
    if (store.is_none())
        store = parent.is_none() ? store_class() : store_class(py::arg("parent_store") = parent.attr("store"));
    // Each key gets a dict of its own, so filling one does not show up in the others.
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(key, py::dict());
    py::object steps = a["steps"];
    // An empty list counts as no steps, just like None; the default step is made per call, so
    // pipelines do not share it.
    if (!truthy(steps)) {
        py::list defaults;
        defaults.append(sp::cached_attr("ruko.pipelines.steps", "ResampleUnbiasedSegmentsStep")(
            py::arg("ratio_resample") = 1));
        steps = defaults;
    }
    // Passes on the resolved steps and store, not the raw arguments, which may still be None.
    identify_pipeline::init_base(self, steps, store, parent, a["kwargs"]);
    return py::none();
}

}  // namespace

void publish(py::module_ m) {
    sp::ClassBuilder c(kModule, "RepairResamplePipeline");
    c.ns["TYPE"] = "repair";
    py::object list_type = sp::typing("List");
    c.method("__init__",
             {sp::annotated("pipeline", py::none(), pipeline::pipeline_class()),
              sp::annotated("steps", py::none(), list_type[pipeline::step_class()]),
              sp::annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")), sp::annotated("debias_metrics", py::none()),
              sp::annotated("random_seed", py::int_(4)), {"kwargs", sp::no_default(), sp::Kind::var_keyword}},
             init);
    c.method("get_debias_params_by_key", {{"key"}}, [](const sp::Args &) { return py::none(); },
             "used to return bias params artefacts logged by Name");
    c.method("get_debias_params_all", {}, [](const sp::Args &) { return py::list(); },
             "used to return all bias params artefacts in project");
    // Looked up on each call, so it follows a dataset replaced in the store later.
    c.method("get_dataset", {}, [](const sp::Args &a) { return a["self"].attr("store").attr("dataset"); });
    c.method("auto_debias", {}, [](const sp::Args &) { return py::none(); },
             "Default place to generate a default debias pipeline");
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()),
                 "Repair pipeline: resamples segments of the training data into a repaired dataset.");
}

}  // namespace ruko::pipelines::repair_pipeline
