// The checks a snapshot's scan operations make on their arguments, the snapshot and its datasets
// before a scan starts: a scan refused here writes no scan row.
#pragma once
#include "ruko/support/support.h"

namespace ruko::snapshot_scans {

// Whether the dataset's data backend is pandas'.
bool on_pandas(py::handle dataset);
// NotImplementedError naming `operation` for a dataset on another backend.
void check_backend(py::object dataset, const char *operation);
void check_bias_dataset(py::object dataset);
// ValueError `message` when the snapshot has neither a model nor stored predictions.
void check_model_or_predictions(py::object snapshot, const char *message);
// ValueError naming `operation` and the dataset the snapshot lacks: its dataset, or with
// `comparison` also its comparison dataset (a snapshot read back from the store holds neither).
// `which` names the snapshot in the message.
void require_datasets(py::object snapshot, const char *operation, bool comparison, const char *which = "this snapshot");
// ValueError when the snapshot's model holds an estimator not fitted yet, or was fitted on a
// column that the dataset's features lack.
void check_model(py::object snapshot);
// The function names of a registry's entries, in registry order.
py::list registered_names(py::object registry);
void check_thresholds(py::object thresholds);
void check_metric_filter(py::object filter, py::object registry);
// ValueError naming `param` when `wanted` (None: nothing) names a feature the dataset lacks.
void check_known_features(py::object wanted, py::object dataset, const char *param);
// ValueError for a datetime feature among `wanted` (None: all non-categorical features).
void check_no_datetime_features(py::object wanted, py::object dataset);
// The feature columns of the dataset's training and validation rows that hold text, each once.
py::list text_feature_columns(py::object dataset);
// Which datetime features refuse_datetime_features names, and the advice it ends with.
struct DatetimeRefusal {
    bool zoned_only = false;       // zone-aware ones alone
    bool categorical_too = false;  // categorical ones as well as continuous ones
    const char *leave_out = "leave it out of features or out of the dataset";
};
// ValueError for a continuous datetime feature among `wanted` (None: all features), saying that
// datetime features are not `not_used_by` ("used by scan_leakage").
void refuse_datetime_features(py::object wanted, py::object dataset, const std::string &not_used_by,
                              const DatetimeRefusal &refusal = {});
// ValueError naming `operation` when a feature column of the dataset holds text.
void refuse_text_features(py::object dataset, const char *operation);
// ValueError naming the text feature columns when the bias metrics `metric_filter` selects
// include individual_fairness, which needs numeric features.
void check_individual_fairness_features(py::object dataset, py::object metric_filter, const char *operation);
// The filter that keeps the other bias metrics `metric_filter` selects but leaves out
// individual_fairness: "metric_filter=['demographic_parity', ...]".
std::string individual_fairness_left_out(py::object metric_filter);
// Whether the bias metrics that `metric_filter` selects (None: all) include individual_fairness.
bool selects_individual_fairness(py::object metric_filter);
// ValueError naming `operation` and the column when the target, or the protected column, holds text.
void refuse_text_target(py::object dataset, const char *operation);
void refuse_text_protected(py::object dataset, const char *operation);
// ValueError naming the target column and how many of its training values are missing: `operation`
// `fits` on them, and `instead` is what runs without that fit.
void refuse_missing_training_target(py::object dataset, const char *operation, const char *fits = "fits models",
                                    const char *instead = "segment by clusters (auto=False)");
// Whether fitting on the training rows is left to the package: no model (the default classifier
// is used) or a model without a fit yet.
bool fits_model(py::handle model);
// refuse_missing_training_target for a scan that fits `model` itself (see fits_model).
void refuse_missing_target_for_fit(py::object dataset, py::handle model, const char *operation);
// ValueError naming `operation` and each float feature column with infinite values, with their
// counts, among the training rows (the validation rows when there are none), and with
// `validation_too` the validation rows as well: models and k-means cannot take them.
void refuse_infinite_features(py::object dataset, const char *operation, bool validation_too);
// Which continuous columns refuse_text_continuous_features names: those holding any text, pandas
// categoricals alone, or those and object columns of text with a missing value (which have no
// minimum or maximum).
enum class ContinuousText { any, categories, categories_or_text_with_gaps };
// ValueError naming `operation` and each feature among `wanted` (None: every feature) that
// `roles` (a dataset) takes as continuous but whose column in one of `datasets` holds text or is
// a pandas categorical of other than number categories, which calls that read continuous
// features as numbers cannot take; `which` narrows the columns named.
void refuse_text_continuous_features(py::object wanted, std::initializer_list<py::object> datasets, py::object roles,
                                     const char *operation, ContinuousText which = ContinuousText::any);
// Whether an object column holds text beside a missing value (None, NaN, pd.NA): its minimum
// and maximum compare a text with the missing value and fail.
bool holds_text_with_gaps(py::handle column);
// Whether a table column holds text: text values in an object column, text categories in a
// categorical one, or a text dtype.
bool holds_text(py::handle column);
// "the feature 't' is continuous but holds text": one reason of refuse_continuous_text.
py::str continuous_but_holds(py::handle name, const char *holds);
// ValueError: `operation` reads continuous features as numbers, `reasons` say which cannot be read
// so, and `fix` is where to list them instead ("cat_col when building the dataset (cat_col=[...])").
[[noreturn]] void refuse_continuous_text(const std::string &operation, py::list reasons, const std::string &fix);
// ValueError naming `operation`, the target column and how many of its rows miss a value.
void refuse_missing_target(py::object dataset, const char *operation);
// ValueError naming `operation` and each feature with missing values, with their counts, among
// the rows that k-means clusters (the training rows; the validation rows when there are none).
void refuse_missing_cluster_features(py::object dataset, const char *operation);
// ValueError naming each feature with missing values among the validation rows, with their counts,
// when the bias metrics `metric_filter` selects include individual_fairness.
void check_individual_fairness_missing(py::object dataset, py::object metric_filter, const char *operation);
// ValueError for a column name that is not a str or that UTF-8 cannot encode.
void check_text_column_names(py::object dataset);
// ValueError naming the first of the columns `names` whose values, over both datasets, mix
// numbers and texts: `why` says what sorts them, `instead` (may be empty) what else runs.
void refuse_mixed_columns(py::object names, py::object base, py::object comparison, const char *operation,
                          const char *why, const char *instead);
// ValueError when the dataset's feature names mix texts with names of other types.
void check_feature_names_one_type(py::object dataset, const char *operation);
// ValueError for a pair of `orderings` (both columns in the dataset) of a zone-aware and a naive
// date-time column.
void check_ordering_zones(py::object orderings, py::object dataset);

}  // namespace ruko::snapshot_scans
