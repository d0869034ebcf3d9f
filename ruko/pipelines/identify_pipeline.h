// ruko.pipelines.identify_pipeline: the bias-source pipeline (segments of the training rows scored
// and tested for bias) and the leakage pipelines (features that give away the target or the
// protected attribute, segment by segment). The automatic variants of identify_pipeline_auto
// share the construction and getters defined here.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipelines::identify_pipeline {
void publish(py::module_ m);

// The given store, or a new one reading through to `pipeline`'s store (or without parent), with
// the three metric maps set as defaults where the chain cannot read them yet.
py::object prepared_store(const support::Args &a);
// Pipeline.__init__ with the steps, the store, `parent` as parent pipeline and the caller's further
// keywords; a further keyword naming one of the three raises the interpreter's duplicate error.
void init_base(py::object self, py::object steps, py::object store, py::object parent, py::handle extra);
// When the pipeline has a parent with a model: logs "Using parent model" and takes that model,
// handing it also to every step that has a `model` field when `to_steps` is set.
void take_parent_model(py::object self, bool to_steps);

// The getters over the store that every pipeline of the two modules offers.
void add_store_getters(support::ClassBuilder &c);
// get_issues_all: the pair of the store's target and demographic leakage rows.
void add_leakage_pair_getter(support::ClassBuilder &c);
// The declared type of the `steps` parameters.
py::object steps_type();

// What the two bias-source pipelines share.
struct BiasSourceChain {
    // The first step of the default chain, from the constructor's arguments.
    std::function<py::object(py::object self, const support::Args &a)> first_step;
    // The profiler's group threshold.
    std::function<py::object(const support::Args &a)> profiler_group_threshold;
};
// Sets the model, metrics, seed and thresholds fields, the steps, the store and the base fields,
// and logs the data-leak warning for a fitted model.
void init_bias_sources(const support::Args &a, const BiasSourceChain &chain);
// from_debias_pipeline, auto_debias and the getters.
void add_bias_source_members(support::ClassBuilder &c);
}  // namespace ruko::pipelines::identify_pipeline
