#include "ruko/datasets/pandas/detail/scan_values.h"

#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/support/arrays.h"
#include "ruko/support/values.h"

#include <string>

namespace ruko::datasets::pandas::scan_values {

namespace sp = ruko::support;

namespace {

// The tables a dataset holds: its instance attributes that are data frames.
std::vector<std::pair<py::object, py::object>> tables_of(py::handle dataset) {
    std::vector<std::pair<py::object, py::object>> out;
    py::object frame = sp::pandas().attr("DataFrame");
    for (auto item : sp::instance_dict(dataset))
        if (py::isinstance(item.second, frame))
            out.emplace_back(py::reinterpret_borrow<py::object>(item.first), py::reinterpret_borrow<py::object>(item.second));
    return out;
}

// The nullable number features of a table-backed dataset, each with whether a value is missing.
py::dict nullable_features(py::handle dataset) {
    py::dict found;
    py::object names = sp::instance_dict(dataset)["_feature_names"];
    for (auto &[field, table] : tables_of(dataset)) {
        py::object columns = table.attr("columns");
        for (py::handle name : names) {
            if (!py::bool_(columns.attr("__contains__")(name))) continue;
            py::object column = table[name];
            if (py::isinstance(column, sp::pandas().attr("DataFrame"))) continue;  // a duplicate label
            if (!sp::nullable_number_dtype(column.attr("dtype"))) continue;
            bool missing = py::bool_(column.attr("hasnans"));
            found[name] = py::bool_(missing || (found.contains(name) && sp::truthy(found[name])));
        }
    }
    return found;
}

bool table_backed(py::handle dataset) {
    return !dataset.is_none() && py::isinstance(dataset, base_pandas_dataset::mixin_class());
}

}  // namespace

std::vector<py::object> scan_views(const std::vector<py::object> &datasets) {
    std::vector<py::object> out(datasets);
    // Which features read as float64: those missing a value in any of the datasets, so that the
    // datasets of one scan agree on a feature's dtype.
    std::vector<py::dict> found(datasets.size());
    py::set missing;
    bool any = false;
    for (size_t i = 0; i < datasets.size(); ++i) {
        if (!table_backed(datasets[i])) continue;
        found[i] = nullable_features(datasets[i]);
        for (auto item : found[i]) {
            any = true;
            if (sp::truthy(item.second)) missing.add(item.first);
        }
    }
    if (!any) return out;
    py::object copy = sp::cached_attr("copy", "copy");
    for (size_t i = 0; i < datasets.size(); ++i) {
        if (py::len(found[i]) == 0) continue;
        py::object dataset = datasets[i];
        // The copy keeps the dataset's checksums: computed from its own columns, before the copy.
        base_pandas_dataset::filled_checksum_field(dataset, "_checksum");
        py::object view = copy(dataset);
        for (auto &[field, table] : tables_of(dataset)) {
            py::dict dtypes;
            py::object columns = table.attr("columns");
            for (auto item : found[i]) {
                if (!py::bool_(columns.attr("__contains__")(item.first))) continue;
                py::object column = table[item.first];
                if (py::isinstance(column, sp::pandas().attr("DataFrame")) || !sp::nullable_number_dtype(column.attr("dtype"))) continue;
                dtypes[item.first] = missing.contains(item.first) ? py::object(py::str("float64"))
                                                                   : py::object(column.attr("dtype").attr("numpy_dtype"));
            }
            if (py::len(dtypes) > 0) sp::set_instance_attr(view, field, table.attr("astype")(dtypes));
        }
        // Masks, evaluators and memos of the view are its own: made from its tables.
        base_pandas_dataset::store_empty_caches(view);
        py::dict own = sp::instance_dict(view);
        if (own.contains("_protected_memo")) own["_protected_memo"] = sp::ordered_dict();
        if (own.contains("_prediction_cache")) own["_prediction_cache"] = py::none();
        out[i] = view;
    }
    return out;
}

}  // namespace ruko::datasets::pandas::scan_values
