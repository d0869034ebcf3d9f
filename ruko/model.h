// ruko.model: the model wrappers the pipelines fit and ask for predictions (`BaseModel`, the
// user's `Model`, three default classifiers and `PrecalculatedModel`).
#pragma once
#include "ruko/support/support.h"

namespace ruko::model {
void publish(py::module_ m);

// Whether `model` is a ruko.Model that holds a fitted estimator and no architecture: its own
// `fit` has nothing to fit.
bool holds_fitted_only(py::handle model);
// An unfitted copy of such a model's estimator with the same settings (scikit-learn's clone).
// An estimator that cannot be copied so is refused with a ValueError that names its class and
// says why; `who` names the operation that needs the copy.
py::object unfitted_copy(py::handle model, const std::string &who);
// Fits `model` on the rows of the `features` table and the `target` series, both as numpy arrays.
// A model that holds only a fitted estimator gets a fitted copy of it instead (see unfitted_copy),
// fitted on the estimator's own columns in its own order when it was fitted on named columns: the
// user's own estimator stays as it was. Any other model is fitted by its own `fit`.
void fit_for_repair(py::handle model, py::handle features, py::handle target, const std::string &who);

// What a model wrapper holds of its fit, to be put back later: its `model_architecture` and
// `model_fitted` objects and whether its own fit ran, as far as the wrapper has these fields.
py::object fit_state(py::handle model);
void put_fit_state(py::handle model, py::handle state);
// Whether the wrapper holds the very estimator objects of `state`.
bool holds_fit_state(py::handle model, py::handle state);
// An unfitted copy of an estimator with the same settings (scikit-learn's clone), else a deep
// copy of it; None when neither can be made.
py::object estimator_copy(py::handle estimator);
}  // namespace ruko::model
