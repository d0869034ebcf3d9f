/*
 * Lines up the rows given to a model with the feature names its estimator was fitted on. The names
 * are read from the estimator on each call and nothing is cached. Prediction goes through
 * model_rows, which checks the columns, then selects and reorders them; a model without names gets
 * its rows untouched. The fitting side is separate: fit_rows only settles the number type of the
 * table.
 */
#include "ruko/support/model_input.h"

#include "ruko/support/arrays.h"

namespace ruko::support {

py::object fitted_feature_names(py::handle model) {
    if (model.is_none()) return py::none();
    py::object fitted = py::getattr(model, "model_fitted", py::none());
    if (fitted.is_none()) return py::none();
    py::object names = py::getattr(fitted, "feature_names_in_", py::none());
    if (names.is_none()) return py::none();
    // A real list matters to model_rows: comparing it with another list gives one truth value,
    // where a numpy array would compare element by element.
    return builtin("list")(names);
}

namespace {
// Extra columns pass and order is ignored: names [a, b, c] against columns [c, a] reports only
// [b].
void check_names(py::handle names, py::handle columns) {
    py::object present = builtin("set")(columns);
    py::list missing;
    for (py::handle name : names)
        if (!contains(present, name)) missing.append(name);
    if (py::len(missing) == 0) return;
    raise_value_error("The model was fitted on features the data does not have: " + py::repr(missing).cast<std::string>() +
                      ". It expects the columns " + py::repr(names).cast<std::string>() +
                      " in this order; give the data these columns or fit the model on the dataset's features.");
}
}  // namespace

void check_model_columns(py::handle model, py::handle columns) {
    py::object names = fitted_feature_names(model);
    if (!names.is_none()) check_names(names, columns);
}

void check_model_fitted(py::handle model) {
    if (model.is_none()) return;
    py::object fitted = py::getattr(model, "model_fitted", py::none());
    if (fitted.is_none() || py::isinstance(fitted, cached_attr("ruko.model", "BaseModel"))) return;
    if (!py::hasattr(fitted, "fit") || !py::hasattr(fitted, "get_params")) return;
    try {
        cached_attr("sklearn.utils.validation", "check_is_fitted")(fitted);
    } catch (py::error_already_set &e) {
        // Only the not-fitted error is reworded; any other exception from the check reaches the
        // caller unchanged.
        if (!e.matches(cached_attr("sklearn.exceptions", "NotFittedError"))) throw;
        raise_value_error("The model's estimator " + type_name(fitted) +
                          " is not fitted, but it was given as model_fitted. Fit it first, or give it as "
                          "ruko.Model(model_architecture=estimator) to have it fitted on the training rows.");
    }
}

py::object model_rows(py::handle model, py::handle rows, py::handle columns) {
    py::object names = fitted_feature_names(model);
    py::object given = py::reinterpret_borrow<py::object>(rows);
    if (names.is_none()) return given;
    py::object frame_type = pd("DataFrame");
    py::object frame;
    if (py::isinstance(rows, frame_type))
        frame = given;
    else if (!columns.is_none())
        frame = frame_type(rows, py::arg("columns") = builtin("list")(columns), py::arg("copy") = false);
    else
        return given;  // rows without column names: nothing to match the names against
    py::list have(frame.attr("columns"));
    // Checked before the selection below, so a missing column gives the explanatory ValueError
    // instead of pandas' KeyError.
    check_names(names, have);
    if (have.equal(names)) return frame;
    // Selecting by list both reorders and drops extras: names [a, b] on a frame [b, x, a] give [a,
    // b].
    return frame.attr("__getitem__")(names);
}

bool predicts_with_own_estimator(py::handle model) {
    // Compares the function found on the class by identity, so an override that merely calls the
    // base method still counts as one, and a predict set on the instance is not seen.
    return py::getattr(py::type::of(model), "predict", py::none()).is(cached_attr("ruko.model", "BaseModel").attr("predict"));
}

py::object fit_rows(py::handle table) {
    py::object rows = table.attr("to_numpy")();
    if (!py::isinstance(table, pd("DataFrame")) || dtype_kind(py::reinterpret_borrow<py::array>(rows)) != 'O') return rows;
    bool nullable = false;
    for (py::handle dtype : table.attr("dtypes")) {
        if (nullable_number_dtype(dtype)) nullable = true;
        else if (!plain_numeric_dtype(dtype)) return rows;
    }
    // Plain columns alone can also give objects, such as booleans beside floats; those rows stay
    // as numpy made them.
    if (!nullable) return rows;
    return table.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = kNaN);
}

py::object predict(py::handle model, py::handle rows, py::handle columns) {
    return model.attr("predict")(model_rows(model, rows, columns));
}

namespace {
// Whether the frame (its column names unique) has a column of numpy's object dtype: its values
// are then objects, told without making them.
bool has_object_column(py::handle frame) {
    if (!py::bool_(frame.attr("columns").attr("is_unique"))) return false;
    for (py::handle dtype : frame.attr("dtypes"))
        if (py::isinstance(dtype, cached_attr("numpy", "dtype")) && py::str(dtype.attr("kind")).equal(py::str("O")))
            return true;
    return false;
}
}  // namespace

py::object predict_frame_values(py::handle model, py::handle frame) {
    py::object names = fitted_feature_names(model);
    // The values path pools the columns into one dtype, so integers beside floats reach the model
    // as floats; the frame path keeps each column's own dtype.
    if (names.is_none() || !has_object_column(frame)) return predict(model, frame.attr("values"), frame.attr("columns"));
    return predict(model, frame);
}

}  // namespace ruko::support
