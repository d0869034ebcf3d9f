#include "ruko/datasets/pandas/detail/scan_values.h"

#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/support/arrays.h"
#include "ruko/support/values.h"

#include <string>

namespace ruko::datasets::pandas::scan_values {

namespace sp = ruko::support;

namespace {

// A table of a dataset and the positions of its nullable number columns (features or the
// target); `positions` is empty for a target series, which is replaced as a whole.
struct NullableTable {
    py::object field, table;
    std::vector<py::ssize_t> positions;
    bool series = false;
};

bool has_missing(py::handle column) { return sp::truthy(column.attr("hasnans")); }

// The tables of a table-backed dataset (its instance attributes that are data frames, and the
// series of its target) that hold a nullable number feature or target; `missing` gains the
// columns that miss a value there.
std::vector<NullableTable> nullable_tables(py::handle dataset, py::handle only, py::set &missing) {
    std::vector<NullableTable> out;
    py::object frame = sp::pandas().attr("DataFrame"), series = sp::pandas().attr("Series");
    py::dict own = sp::instance_dict(dataset);
    py::set columns(only.is_none() ? py::object(own["_feature_names"]) : py::reinterpret_borrow<py::object>(only));
    // Every scan reads the target, also one that reads only some features.
    py::object target = own["_target_name"];
    columns.add(target);
    py::slice every{py::none(), py::none(), py::none()};
    for (auto item : own) {
        NullableTable t{py::reinterpret_borrow<py::object>(item.first), py::reinterpret_borrow<py::object>(item.second), {}};
        if (py::isinstance(item.second, series)) {
            if (!sp::nullable_number_dtype(t.table.attr("dtype")) || !sp::same_or_equal(t.table.attr("name"), target)) continue;
            t.series = true;
            if (!missing.contains(target) && has_missing(t.table)) missing.add(target);
            out.push_back(std::move(t));
            continue;
        }
        if (!py::isinstance(item.second, frame)) continue;
        py::list labels = sp::builtin("list")(t.table.attr("columns"));
        py::list dtypes = sp::builtin("list")(t.table.attr("dtypes"));
        for (size_t i = 0; i < labels.size(); ++i) {
            if (!sp::nullable_number_dtype(dtypes[i]) || !columns.contains(labels[i])) continue;
            auto position = static_cast<py::ssize_t>(i);
            t.positions.push_back(position);
            if (!missing.contains(labels[i]) && has_missing(t.table.attr("iloc")[py::make_tuple(every, position)]))
                missing.add(labels[i]);
        }
        if (!t.positions.empty()) out.push_back(std::move(t));
    }
    return out;
}

// Nullable columns as numpy values, each into its slot (a dict and a key): float64 with NaN for
// pd.NA when read as float, else their own numpy dtype. The float64 ones read from the arrays'
// own values and masks where pandas stores them so, all of them side by side once every slot is
// known (convert); read() tells those, which are fresh arrays of the caller's own.
class NumpyColumns {
  public:
    bool read(py::handle column, bool as_float, py::dict slots, py::object key) {
        if (!as_float) {
            slots[key] = column.attr("to_numpy")(py::arg("dtype") = column.attr("dtype").attr("numpy_dtype"));
            return false;
        }
        if (std::optional<sp::MaskedValues> masked = sp::masked_values(column.attr("array"))) {
            masked_.push_back(*masked);
            slots_.emplace_back(std::move(slots), std::move(key));
            return true;
        }
        slots[key] = column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = sp::kNaN);
        return false;
    }
    void convert() {
        std::vector<sp::Doubles> values = sp::masked_as_float64(masked_);
        for (size_t i = 0; i < values.size(); ++i) slots_[i].first[slots_[i].second] = values[i];
    }

  private:
    std::vector<sp::MaskedValues> masked_;
    std::vector<std::pair<py::dict, py::object>> slots_;
};

// Where a view names its features read as float 0/1 that hold booleans.
const char *const kBooleanFeatures = "_boolean_features";

bool table_backed(py::handle dataset) {
    return !dataset.is_none() && py::isinstance(dataset, base_pandas_dataset::mixin_class());
}

}  // namespace

std::vector<py::object> scan_views(const std::vector<py::object> &datasets, py::object only, py::object tables_read) {
    std::vector<py::object> out(datasets);
    // A feature that misses a value in any of the datasets reads as float64 in all of them, so
    // that the datasets of one scan agree on its dtype.
    std::vector<std::vector<NullableTable>> tables(datasets.size());
    py::set missing;
    for (size_t i = 0; i < datasets.size(); ++i)
        if (table_backed(datasets[i])) tables[i] = nullable_tables(datasets[i], only, missing);
    py::slice every{py::none(), py::none(), py::none()};
    py::set booleans;
    // Each view's new tables: their new columns by position (a series' values under "values").
    struct NewTable {
        py::object view;
        const NullableTable *from;
        py::dict columns;
        std::vector<bool> fresh = {};  // per position of `from`: a column converted here
    };
    std::vector<NewTable> new_tables;
    NumpyColumns numpy_columns;
    const py::str series_values("values");
    for (size_t i = 0; i < datasets.size(); ++i) {
        if (tables[i].empty()) continue;
        py::object dataset = datasets[i];
        py::object view = sp::cached_attr("copy", "copy")(dataset);
        // The view knows its dataset: checksums the dataset defers are filled from its own columns
        // when the view is asked, and rows taken by position are taken from the dataset's own tables.
        sp::set_instance_attr(view, py::str(base_pandas_dataset::kScanSource), dataset);
        for (const NullableTable &t : tables[i]) {
            if (!tables_read.is_none() && !sp::contains(tables_read, t.field)) continue;
            NewTable &made = new_tables.emplace_back(NewTable{view, &t, py::dict()});
            if (t.series) {
                numpy_columns.read(t.table, missing.contains(t.table.attr("name")), made.columns, series_values);
                continue;
            }
            py::list labels = sp::builtin("list")(t.table.attr("columns"));
            for (py::ssize_t position : t.positions) {
                py::int_ at(position);
                py::object column = t.table.attr("iloc")[py::make_tuple(every, position)];
                py::object label = labels[static_cast<size_t>(position)];
                bool as_float = missing.contains(label);
                // A threshold on a continuous one stays a number; only category values are booleans.
                if (as_float && py::reinterpret_borrow<py::dtype>(column.attr("dtype").attr("numpy_dtype")).kind() == 'b' &&
                    dataset.attr("categorical_features").contains(label))
                    booleans.add(label);
                made.fresh.push_back(numpy_columns.read(column, as_float, made.columns, at));
            }
        }
        // The texts of the view are the dataset's own: their codes, kept for the next scan, are
        // shared with the dataset (each kept code is checked against the column's rows before use).
        py::dict dataset_own = sp::instance_dict(dataset);
        if (!dataset_own.contains("_text_codes")) dataset_own["_text_codes"] = py::dict();
        sp::set_instance_attr(view, py::str("_text_codes"), dataset_own["_text_codes"]);
        // Masks, evaluators and memos of the view are its own: made from its tables.
        base_pandas_dataset::store_empty_caches(view);
        py::dict own = sp::instance_dict(view);
        if (own.contains("_protected_memo")) own["_protected_memo"] = sp::ordered_dict();
        if (own.contains("_prediction_cache")) own["_prediction_cache"] = py::none();
        out[i] = view;
    }
    numpy_columns.convert();
    for (const NewTable &made : new_tables) {
        const NullableTable &t = *made.from;
        if (t.series) {
            sp::set_instance_attr(made.view, t.field,
                                  sp::pandas().attr("Series")(made.columns[series_values], py::arg("index") = t.table.attr("index"),
                                                              py::arg("name") = t.table.attr("name"),
                                                              // The float64 values are a fresh array of the view's own.
                                                              py::arg("copy") = !missing.contains(t.table.attr("name"))));
            continue;
        }
        // A shallow copy with the new columns at their positions: the dataset's table stays as it is.
        py::object table = t.table.attr("copy")(py::arg("deep") = false);
        // pandas' own setter copies every column it is given again; the float64 columns are fresh
        // arrays of the view's own, which go in as they are where pandas has the setter under it.
        py::object set_own = sp::attr_or_null(table, py::str("_iset_item_mgr"));
        for (size_t p = 0; p < t.positions.size(); ++p) {
            py::int_ at(t.positions[p]);
            (made.fresh[p] && set_own ? set_own : table.attr("isetitem"))(at, made.columns[at]);
        }
        sp::set_instance_attr(made.view, t.field, table);
    }
    if (py::len(booleans) > 0)
        for (size_t i = 0; i < datasets.size(); ++i)
            if (!tables[i].empty()) sp::set_instance_attr(out[i], py::str(kBooleanFeatures), booleans);
    return out;
}

py::object source_dataset(py::object dataset) {
    if (!table_backed(dataset)) return dataset;
    py::dict own = sp::instance_dict(dataset);
    return own.contains(base_pandas_dataset::kScanSource) ? py::object(own[base_pandas_dataset::kScanSource]) : dataset;
}

py::object boolean_features(py::handle dataset) {
    if (dataset.is_none() || !py::hasattr(dataset, "__dict__")) return py::none();
    py::dict own = sp::instance_dict(dataset);
    return own.contains(kBooleanFeatures) ? py::object(own[kBooleanFeatures]) : py::object(py::none());
}

}  // namespace ruko::datasets::pandas::scan_values
