#include "ruko/charting.h"

#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/datasets/pandas/bias_pandas_dataset.h"
#include "ruko/datasets/pandas/detail/histograms.h"
#include "ruko/db/handlers.h"
#include "ruko/db/models.h"
#include "ruko/db/models/base.h"
#include "ruko/support/arrays.h"

namespace ruko::charting {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.charting";

using db::models::record;
py::object log() { return sp::logger(kModule); }
void fire(const char *event, py::object row) {
    sp::cached_attr("ruko.db.events", "handle_event")(sp::cached_attr("ruko.db.events", "Events").attr(event), row);
}
py::object rows_with_hash(py::object s, const char *record_name, py::object hash) {
    return s.attr("query")(record(record_name)).attr("filter_by")(py::arg("hash") = hash);
}

// A continuous column's extremes are values of the data, which may be date-times or durations:
// stored in the Float columns as the finding rows store them.
py::object create_data_profile_records(py::object profile) {
    py::list rows;
    py::object hash = profile.attr("hash");
    for (py::handle f : profile.attr("feature_profiles"))
        rows.append(record("DataFeatureProfile")(
            py::arg("hash") = hash, py::arg("feature") = py::str(f.attr("feature")), py::arg("condition") = f.attr("condition"),
            py::arg("type") = f.attr("type").attr("value"), py::arg("distinct_values") = f.attr("distinct_values"),
            py::arg("maximum_value") = db::handlers::float_cell(f.attr("maximum")),
            py::arg("minimum_value") = db::handlers::float_cell(f.attr("minimum")),
            py::arg("num_missing_values") = f.attr("missing_values"),
            py::arg("percentage_missing_values") = f.attr("missing_values_percentage")));
    return rows;
}

py::object generate_data_profile(py::object dataset, py::object group_by) {
    return db::handlers::storing("data profile", [&](py::object s) {
        py::object hash = dataset.attr("overall_checksum");
        if (!rows_with_hash(s, "DataFeatureProfile", hash).attr("first")().is_none()) {
            log().attr("info")("Data Profile already created for dataset");
            return;
        }
        py::object profile = dataset.attr("generate_data_profile")(py::arg("group_by") = group_by);
        log().attr("info")(py::str("Generated data profile for dataset with hash ") + py::str(hash));
        // Profiled outside the insert lock (it can take a while); a profile that another thread or
        // process stored meanwhile is kept instead of a second set of rows.
        db::models::base::lock_for_insert(s, record("DataFeatureProfile"));
        if (!rows_with_hash(s, "DataFeatureProfile", hash).attr("first")().is_none()) {
            s.attr("commit")();  // ends the transaction that holds the insert lock
            log().attr("info")("Data Profile already created for dataset");
            return;
        }
        py::object rows = create_data_profile_records(profile);
        s.attr("add_all")(rows);
        s.attr("commit")();
        for (py::handle row : rows) fire("DATA_PROFILE_CREATED", py::reinterpret_borrow<py::object>(row));
    });
}

bool listed(py::object names, py::handle name) { return names.attr("__contains__")(name).cast<bool>(); }

namespace pandas_datasets = ruko::datasets::pandas;

// The dataset's table before conversion when its to_dataframe is the library's own, else None.
py::object stored_table(py::object dataset) {
    py::object own = py::type::of(dataset).attr("to_dataframe");
    if (own.is(pandas_datasets::base_pandas_dataset::mixin_class().attr("to_dataframe"))) return dataset.attr("_all_data");
    py::object bias = sp::cached_attr("ruko.datasets.pandas.bias_pandas_dataset", "BiasPandasDataset");
    if (own.is(bias.attr("to_dataframe"))) return pandas_datasets::bias_pandas_dataset::stored_table(dataset);
    return py::none();
}

// A stored column as the converted table holds it. Conversion changes the dtype of numpy
// numbers and booleans but none of their values, which is all their histogram reads; other
// columns are converted, column by column as convert_dtypes works on a table.
py::object converted_column(py::object column) {
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, sp::cached_attr("numpy", "dtype"))) {
        std::string kind = py::str(dtype.attr("kind"));
        if (kind == "i" || kind == "u" || kind == "f" || kind == "b") return column;
    }
    return column.attr("convert_dtypes")();
}

// Columns read together as one block of doubles, so a wide table costs a few conversions rather
// than one per column; a block holds about this many cells.
const py::ssize_t kBlockCells = 1 << 22;

// The histogram of each column at `positions` of `table`, read as doubles in blocks.
void numeric_histograms(py::object table, const std::vector<py::ssize_t> &positions, const std::vector<py::object> &names,
                        py::dict summary) {
    auto rows = static_cast<py::ssize_t>(py::len(table));
    py::ssize_t width = std::max<py::ssize_t>(1, kBlockCells / std::max<py::ssize_t>(rows, 1));
    py::int_ bins(15);
    py::object nan = sp::cached_attr("numpy", "nan");
    for (size_t first = 0; first < positions.size(); first += static_cast<size_t>(width)) {
        size_t last = std::min(positions.size(), first + static_cast<size_t>(width));
        py::list at;
        for (size_t k = first; k < last; ++k) at.append(positions[k]);
        py::object block = table.attr("iloc")[py::make_tuple(py::slice(0, rows, 1), at)]
                               .attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = nan);
        // Column by column in memory: the transpose of the (rows x columns) block.
        sp::Doubles columns = sp::as_contiguous<double>(block.attr("T"));
        for (size_t k = first; k < last; ++k) {
            const double *values = columns.data() + static_cast<py::ssize_t>(k - first) * rows;
            summary[names[k]] = *pandas_datasets::histograms::numeric_histogram(values, static_cast<size_t>(rows), bins);
        }
    }
}

// The histogram of every column in `names`, each table converted once rather than once per
// column. A dataset with a histogram of its own is asked column by column.
py::dict histograms(py::object dataset, py::list names) {
    py::dict summary;
    py::object mixin = pandas_datasets::base_pandas_dataset::mixin_class();
    if (!py::type::of(dataset).attr("histogram").is(mixin.attr("histogram"))) {
        for (py::handle name : names) summary[name] = dataset.attr("histogram")(name);
        return summary;
    }
    py::object stored = stored_table(dataset);
    py::object table = stored.is_none() ? py::object(dataset.attr("to_dataframe")()) : stored;
    py::int_ bins(15);
    // The first position of each column name, found once.
    py::dict first_at;
    py::list columns(table.attr("columns"));
    for (size_t i = 0; i < py::len(columns); ++i)
        if (!first_at.contains(columns[i])) first_at[columns[i]] = py::int_(i);
    py::list dtypes(table.attr("dtypes"));
    py::object numpy_dtype = sp::cached_attr("numpy", "dtype");
    std::vector<py::ssize_t> numeric_at;
    std::vector<py::object> numeric_names;
    for (py::handle name : names) {
        if (!first_at.contains(name)) {
            summary[name] = dataset.attr("histogram")(name);  // raises the dataset's own error
            continue;
        }
        auto at = first_at[name].cast<py::ssize_t>();
        py::object dtype = dtypes[static_cast<size_t>(at)];
        // numpy numbers and booleans: conversion changes none of their values (all a histogram
        // reads), so they are read as doubles together.
        if (py::isinstance(dtype, numpy_dtype)) {
            std::string kind = py::str(dtype.attr("kind"));
            if (kind == "i" || kind == "u" || kind == "f" || kind == "b") {
                summary[name] = py::none();  // keeps the order of `names`
                numeric_at.push_back(at);
                numeric_names.push_back(py::reinterpret_borrow<py::object>(name));
                continue;
            }
        }
        py::object column = table.attr("iloc")[py::make_tuple(py::slice(0, static_cast<py::ssize_t>(py::len(table)), 1), at)];
        if (!stored.is_none()) {
            // Texts are counted as they are stored: converting them to strings changes no count.
            if (py::str(dtype.attr("name")).cast<std::string>() == "object")
                if (auto counted = pandas_datasets::histograms::text_histogram(column)) {
                    summary[name] = *counted;
                    continue;
                }
            column = converted_column(column);
        }
        summary[name] = pandas_datasets::histograms::column_histogram(column, bins);
    }
    numeric_histograms(table, numeric_at, numeric_names, summary);
    return summary;
}

// The stored summary of the dataset's content, else a new one stored now. The summary is
// computed outside the insert lock (it can take a while); a summary that another thread or
// process stored meanwhile is then used instead of a second row.
py::object summarise(py::object s, py::object dataset) {
    py::object hash = dataset.attr("overall_checksum");
    py::object summary_record = record("ChartSubmission");
    py::dict by_hash;
    by_hash["hash"] = hash;
    py::object stored = db::models::base::first_by_key(rows_with_hash(s, "ChartSubmission", hash), summary_record);
    if (stored.is_none()) {
        py::list columns(dataset.attr("all_feature_names"));
        columns.append(dataset.attr("target_name"));
        if (py::bool_(dataset.attr("has_predictions"))) columns.append(dataset.attr("prediction_name"));
        py::object dates = dataset.attr("date_feature_names"), ids = dataset.attr("id_feature_names");
        py::list wanted;
        for (py::handle name : columns)
            if (!listed(dates, name) && !listed(ids, name)) wanted.append(name);
        py::dict summary;
        for (auto [name, histogram] : histograms(dataset, wanted))
            summary[py::str(name)] = histogram;  // keys as text: a column name may be a tuple
        bool made = false;
        stored = db::models::base::find_or_make(s, summary_record, by_hash, [&] {
            made = true;
            return summary_record(py::arg("hash") = hash, py::arg("summary") = summary);
        });
        if (made) {
            s.attr("add")(stored);
            s.attr("commit")();
            log().attr("info")("Created histogram summary of data (" + std::to_string(py::len(summary)) + " fields)");
            fire("SUMMARY_CREATED", stored);
            return summary;
        }
        s.attr("commit")();  // ends the transaction that holds the insert lock
    }
    log().attr("info")("Histogram summary already created for this data.");
    fire("SUMMARY_CREATED", stored);
    return stored.attr("summary");
}

py::object generate_summary_histograms(py::object dataset) {
    py::object summary;
    db::handlers::storing("data summary", [&](py::object s) { summary = summarise(s, dataset); });
    return summary;
}

}  // namespace

void publish(py::module_ m) {
    m.attr("log") = log();
    sp::def(m, {"create_data_profile_records", kModule, "", "", sp::signature({{"adata_profile"}})},
            [](const sp::Args &a) { return create_data_profile_records(a["adata_profile"]); });
    sp::def(m, {"generate_data_profile", kModule, "", "", sp::signature({{"dataset"}, {"group_by", py::none()}})},
            [](const sp::Args &a) { return generate_data_profile(a["dataset"], a["group_by"]); });
    // `bins` is kept for callers; every column uses the dataset histogram's own default.
    sp::def(m, {"generate_summary_histograms", kModule, "", "", sp::signature({{"dataset"}, {"bins", py::int_(15)}})},
            [](const sp::Args &a) { return generate_summary_histograms(a["dataset"]); });
    m.attr("str_index") = sp::cached_attr("ruko.datasets.utils", "str_index");
}

}  // namespace ruko::charting
