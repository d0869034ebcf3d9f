/*
 * Publishes a step and a pipeline that turn Great Expectations results into issues. The pipeline's
 * constructor packs its sources into one step, and the step refuses a set of sources it could not
 * get results from. On execution the step takes results as given or runs a temporary checkpoint
 * for them, then reports an aggregate for each result and an issue for each failed one.
 */
#include "ruko/pipelines/ge_pipeline.h"

#include "ruko/pipeline.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/arrays.h"

namespace ruko::pipelines::ge_pipeline {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.pipelines.ge_pipeline";
// The sources by name, shared by the step's parameters, the pipeline's keywords and the dict that
// passes one to the other. A name added here reaches all three.
const char *const kSources[] = {"dataset", "validator", "context", "suite_name", "results", "json_suite"};

using sp::truthy;
py::object expectations(const char *name) { return sp::cached_attr("ruko.expectations", name); }

// Runs once the step's fields are set. A context counts only together with a suite name, and a
// dataset alone is not enough, since it brings no expectations.
void check_sources(py::object step, const sp::Args &) {
    bool accepted = truthy(step.attr("validator")) || (truthy(step.attr("context")) && truthy(step.attr("suite_name"))) ||
                    truthy(step.attr("results")) || truthy(step.attr("json_suite"));
    if (!accepted)
        sp::raise(sp::cached_attr("ctypes", "ArgumentError"),
                  "Scan requires either a validator, context and suite name, checkpoint results or json suite");
}

// Runs a checkpoint added to `context` under `name` and reads its results. The checkpoint is
// deleted on every way out, so none stays in the context after a run.
py::object run_checkpoint(py::object log, py::object context, py::object checkpoint, py::object name) {
    auto remove = [&] { context.attr("checkpoint_store").attr("delete_checkpoint")(name); };
    py::object results;
    try {
        log.attr("info")("Running Great Expectation scans");
        // Reading the results is inside the try as well, so a failure there also deletes the
        // checkpoint.
        results = expectations("get_expectation_results")(checkpoint.attr("run")());
    } catch (py::error_already_set &) {
        try {
            remove();
        } catch (py::error_already_set &) {
            // The run's own error is the one to report.
        }
        // The inner handler has ended by now, so this rethrows the run's error even when the
        // delete failed too.
        throw;
    }
    // Outside the try, so an error from this delete reaches the caller and does not start a second
    // delete.
    remove();
    return results;
}

// A side that the expectation leaves open (None) is NaN, so the issue's threshold check can
// compare the two sides.
py::object issue_threshold(py::object threshold) {
    // An expectation with only an upper bound, (None, 5), becomes (NaN, 5).
    auto [lower, upper] = sp::unpack_pair(threshold);
    return py::make_tuple(lower.is_none() ? sp::nan64() : lower, upper.is_none() ? sp::nan64() : upper);
}

void execute(py::object step, py::object log, py::object pipeline) {
    py::object name = py::str(pipeline.attr("name")) + py::str(" checkpoint");
    py::object dataset = step.attr("dataset");
    py::object results;
    // Sources are tried in a fixed order: results, JSON suite, validator, then context with suite
    // name. Given results mean that no checkpoint is run.
    if (!step.attr("results").is_none()) {
        results = expectations("get_expectation_results")(step.attr("results"));
    } else {
        if (!step.attr("json_suite").is_none()) {
            // The validator built from the JSON suite is stored on the step and replaces one
            // handed in beside it, so the validator branch below serves both cases.
            step.attr("validator") = expectations("get_validator")(dataset);
            expectations("add_json_suite_to_validator")(step.attr("validator"), step.attr("json_suite"));
        }
        py::object validator = step.attr("validator"), context, checkpoint;
        if (truthy(validator)) {
            // The suite is saved before the checkpoint is made, because the checkpoint names it by
            // `EXPECTATION_SUITE_NAME`.
            validator.attr("save_expectation_suite")();
            context = validator.attr("data_context");
            checkpoint = context.attr("add_or_update_checkpoint")(
                py::arg("name") = name, py::arg("validator") = validator,
                py::arg("expectation_suite_name") = expectations("EXPECTATION_SUITE_NAME"));
        } else {
            context = step.attr("context");
            py::object request = expectations("_get_batch_request")(dataset, context);
            checkpoint = context.attr("add_or_update_checkpoint")(py::arg("name") = name, py::arg("batch_request") = request,
                                                                   py::arg("expectation_suite_name") = step.attr("suite_name"));
        }
        results = run_checkpoint(log, context, checkpoint, name);
    }
    steps::add_all_rows_segment(pipeline, dataset);
    py::object issue_class = sp::cached_attr("ruko.pipeline_output", "Issue");
    py::object aggregate_class = sp::cached_attr("ruko.pipeline_output", "IssueAggregate");
    for (py::handle result : results) {
        py::set features;
        features.add(result.attr("column"));
        py::object aggregate = aggregate_class(py::arg("name") = result.attr("name"), py::arg("features") = features);
        // Registered before the outcome is looked at, so passed expectations are reported too and
        // not only the failed ones.
        pipeline.attr("add_aggregate_issue")(aggregate);
        if (truthy(result.attr("success"))) {
            aggregate.attr("add_issue_tested")();
            continue;
        }
        // A failed expectation is entered twice: in its aggregate as a found issue and in the
        // pipeline as an issue of its own.
        py::object issue = issue_class(py::arg("name") = result.attr("name"), py::arg("feature") = result.attr("column"),
                                       py::arg("segment") = "all",
                                       py::arg("threshold") = issue_threshold(result.attr("threshold")));
        aggregate.attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
    }
}

}  // namespace

void publish(py::module_ m) {
    std::vector<steps::StepParam> params;
    for (const char *source : kSources) params.push_back({source});
    steps::make_step(m, {.name = "GEStep",
                         .doc = "Checks a dataset against Great Expectations expectations and reports each failed one as\n"
                                "an issue of the segment \"all\".",
                         .params = params,
                         .keyword_only = true,
                         .execute = execute,
                         .finish_init = check_sources});

    sp::ClassBuilder c(kModule, "GEPipeline");
    c.ns["TYPE"] = "data";
    // Only `dataset` is required; the other sources default to None, and the step's own check
    // decides whether enough of them were given.
    std::vector<sp::Param> keywords{{"dataset", sp::no_default(), sp::Kind::keyword_only}};
    for (const char *source : kSources)
        if (std::string(source) != "dataset") keywords.push_back({source, py::none(), sp::Kind::keyword_only});
    c.method("__init__", keywords, [](const sp::Args &a) {
        py::dict sources;
        for (const char *source : kSources) sources[source] = a[source];
        py::list steps;
        // The step class is looked up in the module when a pipeline is made. Building the step
        // here means that missing sources raise from the pipeline's constructor, before anything
        // runs.
        steps.append(sp::import(kModule).attr("GEStep")(**sources));
        pipeline::pipeline_class().attr("__init__")(a["self"], py::arg("steps") = steps);
        return py::none();
    });
    c.make_class(m, py::make_tuple(pipeline::pipeline_class()),
                 "The expectation scan: one step that checks a dataset against Great Expectations expectations.");
}

}  // namespace ruko::pipelines::ge_pipeline
