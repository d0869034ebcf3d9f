/*
 * Turns tables or arrays into a filled builder and the builder into a dataset. A table factory
 * copies its input, converts the columns, takes out target and prediction, settles the categorical
 * features and feeds the results through chained setters; build then cuts rows by seeded positions
 * or uses stored parts. The state lives in attributes of the Python object, which reset fills.
 * Feature names must be set before the role setters, and id and date names before the categorical
 * ones, because a role setter checks and recomputes lists from what is already there. The bias
 * builder calls the helpers outside the unnamed namespaces too.
 */
#include "ruko/datasets/builders/simple_dataset_builder.h"

#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/datasets/pandas/simple_pandas_dataset.h"

#include "ruko/support/name_lists.h"
#include "ruko/support/ordered.h"
#include "ruko/utils.h"

namespace ruko::datasets::builders::simple_dataset_builder {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.datasets.builders.simple_dataset_builder";

py::object frame_type() { return sp::cached_attr("pandas", "DataFrame"); }
py::object builtin_set(py::handle items) { return sp::builtin("set")(items); }
py::list as_list(py::handle items) { return sp::builtin("list")(items); }

using sp::truthy;
using sp::contains;
py::ssize_t length(py::handle obj) { return py::len(obj); }

// Distinct items of `items`, in order of first occurrence.
py::list distinct(py::handle items) { return as_list(sp::cached_attr("collections", "OrderedDict").attr("fromkeys")(items)); }

// Calls `builder.<name>(args...)` and hands back its result, so a chain continues on what each
// setter returned (a subclass's override included).
template <typename... A> py::object chain(const py::object &builder, const char *name, A &&...args) {
    return builder.attr(name)(std::forward<A>(args)...);
}

// ---------------------------------------------------------------- column conversion

bool is_numeric_dtype(py::handle column) {
    // Booleans count as numeric for pandas, so a bool column is left as it is by the conversion
    // below.
    return truthy(sp::cached_attr("pandas.api.types", "is_numeric_dtype")(column));
}
bool is_datetime(py::handle column) {
    return truthy(sp::cached_attr("pandas.api.types", "is_datetime64_any_dtype")(column));
}

// `convert()`, or `column` unchanged when the conversion fails on a value (the ValueError and
// TypeError of pandas' parsers); the deprecated errors="ignore" is not used.
py::object converted_or_same(const py::object &column, const std::function<py::object()> &convert) {
    try {
        // On failure the column object itself is returned, not a copy, and smart_convert tests
        // identity to see whether anything has to be written back. Other error types go on to the
        // caller.
        return convert();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return column;
        throw;
    }
}

}  // namespace

namespace {

// A duration column of any unit as nanoseconds. pandas' to_numeric keeps the column's unit and
// gives NaT as the smallest int64, which every statistic would then read as a value: the column
// becomes int64 nanoseconds, or float64 nanoseconds with NaN for NaT when it holds one.
// Durations beyond the int64 range of nanoseconds (about 292 years) become float64 nanoseconds.
py::object duration_nanoseconds(const py::object &column) {
    py::object to_numeric = sp::cached_attr("pandas", "to_numeric");
    // The missing mask is taken before the conversion, since a NaT that has become an integer can
    // no longer be told from a value.
    py::object missing = column.attr("isna")();
    py::object nanoseconds;
    try {
        py::str wanted("timedelta64[ns]");
        // Going to nanoseconds first makes units comparable: 2 seconds held as timedelta64[s]
        // becomes 2000000000, not 2.
        nanoseconds = to_numeric(py::str(column.attr("dtype")).equal(wanted) ? column : column.attr("astype")(wanted));
    } catch (py::error_already_set &e) {
        // OutOfBoundsTimedelta is itself a ValueError, so the test names the narrow class and lets
        // other errors pass. A duration of 300 years ends up here and becomes its seconds times
        // 1e9 in float64. total_seconds gives NaN for NaT, so this path needs no mask.
        if (!e.matches(sp::cached_attr("pandas.errors", "OutOfBoundsTimedelta").ptr())) throw;
        return column.attr("dt").attr("total_seconds")() * py::float_(1e9);
    }
    // A column with missing values turns into float64 because int64 cannot hold NaN, and the mask
    // then blanks the positions noted above. Without missing values the exact integers stay.
    if (truthy(missing.attr("any")())) return nanoseconds.attr("astype")("float64").attr("mask")(missing);
    return nanoseconds;
}

}  // namespace

py::object to_numeric_or_same(const py::object &column) {
    // pandas hands numeric columns back as they are.
    if (is_numeric_dtype(column)) return column;
    // This test has to come before the general conversion, which would accept durations and leave
    // them in their own unit. Errors other than the range one are not caught on this path.
    if (truthy(sp::cached_attr("pandas.api.types", "is_timedelta64_dtype")(column))) return duration_nanoseconds(column);
    // A text column of '1' and '2' becomes int64, while one of '1' and 'x' fails and comes back
    // unchanged as a whole.
    return converted_or_same(column, [&] { return sp::cached_attr("pandas", "to_numeric")(column); });
}

namespace {

// Converts the columns of `df` in place: numbers from every column that does not hold datetimes,
// datetimes from the named date columns on request. Columns are addressed by position, so
// repeated labels are each converted as one column.
void smart_convert(py::handle df, py::handle date_features, py::handle convert_date_cols, py::handle datetime_format) {
    py::object columns = df.attr("columns");
    py::object iloc = df.attr("iloc");
    py::object dates = date_features.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(date_features);
    const bool convert_dates = truthy(convert_date_cols);
    // An empty text format means that pandas infers it; any other value is passed on as the
    // format.
    const bool inferred_format = py::str(datetime_format).equal(py::str("")) && py::isinstance<py::str>(datetime_format);
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    const py::ssize_t count = length(columns);
    for (py::ssize_t i = 0; i < count; ++i) {
        // Equal to df.iloc[:, i]; a lookup by label would give a table instead of a column when
        // the label repeats.
        py::object column = iloc[py::make_tuple(all_rows, i)];
        py::object label = columns[py::int_(i)];
        // Datetime columns skip the number step, since to_numeric would turn them into integers.
        if (!is_datetime(column)) {
            py::object numbers = to_numeric_or_same(column);
            // Only a changed column is written back. isetitem replaces the whole column by
            // position, so its type may change; the local column is renewed as well, because the
            // date step below works on the number step's result.
            if (!numbers.is(column)) {
                df.attr("isetitem")(i, numbers);
                column = numbers;
            }
        }
        // Runs only when asked and only for the named labels; values that do not parse leave the
        // column as the number step left it.
        if (convert_dates && contains(dates, label)) {
            py::object when = converted_or_same(column, [&] {
                py::object to_datetime = sp::cached_attr("pandas", "to_datetime");
                // pandas infers the format from the values by itself.
                return inferred_format ? to_datetime(column) : to_datetime(column, py::arg("format") = datetime_format);
            });
            if (!when.is(column)) df.attr("isetitem")(i, when);
        }
    }
}

// ---------------------------------------------------------------- roles

py::object utils_function(const char *name) { return sp::cached_attr("ruko.utils", name); }

// The categorical names that the role guess gives for the columns `labels` of `table`, as a list.
py::list guessed_categorical(const py::object &table, const py::object &labels) {
    py::object guess = utils_function("guess_cont_cat_col")(table, labels);
    return py::list(guess[py::int_(0)].attr("tolist")());
}

// The names of `names` that are not in `excluded`, distinct and sorted.
py::list sorted_without(py::handle names, py::handle excluded) {
    // Going through sets drops duplicates and the given order, and sorting makes the result the
    // same on each run. Names c, a, b, c without b give a, c. Labels that cannot be compared with
    // each other, such as 1 and 'a', raise TypeError in sorted.
    return sp::builtin("sorted")(builtin_set(names).attr("__sub__")(builtin_set(excluded)));
}

// Describes one role list for set_roles by attribute names: own is refilled, others lose the names
// that own took, and complement is recomputed. Only the continuous and categorical lists name a
// complement, and each names the other.
struct RoleSetter {
    const char *own;
    const char *others[3];
    const char *complement;  // nullptr: none recomputed
    bool distinct;           // the own list holds the distinct names
};

// Checks the names against `feature_names`, refills the role's own list in place, takes the
// names out of the other role lists and, for the two that have one, recomputes the complement.
py::object set_roles(const py::object &self, py::handle passed, const RoleSetter &role) {
    py::list names = as_list(passed);  // read before the own list is cleared (it may be that list)
    // Names are checked before anything is changed, so a refused call leaves the lists as they
    // were.
    py::list missing = sp::distinct_in_order(names, builtin_set(self.attr("feature_names")));
    if (!missing.empty()) raise_dataset_error("The features " + sp::shown_as_set(missing) + " are not in the set");
    py::object own = self.attr(role.own);
    // The list is emptied and refilled instead of replaced, so references to it held elsewhere see
    // the new names.
    own.attr("clear")();
    own.attr("extend")(role.distinct ? distinct(names) : names);
    py::list others;
    for (const char *other : role.others) others.append(self.attr(other));
    utils_function("ensure_mutual_exclusion")(own, others);
    if (role.complement) {
        // What is not taken by the own list, the id names or the date names falls to the
        // complement, in feature order. With features a, b, c, d, id a and date b, setting
        // categorical c gives continuous d.
        py::object excluded = builtin_set(own);
        excluded.attr("update")(self.attr("id_features"), self.attr("date_features"));
        py::list rest;
        for (py::handle name : distinct(self.attr("feature_names")))
            if (!contains(excluded, name)) rest.append(name);
        py::object complement = self.attr(role.complement);
        complement.attr("clear")();
        complement.attr("extend")(rest);
    }
    return self;
}

// ---------------------------------------------------------------- factories

// The label of `label`'s column in `columns`, checked; `what` names the table in the message.
void require_column(py::handle columns, py::handle label, const char *kind, const char *where) {
    if (!contains(columns, label))
        raise_dataset_error(std::string(kind) + " feature " + py::str(label).cast<std::string>() + " not present in " + where);
}

// The categorical list and target kind shared by both table factories: the caller's categorical
// names without the target, or a guess / the complement of the continuous names; id and date
// names taken out; every name checked against `known_columns`.
struct Roles {
    py::list categorical;
    bool target_categorical = true;
};
Roles settle_roles(const sp::Args &a, const py::object &target_column, const py::object &target_label,
                   const py::object &feature_data, const py::object &known_columns) {
    Roles roles;
    py::object cat_features = a["cat_features"], cont_features = a["cont_features"];
    roles.categorical = cat_features.is_none() ? py::list() : as_list(cat_features);
    // Naming the target among the categorical features is how a caller declares it categorical,
    // and no guess is made then. It is taken out of the list, since the target is not a feature
    // and would be refused as one later.
    if (contains(roles.categorical, target_label)) {
        roles.categorical.attr("remove")(target_label);
    } else {
        py::object target_table = target_column.attr("to_frame")();
        // The target goes through the same guess as a table of one column; a non-empty result
        // means categorical.
        py::list guess = guessed_categorical(target_table, as_list(target_table.attr("columns")));
        roles.target_categorical = !guess.empty();
    }
    py::list feature_labels = as_list(feature_data.attr("columns"));
    // Three cases: with neither list given the guess decides; with only the continuous list given
    // the rest is categorical; with a categorical list given that list wins and the continuous one
    // is not read. With features a, b, c and continuous a, the second case gives b and c.
    if (cat_features.is_none() && cont_features.is_none()) {
        roles.categorical = guessed_categorical(feature_data, feature_labels);
    } else if (cat_features.is_none()) {
        py::object continuous = builtin_set(cont_features);
        py::list rest;
        for (py::handle label : distinct(feature_labels))
            if (!contains(continuous, label)) rest.append(label);
        roles.categorical = rest;
    }
    // Id and date names are taken out after the cases above, so they also leave a guessed list. A
    // list that passes here comes back sorted and without duplicates.
    if (!a["id_features"].is_none()) roles.categorical = sorted_without(roles.categorical, a["id_features"]);
    if (!a["date_features"].is_none()) roles.categorical = sorted_without(roles.categorical, a["date_features"]);
    // Unknown names are collected first, so the message shows them together. The split factory
    // passes the columns with target and prediction still among them; a prediction name gets past
    // here then and is refused by set_roles, which checks against the feature names.
    py::list unknown;
    for (py::handle name : roles.categorical)
        if (!contains(known_columns, name)) unknown.append(name);
    if (!unknown.empty())
        raise_dataset_error("Categorical features specified that are not present in dataframe. Not among its columns: " +
                            py::repr(unknown).cast<std::string>() + ".");
    return roles;
}

py::object list_or_empty(py::handle value) {
    // The role setters turn their argument into a list, which fails for None.
    return value.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(value);
}

// The converted target and prediction columns of `df` and the feature table left when they are
// taken out. `df` is the factory's own table, so the columns are deleted from it in place
// instead of copying every feature column once more.
// A named prediction column must be present; the feature labels are the others in table order.
struct Columns {
    py::object target, prediction = py::none(), features;
    py::list labels;
};
Columns take_out(const py::object &df, const py::object &target_label, const py::object &prediction_label) {
    Columns c;
    py::object columns = df.attr("columns");
    if (!prediction_label.is_none()) require_column(columns, prediction_label, "Prediction", "dataframe.");
    for (py::handle label : columns)
        if (!label.equal(target_label) && (prediction_label.is_none() || !label.equal(prediction_label)))
            c.labels.append(label);
    // The copies are made first because the next lines delete these columns from the same table.
    c.target = df[target_label].attr("copy")();
    if (!prediction_label.is_none()) c.prediction = df[prediction_label].attr("copy")();
    df.attr("__delitem__")(target_label);
    // When the prediction is the target column itself, it is already gone, and a second deletion
    // would raise KeyError.
    if (!prediction_label.is_none() && !prediction_label.equal(target_label)) df.attr("__delitem__")(prediction_label);
    c.features = df;
    return c;
}

py::object from_dataframe(const sp::Args &a) {
    refuse_texts_as_role_lists(a);
    py::object cls = a["cls"], x = a["x"];
    // Repeated labels are refused before the copy, because df[label] would then give a table where
    // one column is expected.
    py::list labels = as_list(x.attr("columns"));
    if (length(builtin_set(labels)) != length(labels)) raise_dataset_error("Duplicate columns in dataframe.");
    // The role guess divides by the row count: a table without rows is refused before it.
    if (length(x) == 0) raise_dataset_error("No feature data provided.");
    // The deep copy keeps the conversion and the deletions below away from the caller's table.
    py::object df = x.attr("copy")(py::arg("deep") = true);
    // The converter is reached through a fresh builder rather than called directly, so a subclass
    // may override it. It changes df in place, and its return value is not used.
    cls().attr("smart_convert_dataframe")(df, py::arg("date_features") = a["date_features"],
                                          py::arg("convert_date_cols") = a["convert_date_cols"],
                                          py::arg("datetime_format") = a["datetime_format"]);
    py::object columns = df.attr("columns");
    py::object target = a["target_feature"], prediction = a["prediction_feature"];
    // None and empty text both mean that the last column is the target; the split factory below
    // reads only None that way.
    if (!truthy(target)) target = columns[py::int_(length(columns) - 1)];
    else require_column(columns, target, "Target", "dataframe.");
    Columns c = take_out(df, target, prediction);
    py::list feature_labels = c.labels;
    Roles roles = settle_roles(a, c.target, target, c.features, feature_labels);

    py::object builder = cls();
    builder = chain(builder, "add_feature_names", feature_labels);
    builder = chain(builder, "add_target_name", target);
    builder = chain(builder, "add_feature_data", c.features);
    builder = chain(builder, "add_target_data", c.target);
    builder = builder.attr("add_train_test_valid_splits")(a["train_valid_test_splits"], py::arg("random_seed") = a["random_seed"]);
    builder = chain(builder, "add_id_features", list_or_empty(a["id_features"]));
    builder = chain(builder, "add_date_features", list_or_empty(a["date_features"]));
    builder = chain(builder, "add_categorical_features", roles.categorical);
    if (!prediction.is_none()) {
        builder = chain(builder, "add_prediction_name", prediction);
        builder = chain(builder, "add_prediction_data", c.prediction);
    }
    if (!roles.target_categorical) builder = chain(builder, "set_continuous_target");
    if (!a["dataset_name"].is_none()) builder = chain(builder, "add_name", a["dataset_name"]);
    return builder;
}

}  // namespace

void check_array_columns(py::handle x, py::handle names, const std::string &message) {
    // numpy.ndim is asked first, so None or a one-dimensional array is refused here before
    // shape[1] is read.
    py::object ndim = sp::cached_attr("numpy", "ndim")(x);
    if (!ndim.equal(py::int_(2)) || !py::object(x.attr("shape")[py::int_(1)]).equal(py::int_(length(names))))
        raise_dataset_error(message);
}

namespace {

// The names are the same in both array factories and the table factories they call, so one loop
// can copy them. from_nparray adds the proportions and the seed, which the split factory does not
// take.
const char *const kFactoryKeywords[] = {"target_feature", "prediction_feature", "cat_features", "cont_features",
                                        "id_features",    "date_features",      "convert_date_cols", "datetime_format",
                                        "dataset_name"};

py::object from_nparray(const sp::Args &a) {
    sp::refuse_text_as_names(a["feature_names"], "feature_names");
    refuse_texts_as_role_lists(a);
    py::object x = a["x"], names = a["feature_names"];
    check_array_columns(x, names,
                        "The number of feature names does not match the number of columns in the provided array.");
    py::object table = frame_type()(x, py::arg("columns") = names);
    py::dict kwargs;
    kwargs["x"] = table;
    kwargs["train_valid_test_splits"] = a["train_valid_test_splits"];
    for (const char *k : kFactoryKeywords) kwargs[k] = a[k];
    kwargs["random_seed"] = a["random_seed"];
    return a["cls"]().attr("from_dataframe")(**kwargs);
}

const char *const kSplitNames[] = {"training", "validation", "testing"};

py::object from_split_dataframes(const sp::Args &a) {
    py::object cls = a["cls"];
    py::object given[3] = {a["training"], a["validation"], a["testing"]};
    py::object feature_columns = py::none();
    py::object reference = py::none();  // the first table given: the others must have its columns
    const char *reference_name = nullptr;
    for (int i = 0; i < 3; ++i) {
        if (given[i].is_none()) continue;
        py::list labels = as_list(given[i].attr("columns"));
        feature_columns = distinct(labels);
        if (length(feature_columns) != length(labels))
            raise_dataset_error(std::string("Duplicate columns in ") + kSplitNames[i] + " dataframe.");
        // Tables with other columns would be unioned into columns of missing values.
        if (reference.is_none()) {
            // The comparison is by set, so a different column order is accepted, and a missing
            // column is refused just like an extra one.
            reference = builtin_set(labels);
            reference_name = kSplitNames[i];
        } else if (!builtin_set(labels).equal(reference)) {
            std::string table = kSplitNames[i];
            table[0] = static_cast<char>(std::toupper(table[0]));
            raise_dataset_error(table + " dataframe contains columns not in " + reference_name + " dataframe");
        }
    }
    if (feature_columns.is_none()) raise_dataset_error("No feature data provided.");

    py::ssize_t counts[3] = {0, 0, 0};
    py::list stacked;
    py::object convert = cls.attr("smart_convert_dataframe");
    for (int i = 0; i < 3; ++i) {
        if (given[i].is_none()) continue;
        py::object table = given[i].attr("copy")(py::arg("deep") = true);
        convert(table, py::arg("date_features") = a["date_features"], py::arg("convert_date_cols") = a["convert_date_cols"],
                py::arg("datetime_format") = a["datetime_format"]);
        counts[i] = length(table);
        // Tables without rows add nothing (and would only sway the stacked column types).
        if (counts[i] > 0) stacked.append(table);
    }
    if (stacked.empty()) raise_dataset_error("No feature data provided.");
    // A single table is used directly, without the copy that concat makes. concat lines the
    // columns up by label, in the first table's order, and the rows follow in split order, which
    // the offsets below depend on.
    py::object df = stacked.size() == 1 ? py::object(stacked[0]) : sp::cached_attr("pandas", "concat")(stacked);

    py::object columns = df.attr("columns");
    py::object target = a["target_feature"], prediction = a["prediction_feature"];
    py::object target_name;
    if (target.is_none()) {
        // A target picked by position is recorded as text: the integer label 3 gives the name '3',
        // while the column is still fetched by the label itself. A target the caller names keeps
        // its label as given.
        target = columns[py::int_(length(columns) - 1)];
        target_name = py::str(target);
    } else {
        require_column(columns, target, "Target", "dataframes.");
        target_name = target;
    }

    Columns c = take_out(df, target, prediction);
    py::list feature_labels = c.labels;
    // The target's kind is looked up under its text name, as the builder records it.
    Roles roles = settle_roles(a, c.target, target_name, c.features, feature_columns);

    // With 6, 2 and 2 rows the offsets are 0, 6 and 8. Splits without rows are left out of the
    // stack and count 0, so the later offsets still hold, and their own slice is an empty table
    // with the same columns.
    py::ssize_t offsets[3] = {0, counts[0], counts[0] + counts[1]};
    py::object builder = cls();
    builder = chain(builder, "add_feature_names", feature_labels);
    builder = chain(builder, "add_target_name", target_name);
    const char *feature_setters[] = {"add_feature_training_data", "add_feature_validation_data", "add_feature_test_data"};
    const char *target_setters[] = {"add_target_training_data", "add_target_validation_data", "add_target_test_data"};
    // Features and target have the same row order, as take_out keeps it, so equal slices give
    // matching rows.
    for (int i = 0; i < 3; ++i) {
        builder = chain(builder, feature_setters[i], rows(c.features, offsets[i], counts[i]));
        builder = chain(builder, target_setters[i], rows(c.target, offsets[i], counts[i]));
    }
    builder = chain(builder, "add_id_features", list_or_empty(a["id_features"]));
    builder = chain(builder, "add_date_features", list_or_empty(a["date_features"]));
    builder = chain(builder, "add_categorical_features", roles.categorical);
    if (!prediction.is_none()) {
        builder = chain(builder, "add_prediction_name", prediction);
        const char *prediction_setters[] = {"add_prediction_training_data", "add_prediction_validation_data",
                                            "add_prediction_test_data"};
        for (int i = 0; i < 3; ++i) builder = chain(builder, prediction_setters[i], rows(c.prediction, offsets[i], counts[i]));
    }
    if (!roles.target_categorical) builder = chain(builder, "set_continuous_target");
    if (!a["dataset_name"].is_none()) builder = chain(builder, "add_name", a["dataset_name"]);
    // Must stay behind the setters that fill the parts: one called afterwards would replace an
    // object noted here and make holds_own_parts false.
    record_own_parts(builder);
    return builder;
}

py::object from_split_nparrays(const sp::Args &a) {
    py::object names = a["feature_names"];
    // None fails the check because it has no dimensions, so the three arrays are all needed.
    for (const char *split : kSplitNames)
        check_array_columns(a[split], names,
                            std::string("The number of feature names does not match the number of columns in the ") +
                                split + " array.");
    py::dict kwargs;
    for (const char *split : kSplitNames) kwargs[split] = frame_type()(a[split], py::arg("columns") = names);
    for (const char *k : kFactoryKeywords) kwargs[k] = a[k];
    return a["cls"].attr("from_split_dataframes")(**kwargs);
}

// ---------------------------------------------------------------- build

py::object build(const sp::Args &a) {
    py::object self = a["self"];
    // Raises DatasetError if there is nothing to build from, and prefers whole-table data: the
    // stored parts are read only when no split of feature_data has rows.
    Positions p = split_positions(self);
    py::dict kwargs;
    const char *x_keys[] = {"x_train", "x_valid", "x_test"}, *y_keys[] = {"y_train", "y_valid", "y_test"};
    const char *p_keys[] = {"prediction_train", "prediction_valid", "prediction_test"};
    if (p.split) {
        py::object predictions = self.attr("prediction_data");
        py::object features = self.attr("feature_data"), targets = self.attr("target_data");
        // target_data needs as many rows as feature_data, since the positions are made from the
        // length of feature_data alone.
        auto xs = split_rows(features, p), ys = split_rows(targets, p);
        std::array<py::object, 3> ps{py::none(), py::none(), py::none()};
        if (!predictions.is_none()) ps = split_rows(predictions, p);
        for (size_t i = 0; i < 3; ++i) {
            kwargs[x_keys[i]] = xs[i];
            kwargs[y_keys[i]] = ys[i];
            kwargs[p_keys[i]] = ps[i];
        }
    } else {
        // The parts are handed on as stored; a part not set since reset is an empty table or
        // series, or None for predictions.
        const char *x_fields[] = {"training_data", "validation_data", "test_data"};
        const char *y_fields[] = {"training_target", "validation_target", "test_target"};
        const char *p_fields[] = {"training_prediction", "validation_prediction", "test_prediction"};
        for (int i = 0; i < 3; ++i) {
            kwargs[x_keys[i]] = self.attr(x_fields[i]);
            kwargs[y_keys[i]] = self.attr(y_fields[i]);
            kwargs[p_keys[i]] = self.attr(p_fields[i]);
        }
    }
    for (const char *field : {"feature_names", "categorical_features", "continuous_features", "id_features",
                              "date_features", "target_name", "prediction_name", "name", "target_categorical",
                              "prediction_categorical"})
        kwargs[field] = self.attr(field);
    // The flag is true when the rows were cut by split_rows or by the split factory, and false
    // when a part was set from outside.
    return datasets::pandas::simple_pandas_dataset::construct(kwargs, built_construction(p.split || holds_own_parts(self)));
}

// ---------------------------------------------------------------- entry points

py::object dataset_entry(const sp::Args &a) {
    refuse_texts_as_entry_lists(a);
    py::dict kwargs = factory_keywords(a);
    kwargs["x"] = join_target(a["features"], a["target"]);
    kwargs["train_valid_test_splits"] = a["train_valid_test_splits"];
    kwargs["random_seed"] = a["random_seed"];
    // The class is looked up by name, so cls plays no part; the entry point is a short form of
    // from_dataframe, build and the creation event.
    py::object dataset = builder_class().attr("from_dataframe")(**kwargs).attr("build")();
    register_creation(a["register_creation"], dataset);
    return dataset;
}

py::object datasets_entry(const sp::Args &a) {
    auto tables = split_tables({a["training_features"], a["training_target"], a["validation_features"],
                                a["validation_target"], a["testing_features"], a["testing_target"]});
    py::dict kwargs = factory_keywords(a);
    for (int i = 0; i < 3; ++i) kwargs[kSplitNames[i]] = tables[i];
    py::object dataset = builder_class().attr("from_split_dataframes")(**kwargs).attr("build")();
    register_creation(a["register_creation"], dataset);
    return dataset;
}

// ---------------------------------------------------------------- the class

struct Annotations {
    py::object str = sp::builtin("str"), boolean = sp::builtin("bool"), integer = sp::builtin("int");
    // pandas and numpy types: made on the first read of a signature, so the import loads neither.
    py::object frame = sp::deferred_attr("pandas", "DataFrame"), series = sp::deferred_attr("pandas", "Series");
    py::object ndarray = sp::deferred_attr("numpy", "ndarray");
    py::object names = sp::typing("List")[sp::builtin("str")];
    py::object optional_names = sp::typing("Optional")[names];
    py::object optional_str = sp::typing("Optional")[sp::builtin("str")];
    py::object optional_frame = optional_frame_annotation();
    py::object ratios = sp::typing("Tuple")[py::make_tuple(sp::builtin("float"), sp::builtin("float"), sp::builtin("float"))];
    py::object me = py::str("SimpleDatasetBuilder");
    // none here is the marker for no annotation, not Python's None; define_setters uses it for a
    // row whose annotated_return is false.
    py::object none = sp::no_default();
};

sp::Param param(const char *name, py::object annotation, py::object default_value = sp::no_default()) {
    return sp::Param{name, std::move(default_value), sp::Kind::positional_or_keyword, std::move(annotation)};
}

void define_setters(sp::ClassBuilder &c, const Annotations &t) {
    // One row per setter that only stores its argument. parameter and field may differ:
    // add_prediction_test_data takes test_data but writes test_prediction.
    struct Plain {
        const char *method, *parameter, *field;
        py::object annotation;
        const char *doc;
        bool annotated_return;
    };
    const Plain plain[] = {
        {"add_name", "dataset_name", "name", t.str, "Sets the name of the dataset; returns the builder.", true},
        {"add_target_name", "target_name", "target_name", t.str, "Sets the name of the target feature; returns the builder.", true},
        {"add_prediction_name", "prediction_name", "prediction_name", t.str,
         "Sets the name of the prediction feature; returns the builder.", true},
        {"add_feature_names", "feature_names", "feature_names", t.names,
         "Sets the names of the non-target features, in column order; returns the builder.", true},
        {"add_feature_training_data", "training_data", "training_data", t.frame, "Sets the feature table of the training split.", true},
        {"add_target_training_data", "target_training_data", "training_target", t.series,
         "Sets the target values of the training split; returns the builder.", true},
        {"add_prediction_training_data", "training_data", "training_prediction", t.series,
         "Sets the prediction values of the training split; returns the builder.", true},
        {"add_feature_validation_data", "validation_data", "validation_data", t.frame,
         "Sets the feature table of the validation split.", true},
        {"add_target_validation_data", "target_validation_data", "validation_target", t.series, nullptr, true},
        {"add_prediction_validation_data", "validation_data", "validation_prediction", t.series, nullptr, true},
        {"add_feature_test_data", "test_data", "test_data", t.frame, "Sets the feature table of the testing split.", false},
        {"add_target_test_data", "target_test_data", "test_target", t.series, nullptr, true},
        {"add_prediction_test_data", "test_data", "test_prediction", t.series, nullptr, true},
        {"add_feature_data", "feature_data", "feature_data", t.frame,
         "Sets the feature table of all rows, one column per feature; returns the builder.", true},
        {"add_target_data", "target_data", "target_data", t.series, "Sets the target values of all rows; returns the builder.", true},
        {"add_prediction_data", "prediction_data", "prediction_data", t.series,
         "Sets the prediction values of all rows; returns the builder.", true},
    };
    for (const Plain &p : plain) {
        // The pointers are copied into the lambda because the row is gone when Python calls the
        // method; the literals they point to stay. The object given is stored as it is, not
        // copied.
        const char *parameter = p.parameter, *field = p.field;
        c.method(p.method, {param(parameter, p.annotation)},
                 [parameter, field](const sp::Args &a) -> py::object {
                     a["self"].attr(field) = a[parameter];
                     return a["self"];
                 },
                 p.doc, p.annotated_return ? t.me : t.none);
        if (std::string(p.method) == "add_prediction_data") {
            c.method("add_train_test_valid_splits",
                     {param("train_valid_test_splits", t.ratios, py::make_tuple(0.6, 0.2, 0.2)), {"random_seed", py::int_(2)}},
                     [](const sp::Args &a) -> py::object {
                         py::object splits = a["train_valid_test_splits"];
                         // The sum starts as a Python integer, so the ratios may be integers or
                         // floats. 3, 1, 0 add up to 4 and are stored as 0.75, 0.25, 0.0. The test
                         // for 1 is exact: 0.7, 0.2, 0.1 add up to 0.9999999999999999 and are
                         // divided as well.
                         py::object total = py::int_(0);
                         for (py::handle ratio : splits) total = total + ratio;
                         py::object stored = splits;
                         if (!total.equal(py::float_(1.0))) {
                             py::list normalised;
                             for (py::handle ratio : splits) normalised.append(sp::divide(ratio, total));
                             py::object norm = py::tuple(normalised);
                             stored = py::make_tuple(norm.attr("__getitem__")(0), norm.attr("__getitem__")(1),
                                                     norm.attr("__getitem__")(2));
                         }
                         a["self"].attr("splits") = stored;
                         // The seed is stored together with the proportions; reset does not set
                         // it, and split_positions reads it only when there are proportions.
                         a["self"].attr("random_seed") = a["random_seed"];
                         return a["self"];
                     },
                     "Sets the proportions of the training, validation and testing splits and the random seed of "
                     "the split; returns the builder.",
                     t.me);
        }
    }
    // static because the lambdas below keep a pointer to a row and are called long after this
    // function has returned. Continuous and categorical are each other's complement, so setting
    // either rewrites both. Only the continuous row drops duplicates from its own list.
    static const RoleSetter roles[] = {
        {"continuous_features", {"categorical_features", "id_features", "date_features"}, "categorical_features", true},
        {"categorical_features", {"continuous_features", "id_features", "date_features"}, "continuous_features", false},
        {"id_features", {"continuous_features", "categorical_features", "date_features"}, nullptr, false},
        {"date_features", {"continuous_features", "categorical_features", "id_features"}, nullptr, false},
    };
    for (const RoleSetter &role : roles) {
        std::string name = std::string("add_") + role.own;
        const RoleSetter *r = &role;
        c.method(name, {param(role.own, t.names)},
                 [r](const sp::Args &a) { return set_roles(a["self"], a[r->own], *r); }, nullptr, t.me);
    }
    struct Flag {
        const char *method, *field;
        bool value;
    };
    // Two methods share a field and differ only in the value they write, so the last call wins.
    static const Flag flags[] = {{"set_categorical_target", "target_categorical", true},
                                 {"set_continuous_target", "target_categorical", false},
                                 {"set_categorical_prediction", "prediction_categorical", true},
                                 {"set_continuous_prediction", "prediction_categorical", false}};
    for (const Flag &f : flags) {
        const Flag *flag = &f;
        c.method(f.method, {}, [flag](const sp::Args &a) -> py::object {
            a["self"].attr(flag->field) = py::bool_(flag->value);
            return a["self"];
        }, nullptr, t.me);
    }
}

void define_factories(sp::ClassBuilder &c, const Annotations &t) {
    py::object none = py::none();
    // A static method that returns None, as df is changed in place. Both table factories call it
    // through the class or an instance, with the last three arguments given by keyword.
    c.static_method("smart_convert_dataframe",
                    {param("df", t.frame), param("date_features", t.optional_names),
                     param("convert_date_cols", t.boolean, py::bool_(false)), param("datetime_format", t.str, py::str(""))},
                    [](const sp::Args &a) -> py::object {
                        smart_convert(a["df"], a["date_features"], a["convert_date_cols"], a["datetime_format"]);
                        return py::none();
                    });
    auto roles = [&]() {
        return std::vector<sp::Param>{param("target_feature", t.optional_str, none),
                                      param("prediction_feature", t.optional_str, none),
                                      param("cat_features", t.optional_names, none),
                                      param("cont_features", t.optional_names, none),
                                      param("id_features", t.optional_names, none),
                                      param("date_features", t.optional_names, none)};
    };
    std::vector<sp::Param> p = {param("x", t.frame), param("train_valid_test_splits", t.ratios, py::make_tuple(0.6, 0.2, 0.2))};
    for (auto &r : roles()) p.push_back(r);
    p.push_back(param("dataset_name", t.optional_str, none));
    p.push_back({"convert_date_cols", py::bool_(false)});
    p.push_back(param("datetime_format", t.str, py::str("")));
    p.push_back(param("random_seed", t.integer, py::int_(2)));
    c.class_method("from_dataframe", p, from_dataframe,
                   "Makes and returns a builder from one table of feature data with an optional target column, "
                   "feature roles, date conversion, split proportions and seed.");

    // There are no proportions and no seed here, as the rows arrive already divided.
    p = {param("training", t.optional_frame, none), param("validation", t.optional_frame, none),
         param("testing", t.optional_frame, none)};
    for (auto &r : roles()) p.push_back(r);
    p.push_back({"convert_date_cols", py::bool_(false)});
    p.push_back(param("datetime_format", t.str, py::str("")));
    p.push_back(param("dataset_name", t.optional_str, none));
    c.class_method("from_split_dataframes", p, from_split_dataframes,
                   "Makes and returns a builder from the training, validation and testing tables; raises "
                   "DatasetError on validation errors.");

    p = {param("x", t.ndarray), param("feature_names", t.names)};
    for (auto &r : roles()) p.push_back(r);
    p.push_back(param("convert_date_cols", t.boolean, py::bool_(false)));
    p.push_back(param("datetime_format", t.str, py::str("")));
    p.push_back(param("dataset_name", t.optional_str, none));
    p.push_back(param("train_valid_test_splits", t.ratios, py::make_tuple(0.6, 0.2, 0.2)));
    p.push_back(param("random_seed", t.integer, py::int_(2)));
    c.class_method("from_nparray", p, from_nparray);

    p = {param("training", t.ndarray), param("validation", t.ndarray), param("testing", t.ndarray),
         param("feature_names", t.names)};
    for (auto &r : roles()) p.push_back(r);
    p.push_back(param("convert_date_cols", t.boolean, py::bool_(false)));
    p.push_back(param("datetime_format", t.str, py::str("")));
    p.push_back(param("dataset_name", t.optional_str, none));
    c.class_method("from_split_nparrays", p, from_split_nparrays);
}

void define_entry_points(sp::ClassBuilder &c, const Annotations &t) {
    py::object none = py::none();
    py::object dataset_type = sp::cached_attr("ruko.datasets.simple_dataset", "SimpleDataset");
    // This function is passed on uncalled, while the next one is called first with the section
    // name and its result is passed on.
    py::object by_name = sp::cached_attr("ruko.config", "use_config_for_missing_args");
    py::object by_section = sp::cached_attr("ruko.config", "use_config_section_for_missing_args")(
        py::arg("section_name") = "dataset");
    // The default proportions 0.8, 0.2, 0.0 give the testing split no share, unlike the factories'
    // 0.6, 0.2, 0.2.
    std::vector<sp::Param> p = {param("features", t.frame), param("target", t.optional_frame, none),
                                param("label", t.optional_str, none), param("prediction", t.optional_str, none),
                                param("cat_col", t.optional_names, none), param("cont_col", t.optional_names, none),
                                param("id_col", t.optional_names, none), param("date_col", t.optional_names, none),
                                param("train_valid_test_splits", t.ratios, py::make_tuple(0.8, 0.2, 0.0)),
                                param("random_seed", t.integer, py::int_(2)),
                                param("convert_date_cols", t.boolean, py::bool_(false)),
                                param("datetime_format", t.str, py::str("")), param("name", t.optional_str, none),
                                param("register_creation", t.boolean, py::bool_(true))};
    c.class_method("dataset", p, dataset_entry, nullptr, dataset_type, by_name);
    p = {param("training_features", t.optional_frame, none), param("training_target", t.optional_frame, none),
         param("validation_features", t.optional_frame, none), param("validation_target", t.optional_frame, none),
         param("testing_features", t.optional_frame, none), param("testing_target", t.optional_frame, none),
         param("label", t.optional_str, none), param("prediction", t.optional_str, none),
         param("cat_col", t.optional_names, none), param("cont_col", t.optional_names, none),
         param("id_col", t.optional_names, none), param("date_col", t.optional_names, none),
         {"convert_date_cols", py::bool_(false)}, {"datetime_format", py::str("")},
         param("name", t.optional_str, none), param("register_creation", t.boolean, py::bool_(true))};
    c.class_method("datasets", p, datasets_entry, nullptr, dataset_type, by_section);
}

}  // namespace

// ---------------------------------------------------------------- shared with the bias builder

void refuse_texts_as_role_lists(const sp::Args &a) {
    // A plain string would otherwise pass as a list of its letters: as_list of 'age' gives a, g,
    // e.
    sp::refuse_texts_as_names(a, {"cat_features", "cont_features", "id_features", "date_features"});
}

void refuse_texts_as_entry_lists(const sp::Args &a) {
    sp::refuse_texts_as_names(a, {"cat_col", "cont_col", "id_col", "date_col"});
}

void raise_dataset_error(const std::string &message) { sp::raise(sp::cached_attr(kModule, "DatasetError"), message); }

py::object builder_class() { return sp::cached_attr(kModule, "SimpleDatasetBuilder"); }

py::object join_target(py::handle features, py::handle target) {
    // No target table means that the target is a column of features. The table comes back as the
    // same object, and None stays None, which is how split_tables marks a split that is not given.
    if (target.is_none()) return py::reinterpret_borrow<py::object>(features);
    // Equal labels in another order are accepted, as concat matches them: 0, 1, 2 with 2, 1, 0
    // passes. 0, 1, 2 with 0, 1, 3 differs in 2 and 3 and is refused. The equality test comes
    // first and spares the set comparison when the order agrees too.
    py::object left = features.attr("index"), right = target.attr("index");
    // Joining by row label would pad unmatched rows with missing values.
    if (!truthy(left.attr("equals")(right)) &&
        (length(left) != length(right) || length(left.attr("symmetric_difference")(right)) > 0))
        sp::raise_value_error("The features and the target must carry the same row labels.");
    // The target's columns go last, so that a call without a label takes the last of them as the
    // target.
    py::list parts;
    parts.append(features);
    parts.append(target);
    return sp::cached_attr("pandas", "concat")(parts, py::arg("axis") = 1);
}

std::array<py::object, 3> split_tables(const std::array<py::object, 6> &features_and_targets) {
    std::array<py::object, 3> tables;
    for (int i = 0; i < 3; ++i) {
        py::object features = features_and_targets[2 * i], target = features_and_targets[2 * i + 1];
        // A target without features is refused here; features without a target are allowed, and
        // with neither the table is None.
        if (!target.is_none() && features.is_none())
            sp::raise_value_error(std::string("No ") + kSplitNames[i] + " features provided for " + kSplitNames[i] + " target.");
        tables[i] = join_target(features, target);
    }
    return tables;
}

py::dict factory_keywords(const sp::Args &a) {
    py::dict kwargs;
    // Each pair is an entry parameter and the factory parameter it fills, so an entry point that
    // calls this must have the nine names on the left. Seed and proportions are not among them
    // because the datasets entry has neither; dataset_entry adds them itself.
    const std::pair<const char *, const char *> names[] = {
        {"label", "target_feature"}, {"prediction", "prediction_feature"}, {"cat_col", "cat_features"},
        {"cont_col", "cont_features"}, {"id_col", "id_features"}, {"date_col", "date_features"},
        {"convert_date_cols", "convert_date_cols"}, {"datetime_format", "datetime_format"}, {"name", "dataset_name"}};
    for (auto [entry, factory] : names) kwargs[factory] = a[entry];
    return kwargs;
}

py::object optional_frame_annotation() {
    // Deferred as a whole: subscripting Optional needs the real DataFrame class, so making it here
    // would load pandas.
    return sp::deferred([] { return sp::typing("Optional")[sp::cached_attr("pandas", "DataFrame")]; });
}

// The type is given because an empty Series made without one is not an integer series.
py::object empty_int_series() { return sp::cached_attr("pandas", "Series")(py::arg("dtype") = "int64"); }

py::object take(py::handle obj, py::handle positions) { return obj.attr("iloc")[positions]; }

std::array<py::object, 3> split_rows(py::handle obj, const Positions &p) {
    // Concatenating first means one row selection instead of three; the parts are then slices of
    // that result. Positions 4, 0, 2, then 1, then 3 give rows 4, 0, 2, 1, 3, with slices starting
    // at 0, 3 and 4. The order of the parts here and in the loop below must agree.
    py::list positions;
    for (const auto &part : p.parts) positions.append(part);
    py::object taken = take(obj, sp::numpy().attr("concatenate")(positions));
    std::array<py::object, 3> out;
    py::ssize_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const auto n = static_cast<py::ssize_t>(length(p.parts[i]));
        out[static_cast<size_t>(i)] = rows(taken, at, n);
        at += n;
    }
    return out;
}

datasets::pandas::base_pandas_dataset::Construction built_construction(bool own_tables) {
    datasets::pandas::base_pandas_dataset::Construction how;
    how.shares_rows = own_tables;
    return how;
}

namespace {
// The nine part fields that from_split_dataframes fills, predictions included. The two functions
// below walk them in this order, one to write the tuple and the other to compare with it by
// position.
const char *const kPartFields[] = {"training_data",       "validation_data",       "test_data",
                                   "training_target",     "validation_target",     "test_target",
                                   "training_prediction", "validation_prediction", "test_prediction"};
}

void record_own_parts(py::handle builder) {
    py::list parts;
    for (const char *field : kPartFields) parts.append(builder.attr(field));
    // The tuple holds references, which keeps the noted objects alive; a new object can therefore
    // not get the address of an old one and pass the identity test.
    builder.attr("_own_parts") = py::tuple(parts);
}

bool holds_own_parts(py::handle builder) {
    // A builder that never went through record_own_parts has no such attribute, and its parts do
    // not count as its own.
    py::object own = py::getattr(builder, "_own_parts", py::none());
    if (own.is_none()) return false;
    // Compares objects by identity, not by content: one replaced part makes the answer false,
    // which is also what reset brings about by setting new tables.
    size_t i = 0;
    for (const char *field : kPartFields)
        if (!py::object(builder.attr(field)).is(own[py::int_(i++)])) return false;
    return true;
}

py::object rows(py::handle obj, py::ssize_t start, py::ssize_t count) {
    // A count of 0 gives an empty result that still has the columns. The slice counts positions,
    // not labels, so row labels that repeat after stacking do not matter.
    return obj.attr("iloc")[py::slice(start, start + count, 1)];
}

Positions split_positions(py::handle builder) {
    Positions p;
    py::object splits = builder.attr("splits");
    py::object features = builder.attr("feature_data");
    // Both the proportions and the rows are needed; after reset splits is an empty tuple, so a
    // builder filled part by part skips this block.
    if (length(splits) > 0 && length(features) > 0) {
        // The positions split_dataset gives, as arrays (no tuples of a million numbers).
        auto parts = ruko::utils::split_positions(length(features), splits, builder.attr("random_seed"));
        for (int i = 0; i < 3; ++i) {
            p.parts[i] = parts[static_cast<size_t>(i)];
            // One part with rows is enough. If the parts are empty in spite of the proportions,
            // the stored tables are tried next.
            p.split = p.split || length(p.parts[i]) > 0;
        }
    }
    // Only the feature tables count here; stored targets alone do not make a dataset.
    if (!p.split && length(builder.attr("training_data")) == 0 && length(builder.attr("validation_data")) == 0 &&
        length(builder.attr("test_data")) == 0)
        raise_dataset_error("No training, test or validation data provided.");
    return p;
}

void register_creation(py::handle register_flag, py::handle dataset) {
    if (!truthy(register_flag)) return;
    py::object event = sp::cached_attr("ruko.db.events", "Events").attr("DATASET_CREATED");
    sp::cached_attr("ruko.db.events", "handle_event")(event, dataset);
}

void publish(py::module_ m) {
    // The names the module binds at import, as its own globals.
    m.attr("OrderedDict") = sp::cached_attr("collections", "OrderedDict");
    for (const char *name : {"List", "Optional", "Tuple"}) m.attr(name) = sp::typing(name);
    sp::lazy_names(m, {sp::imported("np", "numpy", ""), sp::imported("pd", "pandas", ""),
                       sp::imported("is_datetime", "pandas.api.types", "is_datetime64_any_dtype")});
    for (const char *name : {"use_config_for_missing_args", "use_config_section_for_missing_args"})
        m.attr(name) = sp::cached_attr("ruko.config", name);
    for (const char *name : {"Events", "handle_event"}) m.attr(name) = sp::cached_attr("ruko.db.events", name);
    for (const char *name : {"ensure_mutual_exclusion", "guess_cont_cat_col", "split_dataset"})
        m.attr(name) = sp::cached_attr("ruko.utils", name);
    m.attr("SimpleDataset") = sp::cached_attr("ruko.datasets.simple_dataset", "SimpleDataset");
    m.attr("SimplePandasDataset") = sp::cached_attr("ruko.datasets.pandas", "SimplePandasDataset");
    // raise_dataset_error finds this class by name in the module, so it has to be made here under
    // exactly this name.
    sp::make_exception(m, "DatasetError", PyExc_Exception, "Base class for dataset errors");

    Annotations t;
    sp::ClassBuilder c(kModule, "SimpleDatasetBuilder");
    c.method("__init__", {}, [](const sp::Args &a) -> py::object {
        // reset is called through self, so a subclass's reset runs and its extra fields exist from
        // the start.
        a["self"].attr("reset")();
        return py::none();
    });
    c.method("reset", {}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        py::object frame = frame_type();
        self.attr("feature_data") = frame();
        self.attr("target_data") = empty_int_series();
        // None marks missing predictions, while the target starts as an empty series; build tests
        // only the predictions for None.
        self.attr("prediction_data") = py::none();
        self.attr("name") = py::str("");
        for (const char *field : {"training_data", "validation_data", "test_data"}) self.attr(field) = frame();
        for (const char *field : {"training_target", "validation_target", "test_target"}) self.attr(field) = empty_int_series();
        for (const char *field : {"training_prediction", "validation_prediction", "test_prediction"}) self.attr(field) = py::none();
        // Each field gets a list of its own, since set_roles changes the role lists in place and a
        // shared list would change them together.
        for (const char *field : {"feature_names", "categorical_features", "continuous_features", "date_features", "id_features"})
            self.attr(field) = py::list();
        self.attr("target_name") = py::str("");
        self.attr("prediction_name") = py::none();
        self.attr("target_categorical") = py::bool_(true);
        self.attr("prediction_categorical") = py::bool_(true);
        // An empty tuple turns off the row split in split_positions until
        // add_train_test_valid_splits is called.
        self.attr("splits") = py::tuple();
        return self;
    }, "Resets the builder; returns this builder with its data reset.", t.me);
    define_setters(c, t);
    c.method("build", {}, build,
             "Builds and returns a simple dataset from the data and parameters given to the builder.",
             sp::cached_attr("ruko.datasets.simple_dataset", "SimpleDataset"));
    define_factories(c, t);
    define_entry_points(c, t);
    // Called last, when the methods have been collected; the empty tuple means that no base is
    // named.
    c.make_class(m, py::tuple(), "A builder for the SimpleDataset class");
}

}  // namespace ruko::datasets::builders::simple_dataset_builder
