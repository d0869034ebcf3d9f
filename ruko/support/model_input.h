// The rows the library hands a model. An estimator fitted on a data frame knows its feature
// names (`feature_names_in_`); handing it the dataset's columns in another order, or a bare array,
// would predict on the wrong features without an error. Every prediction on dataset features goes
// through here, so the model sees exactly its own columns in its own order.
#pragma once
#include "ruko/support/support.h"

namespace ruko::support {

// The names the model's fitted estimator was fitted on, as a list; None for a model without
// names, one not fitted yet, or no model.
py::object fitted_feature_names(py::handle model);
// Raises ValueError, naming the missing columns and the order the model expects, when the model
// was fitted on names that `columns` lacks. Nothing for a model without names.
void check_model_columns(py::handle model, py::handle columns);
// `rows` as the model takes them: for a model with names, a data frame of exactly those columns
// in that order (`columns` names the columns of a bare two-dimensional array); for any other
// model `rows` itself, unchanged.
py::object model_rows(py::handle model, py::handle rows, py::handle columns = py::none());
// Raises ValueError when the model's `model_fitted` is a scikit-learn estimator (it has `fit` and
// `get_params`; not one of ruko's own wrappers) that scikit-learn calls not fitted: predicting with
// it would fail inside scikit-learn, after a scan has started. Nothing for any other model.
void check_model_fitted(py::handle model);
// Whether the model predicts with the library's own `BaseModel.predict` (its class overrides no
// `predict`): it then asks its estimator, which answers each row on its own.
bool predicts_with_own_estimator(py::handle model);
// `table.to_numpy()`, the rows a model is fitted on; a table of numbers with pandas nullable
// number or boolean columns among them gives float64 with NaN for pd.NA, as the scans read such
// columns, rather than objects (pd.NA would fail inside the estimator).
py::object fit_rows(py::handle table);
// model.predict(model_rows(model, rows, columns)).
py::object predict(py::handle model, py::handle rows, py::handle columns = py::none());
// predict(model, frame.values, frame.columns), except where the frame's values would be objects
// (a text column beside numbers) and the model has names: it then gets its own columns of the
// frame as the frame types them, as at every other prediction on dataset features. Numbers held as
// objects would cost a conversion per value, and estimators that refuse object columns (xgboost)
// would fail on a table where only some other column is text.
py::object predict_frame_values(py::handle model, py::handle frame);

}  // namespace ruko::support
