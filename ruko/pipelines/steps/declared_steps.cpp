// The steps and functions of the catalogue whose work belongs to the repair pipelines: their classes, parameters and defaults are declared here; until that work
// is built, running one raises NotImplementedError naming it.
#include "ruko/pipelines/steps.h"

namespace ruko::pipelines::steps::declared {
namespace sp = ruko::support;

namespace {

Execute not_built(const std::string &name) {
    return [name](py::object, py::object, py::object) {
        sp::raise(PyExc_NotImplementedError, name + " is not available in this version of ruko");
    };
}

void declare(py::module_ m, StepSpec spec) {
    spec.execute = not_built(spec.name);
    make_step(m, spec);
}

void function(py::module_ m, const char *name, std::vector<sp::Param> params, py::object returns = sp::no_default(),
              const char *doc = "") {
    std::string label = name;
    sp::def(m, {name, "", "", doc, sp::signature(params, returns)}, [label](const sp::Args &) -> py::object {
        sp::raise(PyExc_NotImplementedError, label + " is not available in this version of ruko");
    });
}

std::vector<sp::Param> required(std::initializer_list<const char *> names) {
    std::vector<sp::Param> out;
    for (const char *n : names) out.push_back({n});
    return out;
}

py::object metric(const char *name) { return sp::cached_attr("ruko.metrics", name); }
py::object one_of(py::object f) {
    py::list l;
    l.append(f);
    return l;
}

}  // namespace

void publish_head(py::module_ m) {
    py::object list_type = sp::typing("List");
    py::object none = py::none();
    const char *resample_doc =
        "Equalise, within each chosen segment, the rows with positive and negative outcome of the privileged and\n"
        "unprivileged groups.\n"
        ":param ratio_resample: 0 resamples each group to the smaller count, 1 to the larger\n"
        ":param feature_list: the segment labels to resample (default: the segments flagged as biased)";
    declare(m, {.name = "ResampleBiasedSegmentsStep",
                .doc = resample_doc,
                .params = {{"ratio_resample", py::int_(1)}, {"feature_list", none}},
                .execute_kwargs = true,
                .execute_returns = none});
    declare(m, {.name = "ResampleUnbiasedSegmentsStep",
                .doc = "Resample the segments that were not flagged as biased.\n"
                       ":param ratio_resample: 0 resamples each group to the smaller count, 1 to the larger\n"
                       ":param feature_list: the segment labels to resample (default: those not flagged as biased)",
                .params = {{"ratio_resample", py::int_(1)}, {"feature_list", none}},
                .execute_kwargs = true,
                .execute_returns = none});
    function(m, "resample_group", required({"data", "label", "protected", "positive_outcome", "negative_outcome",
                                            "privileged", "unprivileged", "ratio", "random_seed"}));
    function(m, "make_repaired_dataset",
             required({"parent_dataset", "x_train_r", "y_train_r", "protected_train_r", "x_valid_r", "y_valid_r",
                       "protected_valid_r", "x_test_r", "protected_test_r", "y_test_r", "col", "name"}));
    declare(m, {.name = "ResampleCustomSegmentsStep",
                .doc = "Resample segments that the user defines by row masks.\n"
                       ":param ratio_resample: 0 resamples each group to the smaller count, 1 to the larger\n"
                       ":param segment_masks: a dictionary from a name to a boolean mask over the training rows",
                .params = {{"ratio_resample", py::int_(1)}, {"segment_masks", none}},
                .execute_kwargs = true,
                .execute_returns = none});
    declare(m, {.name = "FitRepairedModelStep",
                .doc = "Fit the pipeline's model to a repaired dataset of the store.\n"
                       ":param repaired_dataset_index, repaired_dataset_id: which repaired dataset (default: the last)\n"
                       ":param refit: fit again even when the model is fitted already",
                .params = {{"repaired_dataset_index", none}, {"repaired_dataset_id", none}, {"refit", py::bool_(true)}},
                .execute_kwargs = true});
    declare(m, {.name = "CalculateRepairedMetricsStep",
                .params = {{"repaired_dataset_index", none},
                           {"repaired_dataset_id", none},
                           {"pred", none},
                           {"step_metrics", none, {}, {}, list_type}},
                .execute_kwargs = true,
                .log_annotation = sp::cached_attr("logging", "Logger")});
    declare(m, {.name = "CalculatePipelineChangeStatsStep",
                .doc = "Summarise the changes of the validation predictions between a baseline pipeline and a pipeline\n"
                       "with a repaired dataset.\n"
                       ":param baseline_pipeline: the pipeline giving the baseline predictions\n"
                       ":param metrics: functions comparing the two predictions (default: predictions_changed)",
                .params = {{"baseline_pipeline", none},
                           {"metrics", none, {}, [] { return one_of(metric("predictions_changed")); }, list_type}},
                .execute_kwargs = true});
}

void publish_tail(py::module_ m) {
    declare(m, {.name = "DebiasPipelineKPIsStep",
                .params = {},
                .finish_init = [](py::object step, const sp::Args &) { step.attr("type") = "debias pipeline"; }});
}

}  // namespace ruko::pipelines::steps::declared
