// The steps of the data pipeline: fitting the model, its metrics, the false-negative KPIs and
// the quantile binning of the continuous features.
#include <cmath>

#include "kernels/binning.h"
#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/datasets/pandas/bias_pandas_dataset.h"
#include "ruko/metrics.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/arrays.h"
#include "ruko/support/model_input.h"
#include "ruko/support/stacking.h"
#include "ruko/support/values.h"

namespace ruko::pipelines::steps::data {
namespace sp = ruko::support;
namespace kn = ruko::kernels;
namespace base_pandas_dataset = ruko::datasets::pandas::base_pandas_dataset;
namespace bias_pandas_dataset = ruko::datasets::pandas::bias_pandas_dataset;
using base_pandas_dataset::Construction;

namespace {

using sp::truthy;

// ---------------------------------------------------------------- model and metrics

void fit_model(py::object step, py::object log, py::object pipeline) {
    py::object model = pipeline.attr("get_model")();
    bool fitted = !model.attr("model_fitted").is_none();
    if (fitted && !truthy(step.attr("refit"))) return;
    log.attr("info")(fitted ? "Refitting model" : "Fitting model");
    model.attr("fit")(step.attr("x"), step.attr("y"));
}

// The eight keywords every metric is called with; the bias-parameter fields are read anew.
py::dict step_keywords(py::object step) {
    return metric_keywords(step.attr("pred"), step.attr("label"), step.attr("protected"), step.attr("x"),
                           step.attr("bias_params"));
}

void calculate_metrics(py::object step, py::object log, py::object pipeline) {
    // Predictions the step made itself are made anew, so a refitted model is scored as it is now;
    // predictions handed to the constructor are kept.
    if (step.attr("pred").is_none() || truthy(py::getattr(step, "_made_pred", py::bool_(false)))) {
        step.attr("pred") = sp::predict(pipeline.attr("model"), step.attr("x"));
        step.attr("_made_pred") = true;
    }
    MetricResults results = compute_metrics(step.attr("metrics"), [&] { return step_keywords(step); });
    py::object name = pipeline.attr("name");
    py::object store = pipeline.attr("store");
    store.attr("computed_metrics")[name] = results.computed;
    store.attr("protected_metrics")[name] = results.per_group;
    store.attr("diff_metrics")[name] = results.diff;
    log.attr("info")("Computed metrics for the initial dataset");
}

// ---------------------------------------------------------------- KPIs

void data_pipeline_kpis(py::object, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object tags = store.attr("tags");
    py::object kpis = store.attr("kpis");
    kpis["nr_pipelines_run"] = 1;
    kpis["types_pipeline_run"] = py::list(sp::builtin("dict").attr("fromkeys")(tags));
    py::object dataset;
    try {
        dataset = store.attr("dataset");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log.attr("error")("There is no dataset available for the baseline pipeline", py::arg("exc_info") = e.value());
        return;
    }
    // Only a missing model is survived; errors raised by the model itself reach the run.
    py::object get_model = py::getattr(pipeline, "get_model", py::none());
    py::object model = get_model.is_none() ? py::object(py::none()) : get_model();
    if (model.is_none() || !py::hasattr(model, "model_fitted")) {
        log.attr("error")("There is no model available for the baseline pipeline");
        return;
    }
    if (model.attr("model_fitted").is_none()) {
        log.attr("info")("Fitting model on the baseline pipeline dataset");
        model.attr("fit")(dataset.attr("features_training").attr("to_numpy")(),
                          dataset.attr("target_training").attr("to_numpy")());
    }
    py::object predicted = sp::predict(model, dataset.attr("features_validation"));
    write_false_negative_kpis(kpis, false_negative_kpis(predicted, dataset.attr("target_validation"),
                                                        dataset.attr("_protected_valid"), store.attr("bias_params")));
    for (const char *placeholder : {"decrease_in_diff_priv_unpriv_due_mislabel",
                                    "decrease_in_nr_customers_mislabeled_due_bias",
                                    "percentage_capture_additional_good_customers"})
        kpis[placeholder] = 0;
}

// ---------------------------------------------------------------- binning

py::list default_levels() {
    py::list levels;
    levels.append(0);
    for (int i = 1; i < 10; ++i) levels.append(i / 10.0);
    return levels;
}

// The levels as doubles when the native path can take them: real numbers in [0, 1] that never
// decrease. Anything else goes to numpy, with numpy's errors.
std::optional<std::vector<double>> native_levels(py::handle levels) {
    std::vector<double> out;
    if (!py::isinstance<py::list>(levels) && !py::isinstance<py::tuple>(levels)) return std::nullopt;
    for (py::handle level : levels) {
        if (!py::isinstance<py::int_>(level) && !py::isinstance<py::float_>(level)) return std::nullopt;
        double q = py::float_(py::reinterpret_borrow<py::object>(level)).cast<double>();
        if (!(q >= 0.0 && q <= 1.0) || (!out.empty() && q < out.back())) return std::nullopt;
        out.push_back(q);
    }
    return out;
}

// The continuous columns binned natively, each over the rows of all three splits one after
// another (training, validation, testing), with its thresholds taken from the training rows, or
// from the validation rows when there are no training rows.
struct NativeBins {
    std::vector<sp::Doubles> inputs;
    std::vector<py::array_t<double>> outputs;
    std::vector<kn::QuantileBinJob> jobs;

    void add(const sp::Doubles &values, const size_t rows[3]) {
        kn::QuantileBinJob job;
        job.values = values.data();
        job.size = static_cast<size_t>(values.size());
        job.source_begin = rows[0] > 0 ? 0 : rows[0];
        job.source_size = rows[0] > 0 ? rows[0] : rows[1];
        outputs.emplace_back(static_cast<py::ssize_t>(job.size));
        job.output = outputs.back().mutable_data();
        inputs.push_back(values);
        jobs.push_back(std::move(job));
    }

    // Bins every column; false when one of them must take numpy's path.
    bool run(const std::vector<double> &levels) {
        size_t cells = 0;
        for (const auto &job : jobs) cells += job.size;
        // A small table is binned on the calling thread: starting threads would cost more.
        const size_t threads = cells < 500000 ? 1 : std::min<size_t>(jobs.size(), 8);
        sp::without_gil([&] { kn::quantile_bin(jobs, levels, threads); });
        for (const auto &job : jobs)
            if (!job.binned) return false;
        return true;
    }
};

const char *const kPartTables[] = {"features_training", "features_validation", "features_testing"};
const char *const kPartSizes[] = {"number_of_training_samples", "number_of_validation_samples", "number_of_testing_samples"};
const char *const kTargetParts[] = {"target_training", "target_validation", "target_testing"};
const char *const kProtectedParts[] = {"protected_training", "protected_validation", "protected_testing"};

// The constructor arguments of the binned dataset of `parent` from its three binned tables, its
// target and protected values.
py::dict binned_arguments(py::object parent, const std::array<py::object, 3> &tables, const std::array<py::object, 3> &targets,
                            const std::array<py::object, 3> &protected_values, py::object col, py::object name) {
    py::dict kw;
    const char *keywords[3][3] = {{"x_train", "y_train", "protected_train"},
                                  {"x_valid", "y_valid", "protected_valid"},
                                  {"x_test", "y_test", "protected_test"}};
    for (int s = 0; s < 3; ++s) {
        kw[keywords[s][0]] = tables[s];
        kw[keywords[s][1]] = targets[s];
        kw[keywords[s][2]] = protected_values[s];
    }
    kw["col"] = col;
    kw["history"] = parent.attr("history");
    kw["name"] = name;
    return kw;
}

// The function published as make_binned_dataset, kept so that the step knows when a caller has
// put another one in its place.
py::object &own_make_binned_dataset() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::object(py::none()); }).get_stored();
}

std::array<py::object, 3> parts_of(py::object dataset, const char *const members[3]) {
    return {dataset.attr(members[0]), dataset.attr(members[1]), dataset.attr(members[2])};
}

// The target or protected values of all rows as one new array, when the three parts are series of
// one plain numeric dtype (one column can then hold them for every part); else nothing.
std::optional<py::object> joined_numeric(const std::array<py::object, 3> &parts) {
    py::object dtype = parts[0].attr("dtype");
    py::list arrays;
    for (const auto &part : parts) {
        py::object own = part.attr("dtype");
        if (!py::isinstance(part, sp::pd("Series")) || !sp::plain_numeric_dtype(own) || !own.equal(dtype)) return std::nullopt;
        arrays.append(part.attr("to_numpy")());
    }
    return sp::numpy().attr("concatenate")(arrays);
}

// The binned dataset of a pandas bias dataset built straight from the binned columns of all rows
// (`columns`, by feature position): one table of the features, the target and the protected
// values, whose column deletions and row views are the dataset's tables, instead of the general
// constructor's copies, inserts and concatenations. Nothing when the step must go through the
// published make_binned_dataset (replaced by a caller, or a parent of another class) or when the
// tables could not be laid out as that constructor lays them out: labels other than unique texts,
// target or protected parts of different or non-numeric dtypes, missing protected values.
std::optional<py::object> derived_binned(py::object parent, const std::vector<py::object> &columns, py::object col,
                                         const size_t rows[3], Construction how) {
    py::object published = sp::import("ruko.pipelines.steps").attr("make_binned_dataset");
    if (!published.is(own_make_binned_dataset()) ||
        !py::type::of(parent).is(sp::cached_attr("ruko.datasets.pandas", "BiasPandasDataset")))
        return std::nullopt;
    auto targets = parts_of(parent, kTargetParts), protected_values = parts_of(parent, kProtectedParts);
    for (int s = 0; s < 3; ++s)
        if (py::len(protected_values[s]) != rows[s]) return std::nullopt;
    // The target's label is its parts' name; the protected values go under the default name.
    py::object target_label = targets[0].attr("name");
    py::str protected_label(datasets::pandas::bias_pandas_dataset::kDefaultProtectedName);
    py::list labels(col["features_col"]);
    labels.append(target_label);
    labels.append(protected_label);
    for (py::handle label : labels)
        if (!sp::is_exact_str(label)) return std::nullopt;
    if (py::len(py::set(labels)) != py::len(labels)) return std::nullopt;
    for (const auto &target : targets)
        if (!py::object(target.attr("name")).equal(target_label)) return std::nullopt;
    auto target = joined_numeric(targets), protected_all = joined_numeric(protected_values);
    if (!target || !protected_all) return std::nullopt;
    std::vector<py::object> wide(columns);
    wide.push_back(*target);
    wide.push_back(*protected_all);
    py::object table = sp::frame_of(wide, labels, rows[0] + rows[1] + rows[2]);
    // Labels kept as Python texts, as the constructor's own inserts keep them.
    if (!py::object(table.attr("columns").attr("dtype")).equal(sp::np("dtype")("O"))) return std::nullopt;
    base_pandas_dataset::Layout layout;
    layout.all_data = sp::without_column(table, protected_label);
    layout.all_features = sp::without_column(layout.all_data, target_label);
    for (size_t s = 0, at = 0; s < 3; at += rows[s], ++s) {
        layout.x[s] = sp::row_view(layout.all_features, at, rows[s]);
        layout.joined[s] = sp::row_view(table, at, rows[s]);
    }
    how.layout = &layout;
    return bias_pandas_dataset::construct(binned_arguments(parent, layout.x, targets, protected_values, col, py::none()), how);
}

py::dict binned_col(py::object dataset, py::object continuous) {
    py::dict col;
    col["features_col"] = dataset.attr("feature_names");
    col["cat_col"] = dataset.attr("categorical_features");
    col["cont_col"] = continuous;
    return col;
}

// The binned dataset made by the published make_binned_dataset, looked up at each call as a
// module-level function is. `tables` are the three binned tables; when make_binned_dataset is
// ours, the dataset is constructed as it constructs it, holding its tables as `how` allows.
py::object published_binned(py::object dataset, const std::vector<py::object> &tables, py::object col, const Construction &how) {
    py::object published = sp::import("ruko.pipelines.steps").attr("make_binned_dataset");
    std::array<py::object, 3> targets, protected_values;
    for (int s = 0; s < 3; ++s) {
        targets[s] = dataset.attr(kTargetParts[s]);
        protected_values[s] = dataset.attr(kProtectedParts[s]);
    }
    if (!published.is(own_make_binned_dataset()))
        return published(dataset, tables[0], targets[0], protected_values[0], tables[1], targets[1], protected_values[1],
                         tables[2], targets[2], protected_values[2], col, py::none());
    return bias_pandas_dataset::construct(
        binned_arguments(dataset, {tables[0], tables[1], tables[2]}, targets, protected_values, col, py::none()), how);
}

void store_binned(py::object store, py::object binned, py::dict thresholds) {
    store.attr("binned_dataset") = binned;
    store.attr("feature_thresholds") = thresholds;
}

// The dataset members the stacked path reads through its stored table instead.
bool reads_stacked(py::handle dataset) {
    return base_pandas_dataset::reads_natively(
        dataset, {"feature_names", "continuous_features", "categorical_features", "features_training", "features_validation",
                  "features_testing", "number_of_training_samples", "number_of_validation_samples",
                  "number_of_testing_samples"});
}

// The step over a pandas dataset's stored table of all rows: one native pass bins every
// continuous column over all rows; the categorical columns are the parent's own (unchanged, so
// not copied); the three binned tables are row views of one new table. False, having written
// nothing, when a column needs numpy's path.
bool bin_stacked(py::object store, py::object dataset, py::object continuous, const std::vector<double> &levels) {
    py::object feature_names = dataset.attr("feature_names");
    py::object all = dataset.attr("_all_features");
    py::list positions = dataset.attr("_non_date_id_indices");
    size_t rows[3];
    for (int s = 0; s < 3; ++s) rows[s] = dataset.attr(kPartSizes[s]).cast<size_t>();
    const size_t total = rows[0] + rows[1] + rows[2];
    if (py::len(positions) != py::len(feature_names) || py::len(all) != total) return false;
    // The stored columns by position (items() is pandas' cheapest way to every column).
    std::vector<py::object> stored;
    for (py::handle item : all.attr("items")()) stored.push_back(py::reinterpret_borrow<py::tuple>(item)[1]);
    std::vector<py::object> columns;
    std::vector<size_t> binned_at;
    NativeBins bins;
    // A large table keeps its columns uncopied: the parent's are copied here, or a later edit of
    // the parent's table would reach the binned dataset (and its checksums, computed on first read).
    const bool copy_kept = sp::frame_of_shares(total);
    size_t i = 0;
    for (py::handle name : feature_names) {
        const auto at = positions[i++].cast<size_t>();
        if (at >= stored.size()) return false;
        py::object column = stored[at];
        if (!py::bool_(continuous.attr("__contains__")(name))) {
            // A plain numeric column goes in as its array, which pandas takes as it is; others
            // (text, extension types) as the series, so that nothing is inferred anew.
            py::object dtype = column.attr("dtype");
            bool plain = py::isinstance(dtype, sp::cached_attr("numpy", "dtype")) && sp::dtype_kind(sp::as_array(column)) != 'O';
            py::object kept = plain ? py::object(sp::as_array(column)) : column;
            columns.push_back(copy_kept ? kept.attr("copy")() : kept);
            continue;
        }
        py::array values = sp::as_array(column);
        if (!sp::is_real_vector(values)) return false;
        bins.add(sp::as_doubles(values), rows);
        binned_at.push_back(columns.size());
        columns.push_back(py::none());
    }
    if (!bins.run(levels)) return false;
    py::dict thresholds;
    for (size_t j = 0; j < binned_at.size(); ++j) {
        columns[binned_at[j]] = bins.outputs[j];
        thresholds[py::reinterpret_borrow<py::object>(feature_names[py::int_(binned_at[j])])] = sp::to_array(bins.jobs[j].thresholds);
    }
    py::dict col = binned_col(dataset, continuous);
    // The tables are rows of one new table of columns made or copied here: the dataset may keep
    // them without a copy, and computes its checksums when they are first read.
    Construction how;
    how.shares_rows = true;
    how.defers_checksums = true;
    std::optional<py::object> made = derived_binned(dataset, columns, col, rows, how);
    if (!made) {
        py::object binned = sp::frame_of(columns, feature_names, total);
        std::vector<py::object> tables;
        for (size_t s = 0, at = 0; s < 3; at += rows[s], ++s) tables.push_back(sp::row_view(binned, at, rows[s]));
        made = published_binned(dataset, tables, col, how);
    }
    store_binned(store, *made, thresholds);
    return true;
}

// One continuous column of the three splits and the values its thresholds come from.
struct ContinuousColumn {
    py::object name;
    std::vector<py::array> parts;  // training, validation, testing
    py::array source;
};

// Column `position` of a feature table: by its label when that label is unique (pandas' cheap
// column lookup), else by position.
py::object column_at(py::object frame, py::object labels, size_t position) {
    py::object label = labels[py::int_(position)];
    if (sp::cast<long long>(labels.attr("count")(label)) == 1) return frame[label];
    py::slice all_rows{py::none(), py::none(), py::none()};
    return frame.attr("iloc")[py::make_tuple(all_rows, position)];
}

// The step through the dataset's feature tables, for any dataset: natively where the columns
// and levels allow, else numpy's quantile and digitize.
void bin_tables(py::object step, py::object store, py::object dataset, py::object continuous) {
    py::object feature_names = dataset.attr("feature_names");
    std::vector<py::object> frames;
    size_t rows[3];
    for (int s = 0; s < 3; ++s) {
        frames.push_back(dataset.attr(kPartTables[s]));
        rows[s] = dataset.attr(kPartSizes[s]).cast<size_t>();
    }
    py::object levels = step.attr("binning_quantiles");
    // Per split, the binned columns by position: categorical columns are kept as they are (text
    // categories cannot become floats), continuous ones receive float64 bin numbers.
    std::vector<std::vector<py::object>> columns(3);
    std::vector<ContinuousColumn> to_bin;
    std::vector<size_t> positions;
    size_t position = 0;
    std::vector<py::object> frame_columns;
    for (int s = 0; s < 3; ++s) frame_columns.push_back(py::list(frames[s].attr("columns")));
    for (py::handle name : feature_names) {
        std::vector<py::object> parts;
        for (int s = 0; s < 3; ++s) parts.push_back(column_at(frames[s], frame_columns[s], position));
        if (py::bool_(continuous.attr("__contains__")(name))) {
            ContinuousColumn col{py::reinterpret_borrow<py::object>(name), {}, {}};
            for (auto &p : parts) col.parts.push_back(sp::number_values(p));
            col.source = rows[0] > 0 ? col.parts[0] : col.parts[1];
            to_bin.push_back(col);
            positions.push_back(position);
            for (int s = 0; s < 3; ++s) columns[s].push_back(py::none());
        } else {
            // A copy numbered from 0: the binned tables share no memory with the parent.
            for (int s = 0; s < 3; ++s) {
                py::object copy = parts[s].attr("copy")(py::arg("deep") = true);
                copy.attr("index") = sp::cached_attr("pandas", "RangeIndex")(rows[s]);
                columns[s].push_back(copy);
            }
        }
        ++position;
    }
    // Native path: every column whose values are real numbers, with levels it can take; the
    // three parts of a column are joined so that one job bins them.
    std::vector<py::object> thresholds(to_bin.size(), py::none());
    std::optional<std::vector<double>> native = native_levels(levels);
    NativeBins bins;
    std::vector<size_t> job_column;
    if (native) {
        for (size_t c = 0; c < to_bin.size(); ++c) {
            bool real = true;
            for (auto &p : to_bin[c].parts) real = real && sp::is_real_vector(p);
            if (!real) continue;
            py::list parts;
            size_t sizes[3];
            for (int s = 0; s < 3; ++s) {
                parts.append(sp::as_doubles(to_bin[c].parts[s]));
                sizes[s] = static_cast<size_t>(to_bin[c].parts[s].size());
            }
            bins.add(sp::as_doubles(sp::numpy().attr("concatenate")(parts)), sizes);
            job_column.push_back(c);
        }
        bins.run(*native);
        for (size_t j = 0; j < bins.jobs.size(); ++j) {
            if (!bins.jobs[j].binned) continue;
            size_t c = job_column[j];
            thresholds[c] = sp::to_array(bins.jobs[j].thresholds);
            for (size_t s = 0, at = 0; s < 3; ++s) {
                const size_t n = static_cast<size_t>(to_bin[c].parts[s].size());
                columns[s][positions[c]] = bins.outputs[j][py::slice(static_cast<py::ssize_t>(at), static_cast<py::ssize_t>(at + n), 1)];
                at += n;
            }
        }
    }
    // numpy's path for the rest, in feature order.
    py::object quantile = sp::cached_attr("numpy", "quantile"), digitize = sp::cached_attr("numpy", "digitize");
    for (size_t c = 0; c < to_bin.size(); ++c) {
        if (!thresholds[c].is_none()) continue;
        thresholds[c] = quantile(to_bin[c].source, levels);
        for (int s = 0; s < 3; ++s)
            columns[s][positions[c]] = digitize(to_bin[c].parts[s], thresholds[c], py::arg("right") = true).attr("astype")("float64");
    }
    py::dict feature_thresholds;
    for (size_t c = 0; c < to_bin.size(); ++c) feature_thresholds[to_bin[c].name] = thresholds[c];
    std::vector<py::object> binned;
    // Every column is a new array already: no copy, and no consolidation into 2-D blocks.
    for (int s = 0; s < 3; ++s) binned.push_back(sp::frame_of(columns[s], feature_names, rows[s]));
    // Every table is new: the dataset may keep rows of one without copying them.
    Construction how;
    how.shares_rows = true;
    store_binned(store, published_binned(dataset, binned, binned_col(dataset, continuous), how), feature_thresholds);
}

void bin_dataset(py::object step, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    dataset.attr("feature_names");  // read first, as every execution does
    py::object continuous = dataset.attr("continuous_features");
    if (continuous.is_none()) {
        log.attr("info")("Nothing to bin, all columns have categorical data");
        return;
    }
    std::optional<std::vector<double>> native = native_levels(step.attr("binning_quantiles"));
    if (native && reads_stacked(dataset) && bin_stacked(store, dataset, continuous, *native)) return;
    bin_tables(step, store, dataset, continuous);
}

py::object make_binned_dataset(const sp::Args &a) {
    py::dict kw = binned_arguments(a["parent_dataset"], {a["x_train_b"], a["x_valid_b"], a["x_test_b"]},
                                   {a["y_train_b"], a["y_valid_b"], a["y_test_b"]},
                                   {a["protected_train_b"], a["protected_valid_b"], a["protected_test_b"]}, a["col"], a["name"]);
    return sp::cached_attr("ruko.datasets.pandas", "BiasPandasDataset")(**kw);
}

}  // namespace

void publish(py::module_ m) {
    py::object list_type = sp::typing("List");
    make_step(m, {.name = "FitModelStep",
                  .doc = "Step for training the model",
                  .params = {{"x"}, {"y"}, {"refit", py::bool_(true)}},
                  .execute_kwargs = true,
                  .execute = fit_model});
    py::list default_metrics;
    default_metrics.append(ruko::metrics::metric("true_pos_rate"));
    make_step(m, {.name = "CalculateMetricsStep",
                  .params = {{"x", py::none()},
                             {"pred", py::none()},
                             {"label", py::none()},
                             {"protected", py::none()},
                             {"bias_params", py::none()},
                             {"metrics", default_metrics, {}, {}, list_type}},
                  .execute_kwargs = true,
                  .execute = calculate_metrics});
    make_step(m, {.name = "BinningStep",
                  .doc = " Bin the dataset\n    :param binning_quantiles: a parameter to specify how to bin the features\n"
                         "    :type binning_quantiles: float, default set\n    :default binning_quantiles: 10 ",
                  .params = {{"binning_quantiles", py::none(), {}, [] { return py::object(default_levels()); }}},
                  .execute = bin_dataset});
    std::vector<sp::Param> binned_params;
    for (const char *p : {"parent_dataset", "x_train_b", "y_train_b", "protected_train_b", "x_valid_b", "y_valid_b",
                          "protected_valid_b", "x_test_b", "y_test_b", "protected_test_b", "col", "name"})
        binned_params.push_back({p});
    py::object published = sp::def(m, {"make_binned_dataset", "", "", " create a binned dataset", sp::signature(binned_params)},
                                   make_binned_dataset);
    own_make_binned_dataset() = published;
    make_step(m, {.name = "DataPipelineKPIsStep",
                  .params = {},
                  .execute = data_pipeline_kpis,
                  .finish_init = [](py::object step, const sp::Args &) { step.attr("type") = "data pipeline"; }});
}

}  // namespace ruko::pipelines::steps::data
