#include "ruko/utils.h"

#include <cmath>

#include "kernels/distinct.h"
#include "kernels/permutation.h"
#include "ruko/support/arrays.h"
#include "ruko/support/ordered.h"
#include "ruko/support/values.h"

namespace ruko::utils {
namespace sp = ruko::support;

namespace {

// Numeric dtypes whose columns may be continuous; every other dtype is categorical.
constexpr const char *kNumerics[] = {"int16", "int32", "int64", "float16", "float32", "float64"};

bool is_numeric(const py::object &dtype) {
    for (const char *name : kNumerics) {
        if (dtype.equal(py::str(name))) return true;
    }
    return false;
}

// `numerator / denominator` with the interpreter's own division-by-zero error.
double ratio(py::ssize_t numerator, py::ssize_t denominator) {
    if (denominator == 0) sp::raise(PyExc_ZeroDivisionError, "division by zero");
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

constexpr double kCategoricalRatio = 0.001;

// Whether a numeric column has fewer than one distinct value per thousand rows. The count stops
// at the first count whose ratio reaches the share, so columns of many values end early.
template <typename T> bool few_distinct(const py::object &column, py::ssize_t rows) {
    auto values = sp::as_contiguous<T>(column.attr("to_numpy")());
    size_t n = static_cast<size_t>(values.size());
    size_t stop = 0;
    while (ratio(static_cast<py::ssize_t>(stop), rows) < kCategoricalRatio) ++stop;
    const T *data = values.data();
    size_t found = sp::without_gil([&] { return ruko::kernels::count_distinct_until(data, n, stop); });
    return ratio(static_cast<py::ssize_t>(found), rows) < kCategoricalRatio;
}

bool few_distinct(const py::object &column, py::ssize_t rows) {
    py::object dtype = column.attr("dtype");
    if (dtype.equal(py::str("float64"))) return few_distinct<double>(column, rows);
    if (dtype.equal(py::str("float32"))) return few_distinct<float>(column, rows);
    if (dtype.equal(py::str("int64"))) return few_distinct<std::int64_t>(column, rows);
    if (dtype.equal(py::str("int32"))) return few_distinct<std::int32_t>(column, rows);
    if (dtype.equal(py::str("int16"))) return few_distinct<std::int16_t>(column, rows);
    return ratio(py::len(column.attr("unique")()), rows) < kCategoricalRatio;
}

py::object guess_cont_cat_col(const sp::Args &args) {
    py::object data = args["data"];
    py::object names_col = args["names_col"];
    py::list categorical;

    if (py::isinstance(data, sp::cached_attr("pandas", "DataFrame"))) {
        py::object columns = data.attr("columns");
        py::object iloc = data.attr("iloc");
        py::ssize_t rows = py::len(data);
        py::ssize_t count = py::len(columns);
        for (py::ssize_t i = 0; i < count; ++i) {
            // By position, so repeated column labels are each examined as one column.
            py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
            py::object label = columns[py::int_(i)];
            // A column of another dtype is categorical whatever its values; an empty table still
            // divides by its row count.
            bool numeric = is_numeric(column.attr("dtype"));
            if (!numeric) ratio(0, rows);
            if (!numeric || few_distinct(column, rows)) categorical.append(label);
        }
    }
    if (py::isinstance(data, sp::cached_attr("numpy", "ndarray"))) {
        py::object shape = data.attr("shape");
        py::ssize_t columns = shape[py::int_(1)].cast<py::ssize_t>();
        py::ssize_t rows = shape[py::int_(0)].cast<py::ssize_t>();
        if (is_numeric(data.attr("dtype"))) {
            py::object unique = sp::cached_attr("numpy", "unique");
            for (py::ssize_t i = 0; i < columns; ++i) {
                py::object column = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
                if (ratio(py::len(unique(column)), rows) < kCategoricalRatio) categorical.append(names_col[py::int_(i)]);
            }
        } else {
            // Every column of a non-numeric array is categorical.
            if (columns > 0 && rows == 0) ratio(0, 0);
            categorical = sp::builtin("list")(names_col);
        }
    }

    // Distinct names in column order, so the guess is the same in every process.
    py::list cat = sp::distinct_in_order(categorical);
    py::list cont = sp::distinct_in_order(names_col, sp::builtin("set")(cat));
    py::object array = sp::cached_attr("numpy", "array");
    py::object str = sp::builtin("str");
    return py::make_tuple(array(sp::builtin("list")(cat), py::arg("dtype") = str),
                          array(sp::builtin("list")(cont), py::arg("dtype") = str));
}

py::tuple as_tuple(const py::object &sequence) {
    return py::tuple(sp::builtin("tuple")(py::hasattr(sequence, "tolist") ? sequence.attr("tolist")() : sequence));
}

// The positions 0 .. count-1 as an array: train_test_split then selects by array indexing
// instead of one list item at a time, with the same shuffled positions.
py::object positions(py::ssize_t count) { return sp::cached_attr("numpy", "arange")(count); }

// numpy.random.RandomState(seed).permutation(n). Seeding that generator costs far more than a
// permutation of a segment's rows, so a seed it takes (0 .. 2**32 - 1) is drawn from natively;
// any other goes to numpy, which refuses it.
py::object legacy_permutation(py::ssize_t n, const py::object &seed) {
    std::optional<long long> value = sp::as_int64(seed);
    if (!value || *value < 0 || *value > 0xffffffffLL || n < 0)
        return sp::cached_attr("numpy.random", "RandomState")(seed).attr("permutation")(n);
    std::vector<std::int64_t> drawn = ruko::kernels::legacy_permutation(static_cast<size_t>(n), static_cast<std::uint32_t>(*value));
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(drawn.size()), drawn.data());
}

// scikit-learn's train_test_split of `items`: (first part, second part). For an array, a ratio
// strictly between 0 and 1 that leaves both parts rows, and a seed given as an int, its draw is
// taken as it draws it (the second part the first ceil(ratio * n) positions of a permutation by
// numpy's RandomState(seed), the first part the rest): its argument checks cost far more than the
// draw when a step splits each of many segments. Anything else goes to scikit-learn itself.
std::pair<py::object, py::object> train_test_split(const py::object &items, const py::object &test_size,
                                                   const py::object &seed) {
    if (py::isinstance<py::array>(items) && PyFloat_CheckExact(test_size.ptr()) && PyLong_CheckExact(seed.ptr())) {
        double ratio = test_size.cast<double>();
        auto n = static_cast<py::ssize_t>(py::len(items));
        double tested = std::ceil(ratio * static_cast<double>(n));
        if (ratio > 0 && ratio < 1 && tested >= 1 && tested < static_cast<double>(n)) {
            auto n_test = static_cast<py::ssize_t>(tested);
            py::object permutation = legacy_permutation(n, seed);
            py::object first = permutation[py::slice(py::int_(n_test), py::none(), py::none())];
            py::object second = permutation[py::slice(py::none(), py::int_(n_test), py::none())];
            return {items[first], items[second]};
        }
    }
    py::object split = sp::cached_attr("sklearn.model_selection", "train_test_split")(
        items, py::arg("test_size") = test_size, py::arg("random_state") = seed);
    return {split[py::int_(0)], split[py::int_(1)]};
}

py::object split_dataset(const sp::Args &args) {
    return split_dataset_tuples(static_cast<py::ssize_t>(py::len(args["df"])), args["splits"], args["random_seed"]);
}

// The function published as split_dataset (never released: it lives as long as the module).
PyObject *published_split_dataset = nullptr;

py::object ensure_mutual_exclusion(const sp::Args &args) {
    py::object new_list = args["new_list"];
    for (py::handle other : args["other_lists"]) {
        for (py::handle name : new_list) {
            if (other.contains(name)) other.attr("remove")(name);
        }
    }
    return py::none();
}

// Pearson correlation of x and y, or None when it is undefined (a constant input or NaN).
py::object correlation(const sp::Args &args) {
    py::object x = args["x"], y = args["y"];
    py::object unique = sp::cached_attr("numpy", "unique");
    if (py::len(unique(x)) < 2 || py::len(unique(y)) < 2) return py::none();
    py::object r = sp::cached_attr("numpy", "corrcoef")(x, y)[py::make_tuple(0, 1)];
    if (py::bool_(sp::cached_attr("numpy", "isnan")(r))) return py::none();
    return r;
}

py::object save_obj(const sp::Args &args) {
    py::object path = args["path"], name = args["name"];
    py::object filename = path + name + py::str(".pkl");
    py::object obj = args["obj"];
    return sp::with_open(filename, "wb", [&](const py::object &file) {
        sp::cached_attr("pickle", "dump")(obj, file, py::arg("protocol") = 4);
        return py::object(py::none());
    });
}

py::object load_obj(const sp::Args &args) {
    py::object path = args["path"], name = args["name"];
    py::object filename = path / (name + py::str(".pkl"));
    return sp::with_open(filename, "rb", [](const py::object &file) { return sp::cached_attr("pickle", "load")(file); });
}

py::object flag_biased_groups(const sp::Args &args) {
    py::object isnan = sp::cached_attr("numpy", "isnan");
    py::dict scores;
    for (py::handle item : args["metric_group"].attr("items")()) {
        py::object value = item[py::int_(1)];
        if (!py::bool_(isnan(value))) scores[item[py::int_(0)]] = value;
    }
    // int() truncates toward zero; a count at or above the number of scores keeps them all.
    py::int_ count_object(py::int_(py::len(scores)) * args["cutoff"]);
    py::ssize_t count = count_object >= py::int_(py::len(scores)) ? py::len(scores)
                        : count_object < py::int_(0)                  ? 0
                                                                       : count_object.cast<py::ssize_t>();
    // sorted() is stable, also with reverse=True: equal scores keep the map's order.
    py::list ranking = sp::builtin("sorted")(scores, py::arg("key") = scores.attr("__getitem__"),
                                                 py::arg("reverse") = true);
    py::list flagged;
    py::object zero = py::int_(0);
    for (py::ssize_t i = 0; i < count; ++i) {
        py::object key = ranking[static_cast<size_t>(i)];
        py::object score = scores[key];
        if (score > zero) flagged.append(key);
    }
    return flagged;
}

py::object sample_data_path(const py::object &folder_name) {
    py::object path_type = sp::cached_attr("pathlib", "Path");
    py::object package = sp::import("sys").attr("modules")["ruko"];
    py::object src = path_type(package.attr("__file__"));
    std::string file_name = src.attr("name").cast<std::string>();
    // The package directory holds the initialisation file: "__init__.py" when running from
    // sources, "__init__<EXT_SUFFIX>" for the installed extension module.
    bool inside = file_name.ends_with(".py") || file_name.substr(0, file_name.find('.')) == "__init__";
    py::object parent = src.attr("parent");
    if (inside) return parent / folder_name;
    return parent / py::str("ruko") / folder_name;
}

py::object load_sample(const sp::Args &args) {
    py::object filename = args["filename"];
    if (!py::isinstance<py::str>(filename)) sp::raise_type_error("load_sample() expects the sample name as a text");
    std::string name = filename.cast<std::string>();
    // Samples are files directly inside the sample folder; nothing may reach outside it.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        sp::raise_value_error("sample name must be a file name inside the sample data folder, not a path: " +
                              py::repr(filename).cast<std::string>());
    }
    py::object folder = sample_data_path(py::str("sample_data"));
    std::string chosen = name;
    if (py::bool_((folder / py::str(name + ".pkl")).attr("exists")())) {
        chosen = name + ".pkl";
    } else if (py::bool_((folder / py::str(name + ".csv")).attr("exists")())) {
        chosen = name + ".csv";
    }
    return sp::with_open(folder / py::str(chosen), "rb", [&](const py::object &file) {
        if (chosen.ends_with(".pkl")) return sp::cached_attr("pickle", "load")(file);
        if (chosen.ends_with(".csv")) return sp::cached_attr("pandas", "read_csv")(file);
        return py::object(py::none());
    });
}

sp::FunctionSpec spec(const char *name, std::vector<sp::Param> params, const char *doc,
                      py::object returns = sp::no_default()) {
    sp::FunctionSpec s;
    s.name = name;
    s.doc = doc;
    s.signature = sp::signature(params, returns);
    return s;
}

}  // namespace

py::tuple split_dataset_tuples(py::ssize_t n, py::object splits, py::object seed) {
    auto parts = split_positions(n, std::move(splits), std::move(seed));
    return py::make_tuple(as_tuple(parts[0]), as_tuple(parts[1]), as_tuple(parts[2]));
}

bool is_own_split_dataset(py::handle f) { return published_split_dataset && f.ptr() == published_split_dataset; }

std::array<py::object, 3> split_positions(py::ssize_t n, py::object splits, py::object seed) {
    py::object ratio_valid = splits[py::int_(1)];
    py::int_ zero(0), one(1);
    py::object intp = sp::cached_attr("numpy", "intp");
    auto array = [&](py::object items) { return sp::cached_attr("numpy", "asarray")(items, py::arg("dtype") = intp); };

    if (ratio_valid.equal(zero)) {
        auto [training, testing] = train_test_split(positions(n - 1), splits[py::int_(2)], seed);
        return {array(training), array(py::make_tuple(n - 1)), array(testing)};
    }
    if (ratio_valid.equal(one)) return {array(py::tuple()), array(positions(n)), array(py::tuple())};

    py::object ratio_test = splits[py::int_(2)];
    py::object remaining = positions(n);
    py::object testing = py::tuple();
    if (!ratio_test.equal(py::float_(0.0))) std::tie(remaining, testing) = train_test_split(remaining, ratio_test, seed);
    // The validation share of the remaining rows that makes validation about ratio_valid of all rows.
    py::object adjusted = ratio_valid / (one - ratio_test);
    auto [training, validation] = train_test_split(remaining, adjusted, seed);
    return {array(training), array(validation), array(testing)};
}

void publish(py::module_ m) {
    py::object none = py::none();
    py::object str = sp::builtin("str");
    py::object sequence = sp::cached_attr("typing", "Sequence");
    py::object path_type = sp::cached_attr("pathlib", "Path");

    sp::def(m,
            spec("guess_cont_cat_col", {{"data", none}, {"names_col", none}},
                 "Sorts the columns named in `names_col` into categorical and continuous ones.\n\n"
                 "A data-frame column is categorical when it has fewer than one distinct value per\n"
                 "thousand rows or a dtype other than int16/32/64 or float16/32/64. For a numpy array\n"
                 "the same ratio applies per column, and an array of a non-numeric dtype is categorical\n"
                 "throughout. Returns (categorical, continuous) as text arrays in no defined order."),
            guess_cont_cat_col);
    sp::def(m,
            spec("split_dataset", {{"df"}, {"splits"}, {"random_seed"}},
                 "Row positions of the training, validation and testing splits of `df`.\n\n"
                 "`splits` holds the training, validation and testing ratios; training gets what is\n"
                 "left. A validation ratio of 0 gives validation the last row alone; a ratio of 1 gives\n"
                 "it every row. Returns three tuples of positions, shuffled with `random_seed`."),
            split_dataset);
    published_split_dataset = py::object(m.attr("split_dataset")).release().ptr();
    sp::def(m,
            spec("ensure_mutual_exclusion",
                 {{"new_list", sp::no_default(), sp::Kind::positional_or_keyword, sequence[str]},
                  {"other_lists", sp::no_default(), sp::Kind::positional_or_keyword, sequence[sequence[str]]}},
                 "Removes, in place, the first occurrence of every name of `new_list` from each of\n"
                 "`other_lists`, so a name holds only its new role.",
                 none),
            ensure_mutual_exclusion);
    sp::def(m,
            spec("abscorrcoef", {{"x"}, {"y"}},
                 "Absolute Pearson correlation of `x` and `y`; 0.0 when it is undefined (an input\n"
                 "with fewer than two distinct values, or NaN)."),
            [](const sp::Args &args) {
                py::object r = correlation(args);
                return r.is_none() ? py::object(py::float_(0.0)) : sp::builtin("abs")(r);
            });
    sp::def(m,
            spec("safecorrcoef", {{"x"}, {"y"}},
                 "Pearson correlation of `x` and `y`; 0.0 when it is undefined (an input with fewer\n"
                 "than two distinct values, or NaN)."),
            [](const sp::Args &args) {
                py::object r = correlation(args);
                return r.is_none() ? py::object(py::float_(0.0)) : r;
            });
    sp::def(m,
            spec("save_obj", {{"obj"}, {"name"}, {"path"}},
                 "Pickles `obj` (protocol 4) into the file `path + name + \".pkl\"`.\n\n"
                 "`path` is a directory text ending in a separator, or a file-name prefix. Meant for\n"
                 "the user's own files: a pickle file is only safe to load again from a trusted place,\n"
                 "because unpickling runs code that the file names."),
            save_obj);
    sp::def(m,
            spec("load_obj", {{"name"}, {"path"}},
                 "Unpickles the object in the file `path / (name + \".pkl\")`; `path` is a pathlib.Path.\n\n"
                 "Only for trusted files of your own: unpickling runs code that the file names, so never\n"
                 "load a file that came from someone else."),
            load_obj);
    sp::def(m,
            spec("flag_biased_groups", {{"metric_group"}, {"cutoff"}},
                 "Keys of the highest-scoring groups: of the non-NaN scores of `metric_group`, the top\n"
                 "`int(len * cutoff)` by score, highest first (ties in the map's order), keeping those\n"
                 "above 0."),
            flag_biased_groups);
    sp::def(m,
            spec("_get_sample_data_path", {{"folder_name", py::str("sample_data")}},
                 "The folder `folder_name` inside the package directory (whether or not it exists).",
                 path_type),
            [](const sp::Args &args) { return sample_data_path(args["folder_name"]); });
    sp::def(m,
            spec("load_sample", {{"filename", sp::no_default(), sp::Kind::positional_or_keyword, str}},
                 "Loads a sample shipped with the package: `filename`.pkl (unpickled) when it exists,\n"
                 "else `filename`.csv (read by pandas), else the file named exactly `filename`.\n"
                 "The name must be a plain file name; paths are refused with ValueError.",
                 sp::cached_attr("typing", "Any")),
            load_sample);
}

}  // namespace ruko::utils
