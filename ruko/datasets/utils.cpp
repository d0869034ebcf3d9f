#include "ruko/datasets/utils.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <thread>

#include "kernels/contingency.h"
#include "kernels/parallel.h"
#include "kernels/hash.h"
#include "ruko/support/arrays.h"
#include "ruko/support/text_codes.h"
#include "ruko/support/values.h"

namespace ruko::datasets::utils {
namespace sp = ruko::support;
namespace k = ruko::kernels;

namespace {
const char *const kModule = "ruko.datasets.utils";

sp::FunctionSpec spec(const char *name, std::vector<sp::Param> params, const char *qualname = nullptr,
                      const char *doc = nullptr, py::object returns = sp::no_default()) {
    sp::FunctionSpec s;
    s.name = name;
    s.qualname = qualname ? qualname : name;
    s.module = kModule;
    if (doc) s.doc = doc;
    sp::set_signature(s, params, std::move(returns));
    return s;
}

// ---------------------------------------------------------------- texts of Python values

// The cell texts of an object column. Texts of str cells point into the str objects, which
// the kept array holds alive; the others live in `owned`.
struct TextColumn {
    py::object keep;
    std::vector<std::string_view> views;
    std::deque<std::string> owned;
};

std::unique_ptr<TextColumn> text_column(py::object objects) {
    auto column = std::make_unique<TextColumn>();
    py::array array = sp::numpy().attr("ascontiguousarray")(objects, py::arg("dtype") = sp::builtin("object"));
    column->keep = array;
    const auto n = static_cast<size_t>(array.size());
    auto *cells = static_cast<const py::handle *>(array.data());
    column->views.reserve(n);
    // None and pandas' NA stand for every missing cell of a column: their texts are written once.
    PyObject *const none = Py_None, *const na = sp::cached_attr("pandas", "NA").ptr();
    std::string_view none_text, na_text;
    for (size_t i = 0; i < n; ++i) {
        py::handle cell = cells[i];
        if (sp::is_exact_str(cell)) {
            column->views.push_back(sp::utf8_view(cell));
        } else if (cell.ptr() == none || cell.ptr() == na) {
            std::string_view &known = cell.ptr() == none ? none_text : na_text;
            if (known.data() == nullptr) {
                std::string &text = column->owned.emplace_back();
                sp::append_text(text, cell);
                known = text;
            }
            column->views.push_back(known);
        } else {
            std::string &text = column->owned.emplace_back();
            sp::append_text(text, cell);
            column->views.emplace_back(text);
        }
    }
    return column;
}

py::int_ to_python(k::uint128 value) {
    char bytes[16];
    for (int i = 15; i >= 0; --i) {
        bytes[i] = static_cast<char>(static_cast<uint8_t>(value & 0xff));
        value >>= 8;
    }
    return sp::builtin("int").attr("from_bytes")(py::bytes(bytes, 16), "big");
}

// ---------------------------------------------------------------- table hash

py::int_ row_hash(py::handle row) {
    py::object values = py::hasattr(row, "to_list") ? row.attr("to_list")() : sp::builtin("list")(row);
    std::string text;
    bool first = true;
    for (py::handle value : values) {
        if (!first) text.push_back('|');
        first = false;
        sp::append_text(text, value);
    }
    return to_python(k::md5_number(text.data(), text.size()));
}

// What the hash reads of a table: one view per column, and the arrays behind the views.
struct HashInput {
    std::vector<k::HashColumn> columns;
    std::vector<py::object> keep;
    std::vector<std::unique_ptr<TextColumn>> texts;
    std::string na_text;  // pandas' NA as text, for the missing cells of nullable columns

    void add_texts(py::object objects) {
        texts.push_back(text_column(std::move(objects)));
        k::HashColumn column;
        column.kind = k::HashColumn::Kind::text;
        column.texts = texts.back()->views.data();
        columns.push_back(column);
    }

    void add_array(py::object array, const char *dtype, k::HashColumn::Kind kind, int64_t ticks = 1) {
        py::array contiguous = sp::numpy().attr("ascontiguousarray")(array, py::arg("dtype") = dtype);
        keep.push_back(contiguous);
        k::HashColumn column;
        column.kind = kind;
        column.data = contiguous.data();
        column.ticks_per_second = ticks;
        columns.push_back(column);
    }

    // A pandas nullable number or boolean array, read from its values and mask: its cells as
    // its conversion to objects gives them (the plain int, float or bool of each value) and
    // each missing cell as that conversion's pandas NA. False for any other array.
    bool add_masked(py::handle array) {
        std::optional<sp::MaskedValues> masked = sp::masked_values(array);
        if (!masked) return false;
        const char kind = masked->values.dtype().kind();
        if (kind == 'i') add_array(masked->values, "int64", k::HashColumn::Kind::int64);
        else if (kind == 'u') add_array(masked->values, "uint64", k::HashColumn::Kind::uint64);
        else if (kind == 'f' && masked->values.itemsize() <= 8) add_array(masked->values, "float64", k::HashColumn::Kind::float64);
        else if (kind == 'b') add_array(masked->values, "bool", k::HashColumn::Kind::boolean);
        else return false;
        py::array missing = sp::numpy().attr("ascontiguousarray")(masked->missing).attr("view")("uint8");
        keep.push_back(missing);
        if (na_text.empty()) sp::append_text(na_text, sp::cached_attr("pandas", "NA"));
        columns.back().missing = static_cast<const uint8_t *>(missing.data());
        columns.back().missing_text = na_text;
        return true;
    }

    // A numpy array of a plain kind, formatted natively; false when it is not one.
    bool add_native(py::object array) {
        py::object dtype = array.attr("dtype");
        const std::string kind = py::str(dtype.attr("kind"));
        if (kind == "i") add_array(array, "int64", k::HashColumn::Kind::int64);
        else if (kind == "u") add_array(array, "uint64", k::HashColumn::Kind::uint64);
        else if (kind == "f" && dtype.attr("itemsize").cast<int>() <= 8) add_array(array, "float64", k::HashColumn::Kind::float64);
        else if (kind == "b") add_array(array, "bool", k::HashColumn::Kind::boolean);
        else if (kind == "M") return add_timestamps(array);
        else return false;
        return true;
    }

    // A categorical column from its codes and the texts of its categories, computed once.
    // `as_objects`: the cells as pandas converts them to objects (a row of mixed types); else as
    // a row of the categorical type lists them. A missing cell reads as that conversion's
    // missing value ("nan", or "NaT" for date-like categories).
    void add_categorical(py::object column, bool as_objects) {
        py::object values = column.attr("array");
        py::object dtype = values.attr("dtype");
        py::object categorical = sp::cached_attr("pandas", "Categorical");
        py::object object_type = sp::builtin("object");
        py::object every = sp::numpy().attr("arange")(py::len(values.attr("categories")));
        py::object lone_missing = categorical.attr("from_codes")(py::make_tuple(-1), py::arg("dtype") = dtype);
        py::object categories, missing;
        if (as_objects) {
            categories = values.attr("categories").attr("array").attr("astype")(object_type);
            missing = lone_missing.attr("astype")(object_type)[py::int_(0)];
        } else {
            categories = sp::builtin("list")(categorical.attr("from_codes")(every, py::arg("dtype") = dtype).attr("tolist")());
            missing = lone_missing.attr("tolist")()[py::int_(0)];
        }
        auto category_texts = text_column(categories);
        std::string &missing_text = category_texts->owned.emplace_back();
        sp::append_text(missing_text, missing);
        py::array_t<int64_t> codes = sp::as_contiguous<int64_t>(values.attr("codes"));
        auto column_texts = std::make_unique<TextColumn>();
        column_texts->keep = codes;
        const auto n = static_cast<size_t>(codes.size());
        column_texts->views.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            int64_t code = codes.data()[i];
            column_texts->views.push_back(code < 0 ? std::string_view(missing_text)
                                                   : category_texts->views[static_cast<size_t>(code)]);
        }
        texts.push_back(std::move(category_texts));
        texts.push_back(std::move(column_texts));
        k::HashColumn view;
        view.kind = k::HashColumn::Kind::text;
        view.texts = texts.back()->views.data();
        columns.push_back(view);
    }

    bool add_timestamps(py::object array) {
        py::tuple unit = sp::numpy().attr("datetime_data")(array.attr("dtype"));
        const std::string name = py::str(unit[0]);
        if (unit[1].cast<int64_t>() != 1) return false;
        int64_t ticks = name == "s" ? 1 : name == "ms" ? 1000 : name == "us" ? 1000000 : name == "ns" ? 1000000000 : 0;
        if (ticks == 0) return false;
        py::array values = sp::numpy().attr("ascontiguousarray")(array).attr("view")("int64");
        if (!k::timestamps_in_range(static_cast<const int64_t *>(values.data()), static_cast<size_t>(values.size()), ticks))
            return false;
        keep.push_back(values);
        k::HashColumn column;
        column.kind = k::HashColumn::Kind::timestamp;
        column.data = values.data();
        column.ticks_per_second = ticks;
        columns.push_back(column);
        return true;
    }
};

// The CPUs this process may run on (its affinity mask where the platform has one), at most 8.
unsigned worker_threads() {
    py::module_ os = sp::import("os");
    py::object cpus = py::hasattr(os, "sched_getaffinity") ? py::object(py::int_(py::len(os.attr("sched_getaffinity")(0))))
                                                           : os.attr("cpu_count")();
    unsigned count = cpus.is_none() ? 1u : cpus.cast<unsigned>();
    return std::clamp(count, 1u, 8u);
}

bool is_numpy_dtype(py::handle dtype) { return py::isinstance(dtype, sp::cached_attr("numpy", "dtype")); }

}  // namespace

py::int_ hash_pandas_df(py::handle frame) {
    const auto rows = static_cast<size_t>(py::len(frame.attr("index")));
    if (rows == 0) return py::int_(0);
    py::list dtypes = sp::builtin("list")(frame.attr("dtypes"));
    const auto ncols = static_cast<size_t>(py::len(dtypes));

    // pandas hands a row to a row-wise function converted to the common type of all columns
    // (pandas' own find_common_type, which its row conversion uses); the cell texts follow.
    py::object common = ncols ? sp::import("pandas.core.dtypes.cast").attr("find_common_type")(dtypes) : py::none();
    const bool numpy_common = !common.is_none() && is_numpy_dtype(common);
    const std::string kind = numpy_common ? std::string(py::str(common.attr("kind"))) : "";

    py::object categorical_dtype = sp::cached_attr("pandas", "CategoricalDtype");
    HashInput input;
    py::object iloc = frame.attr("iloc");
    py::object all_rows = sp::builtin("slice")(py::none());
    for (size_t j = 0; j < ncols; ++j) {
        py::object column = iloc[py::make_tuple(all_rows, j)];
        py::object dtype = dtypes[j];
        const bool numpy_column = is_numpy_dtype(dtype);
        if (numpy_common && (kind == "i" || kind == "u" || kind == "f" || kind == "b" || kind == "M")) {
            // One common plain type: every cell converted to it, as pandas' interleaving does.
            py::object values = numpy_column ? column.attr("to_numpy")().attr("astype")(common, py::arg("copy") = false)
                                             : column.attr("array").attr("to_numpy")(py::arg("dtype") = common);
            if (input.add_native(values)) continue;
            input.add_texts(column.attr("astype")(common).attr("array").attr("to_numpy")(py::arg("dtype") = sp::builtin("object")));
        } else if (numpy_common && kind == "O") {
            // No common type: every cell keeps its own type.
            if (numpy_column && input.add_native(column.attr("to_numpy")())) continue;
            if (py::isinstance(dtype, categorical_dtype)) input.add_categorical(column, true);
            else if (!input.add_masked(column.attr("array")))
                input.add_texts(column.attr("array").attr("astype")(sp::builtin("object"), py::arg("copy") = false));
        } else if (!numpy_common && py::isinstance(common, categorical_dtype)) {
            // Every column shares one categorical type; pandas lists each row's cells as values.
            input.add_categorical(column, false);
        } else {
            // Other common types (timedelta, complex, extension types): the cells as pandas gives
            // them for that type, each turned into text by the interpreter (nullable numbers natively).
            py::object converted = column.attr("astype")(common).attr("array");
            if (!input.add_masked(converted)) input.add_texts(converted.attr("to_numpy")(py::arg("dtype") = sp::builtin("object")));
        }
    }

    const unsigned threads = worker_threads();
    k::uint128 sum;
    {
        py::gil_scoped_release release;
        if (ncols == 0) {
            sum = static_cast<k::uint128>(rows) * k::md5_number("", 0);
        } else {
            sum = k::table_hash(input.columns, rows, threads);
        }
    }
    return to_python(sum);
}

std::string checksum_text(py::handle hash) { return py::str(sp::builtin("format")(hash, "x")); }

py::object make_cache(py::ssize_t maxlen) { return sp::cached_attr(kModule, "Cache")(maxlen); }

py::str interval_label(double left, double right, bool use_int_bins) {
    // Rounded by Python (half to even) and printed as Python prints.
    py::object round = sp::builtin("round");
    if (use_int_bins) return py::str(round(py::float_(left + (right - left) / 2)));
    return py::str(round(py::float_(left), 2));
}

namespace {

// ---------------------------------------------------------------- bin labels

py::object str_index(py::object index, py::object use_int_bins) {
    if (py::isinstance(index, sp::cached_attr("pandas", "Interval"))) {
        double left = py::float_(index.attr("left")).cast<double>(), right = py::float_(index.attr("right")).cast<double>();
        return interval_label(left, right, py::bool_(use_int_bins));
    }
    return py::str(index);
}


// ---------------------------------------------------------------- bounded cache

py::object entries(py::handle self) { return self.attr("d"); }

void cache_store(py::handle self, py::handle key, py::handle value) {
    py::object d = entries(self);
    if (d.attr("__contains__")(key).cast<bool>()) {
        d.attr("move_to_end")(key);
    } else {
        py::ssize_t maxlen = self.attr("_maxlen").cast<py::ssize_t>();
        if (maxlen < 1) return;  // a cache without room keeps nothing
        if (py::len(d) >= static_cast<size_t>(maxlen)) d.attr("popitem")(py::arg("last") = false);
    }
    d[key] = value;
}

py::object make_cache_class(py::module_ m) {
    py::dict ns;
    ns["__init__"] = sp::method(
        spec("__init__", {{"self"}, {"maxlen", py::int_(32)}, {"items", py::none()}}, "Cache.__init__"),
        [](const sp::Args &a) -> py::object {
            py::object self = a["self"];
            self.attr("_maxlen") = a["maxlen"];
            self.attr("d") = sp::cached_attr("collections", "OrderedDict")();
            if (!a.is_none("items")) {
                for (py::handle item : a["items"]) {
                    auto [key, value] = sp::unpack_pair(item);
                    self[key] = value;
                }
            }
            return py::none();
        });
    ns["maxlen"] = sp::property([](py::object self) { return self.attr("_maxlen"); });
    ns["__getitem__"] = sp::method("__getitem__", [](py::object self, py::args args, py::kwargs) -> py::object {
        py::object d = entries(self);
        d.attr("move_to_end")(args[0]);  // KeyError for a missing key, and nothing moves
        return d[args[0]];
    });
    ns["__setitem__"] = sp::method("__setitem__", [](py::object self, py::args args, py::kwargs) -> py::object {
        cache_store(self, args[0], args[1]);
        return py::none();
    });
    ns["__delitem__"] = sp::method("__delitem__", [](py::object self, py::args args, py::kwargs) -> py::object {
        entries(self).attr("__delitem__")(args[0]);
        return py::none();
    });
    // Iterates over a copy of the keys: the mapping views read each entry while iterating, and
    // a read moves it, which would break iteration over the live dictionary.
    ns["__iter__"] = sp::method("__iter__", [](py::object self, py::args, py::kwargs) -> py::object {
        return py::iter(sp::builtin("list")(entries(self)));
    });
    ns["__len__"] = sp::method("__len__", [](py::object self, py::args, py::kwargs) -> py::object {
        return py::int_(py::len(entries(self)));
    });
    // A hit counts as a use, exactly like a read.
    ns["__contains__"] = sp::method("__contains__", [](py::object self, py::args args, py::kwargs) -> py::object {
        py::object d = entries(self);
        if (!d.attr("__contains__")(args[0]).cast<bool>()) return py::bool_(false);
        d.attr("move_to_end")(args[0]);
        return py::bool_(true);
    });
    ns["__repr__"] = sp::method("__repr__", [](py::object self, py::args, py::kwargs) -> py::object {
        return py::str("Cache(maxlen={}, {})").format(self.attr("_maxlen"), sp::builtin("dict")(entries(self)));
    });
    py::object base = sp::cached_attr("collections.abc", "MutableMapping");
    return sp::make_abc(m, "Cache", py::make_tuple(base), ns,
                        "A mapping of bounded size that forgets its least recently used entry.");
}

// ---------------------------------------------------------------- JSON encoder

py::object make_encoder_class(py::module_ m) {
    py::object encoder = sp::cached_attr("json", "JSONEncoder");
    py::dict ns;
    ns["default"] = sp::method(spec("default", {{"self"}, {"obj"}}, "PdEncoder.default"),
                               [encoder](const sp::Args &a) -> py::object {
                                   py::object obj = a["obj"];
                                   if (obj.is(sp::cached_attr("pandas", "NaT"))) return py::str("NaT");
                                   if (py::isinstance(obj, sp::cached_attr("pandas", "Timestamp"))) return py::str(obj);
                                   return encoder.attr("default")(a["self"], obj);
                               });
    return sp::make_class(m, "PdEncoder", py::make_tuple(encoder), ns);
}

// ---------------------------------------------------------------- conditional probability tables

// The class of every row of a pooled column, as codes 0..count-1 in ascending class order.
struct Classes {
    std::vector<int64_t> codes;
    size_t count = 0;
};

// Categorical: a class per distinct value (equal values are one class); missing values form
// one class of their own, ordered after every value.
Classes categorical_classes(py::object pooled) {
    sp::Codes factorized = sp::factorize(pooled);
    const auto &raw = factorized.codes;
    py::list uniques = sp::builtin("list")(factorized.uniques);
    const size_t distinct = py::len(uniques);
    // Ascending order of the classes; values that cannot be ordered raise the interpreter's error.
    py::list order = sp::builtin("sorted")(sp::builtin("range")(distinct), py::arg("key") = uniques.attr("__getitem__"));
    std::vector<int64_t> rank(distinct);
    for (size_t i = 0; i < distinct; ++i) rank[order[i].cast<size_t>()] = static_cast<int64_t>(i);
    Classes classes;
    const auto n = static_cast<size_t>(raw.size());
    classes.codes.resize(n);
    const int64_t *codes = raw.data();
    bool missing = false;
    for (size_t i = 0; i < n; ++i) {
        if (codes[i] < 0) {
            missing = true;
            classes.codes[i] = static_cast<int64_t>(distinct);
        } else {
            classes.codes[i] = rank[static_cast<size_t>(codes[i])];
        }
    }
    classes.count = distinct + (missing ? 1 : 0);
    return classes;
}

// Continuous: the bin number of every value among quantile edges of the pooled values (the
// quantiles at 0, 1/n, ..., (n-1)/n; a value counts the edges at or below it). The classes are
// the bin numbers that occur in the pooled values, so both datasets are indexed by the same
// bins. Missing values form one class after every bin.
Classes continuous_classes(py::object pooled, int64_t bins) {
    py::module_ np = sp::numpy();
    py::array_t<double> values = np.attr("asarray")(pooled, py::arg("dtype") = "float64");
    values = sp::as_contiguous<double>(values);
    const auto n = static_cast<size_t>(values.size());
    const double *data = values.data();
    py::array present = np.attr("ascontiguousarray")(values[np.attr("isnan")(values).attr("__invert__")()]);
    std::vector<double> edges;
    if (py::len(present) > 0 && bins > 0) {
        py::object fractions = np.attr("arange")(bins) / py::int_(bins);
        py::array_t<double> quantiles = np.attr("quantile")(present, fractions);
        quantiles = sp::as_contiguous<double>(quantiles);
        edges.assign(quantiles.data(), quantiles.data() + quantiles.size());
    }
    std::vector<int64_t> bin(n);
    const auto missing_bin = static_cast<int64_t>(edges.size()) + 1;
    {
        py::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) {
            bin[i] = std::isnan(data[i]) ? missing_bin
                                         : static_cast<int64_t>(std::upper_bound(edges.begin(), edges.end(), data[i]) -
                                                                edges.begin());
        }
    }
    std::vector<int64_t> index(static_cast<size_t>(missing_bin) + 1, -1);
    for (int64_t b : bin) index[static_cast<size_t>(b)] = 0;
    Classes classes;
    for (auto &slot : index) {
        if (slot == 0) slot = static_cast<int64_t>(classes.count++);
    }
    classes.codes.resize(n);
    for (size_t i = 0; i < n; ++i) classes.codes[i] = index[static_cast<size_t>(bin[i])];
    return classes;
}

Classes classify(py::object pooled, bool categorical, int64_t bins) {
    return categorical ? categorical_classes(pooled) : continuous_classes(pooled, bins);
}

py::array conditional_table(const Classes &target, const Classes &feature, size_t begin, size_t end) {
    py::array_t<double> table({target.count, feature.count});
    const size_t n = end - begin;
    double *out = table.mutable_data();
    {
        py::gil_scoped_release release;
        k::conditional_table(target.codes.data() + begin, feature.codes.data() + begin, n, target.count,
                             feature.count, out);
    }
    return table;
}

py::object pool(py::object base_values, py::object comparison_values) {
    py::module_ np = sp::numpy();
    return np.attr("concatenate")(py::make_tuple(np.attr("asarray")(base_values), np.attr("asarray")(comparison_values)));
}

// One feature of the tables: read natively (its class counting runs in parallel without the
// lock), or classed through pandas and numpy like any other column.
struct FeatureTables {
    py::object name;
    k::ConceptColumn column;
    k::ConceptTables tables;
    bool native = false;
    std::vector<py::object> keep;  // arrays the native column reads
    std::vector<int64_t> class_a, class_b;  // text: the class of each code
    py::object base_table, comparison_table;  // the tables made the general way
};

// Whole numbers, reals or text of both datasets, or nothing (the general way).
enum class Reading { none, reals, whole, text };
Reading reading_of(const py::array &a, const py::array &b, bool categorical) {
    auto kind = [categorical](const py::array &x) {
        if (x.ndim() != 1) return Reading::none;
        char c = sp::dtype_kind(x);
        bool whole = c == 'i' || (c == 'u' && x.itemsize() < 8);
        if (categorical) return whole ? Reading::whole : c == 'O' ? Reading::text : Reading::none;
        return whole || (c == 'f' && x.itemsize() == 8) ? Reading::reals : Reading::none;
    };
    Reading ra = kind(a);
    return ra == kind(b) ? ra : Reading::none;
}

// The text classes of a feature: both datasets' texts pooled and sorted as the interpreter
// orders them, each code's class, and the missing values (None, NaN, pd.NA) one class after them.
void text_classes(FeatureTables &f, const sp::TextCodes &a, const sp::TextCodes &b) {
    py::dict index;
    py::list pooled;
    for (const py::list *uniques : {&a.uniques, &b.uniques})
        for (py::handle u : *uniques)
            if (!index.contains(u)) {
                index[u] = py::int_(py::len(pooled));
                pooled.append(u);
            }
    py::list order = sp::builtin("sorted")(sp::builtin("range")(py::len(pooled)), py::arg("key") = pooled.attr("__getitem__"));
    std::vector<int64_t> rank(py::len(pooled));
    for (size_t r = 0; r < rank.size(); ++r) rank[order[r].cast<size_t>()] = static_cast<int64_t>(r);
    for (py::handle u : a.uniques) f.class_a.push_back(rank[index[u].cast<size_t>()]);
    for (py::handle u : b.uniques) f.class_b.push_back(rank[index[u].cast<size_t>()]);
    f.column.code_a = a.codes.data();
    f.column.code_b = b.codes.data();
    f.column.code_class_a = f.class_a.data();
    f.column.code_class_b = f.class_b.data();
    f.column.missing_class = rank.size();
    f.column.code_classes = rank.size() + (a.has_missing || b.has_missing ? 1 : 0);
    f.keep.push_back(a.codes);
    f.keep.push_back(b.codes);
}

// Both sides' values as contiguous arrays of T, kept alive by the feature, for the kernel to read.
template <typename T>
void read_natively(FeatureTables &f, const py::array &a, const py::array &b, const T *&values_a, const T *&values_b) {
    auto ca = sp::as_contiguous<T>(a), cb = sp::as_contiguous<T>(b);
    values_a = ca.data();
    values_b = cb.data();
    f.keep = {ca, cb};
    f.native = true;
}

py::array table_array(const std::vector<double> &values, size_t rows, size_t cols) {
    py::array_t<double> table({rows, cols});
    std::copy(values.begin(), values.end(), table.mutable_data());
    return table;
}

py::dict calculate_conditional_probs(py::object base, py::object comparison, int64_t bins) {
    py::object base_target = base.attr("target"), comparison_target = comparison.attr("target");
    const size_t base_rows = py::len(base_target);
    const size_t all_rows = base_rows + py::len(comparison_target);
    py::object targets = pool(base_target, comparison_target);
    // Each dataset's own answer decides how its target is classed.
    const bool base_categorical = py::bool_(base.attr("is_target_categorical")());
    const bool comparison_categorical = py::bool_(comparison.attr("is_target_categorical")());
    Classes base_classes = classify(targets, base_categorical, bins);
    Classes comparison_classes =
        comparison_categorical == base_categorical ? base_classes : classify(targets, comparison_categorical, bins);

    py::tuple categorical = sp::builtin("tuple")(base.attr("categorical_features"));
    std::vector<FeatureTables> features;
    std::vector<std::pair<py::object, py::array>> base_texts, comparison_texts;
    std::vector<size_t> text_features;
    for (py::handle name : base.attr("feature_names")) {
        py::object base_values = base.attr("feature")(name);
        py::object comparison_values = comparison.attr("feature")(name);
        const size_t feature_base_rows = py::len(base_values);
        const size_t feature_all_rows = feature_base_rows + py::len(comparison_values);
        if (feature_base_rows != base_rows || feature_all_rows != all_rows)
            sp::raise_value_error("Feature " + std::string(py::str(name)) + " and the target differ in length");
        FeatureTables &f = features.emplace_back();
        f.name = py::reinterpret_borrow<py::object>(name);
        const bool is_categorical = categorical.contains(name);
        f.column.na = base_rows;
        f.column.nb = all_rows - base_rows;
        // Categorical columns of texts are classed from their category codes, without an object per row.
        if (is_categorical) {
            std::optional<sp::TextCodes> ca = sp::categorical_text_codes(base_values);
            std::optional<sp::TextCodes> cb = ca ? sp::categorical_text_codes(comparison_values) : std::nullopt;
            if (ca && cb) {
                text_classes(f, *ca, *cb);
                f.native = true;
                continue;
            }
        }
        py::array a = sp::as_array(base_values), b = sp::as_array(comparison_values);
        switch (reading_of(a, b, is_categorical)) {
            case Reading::reals:
                read_natively<double>(f, a, b, f.column.real_a, f.column.real_b);
                break;
            case Reading::whole:
                read_natively<int64_t>(f, a, b, f.column.whole_a, f.column.whole_b);
                break;
            case Reading::text:
                text_features.push_back(features.size() - 1);
                base_texts.emplace_back(f.name, a);
                comparison_texts.emplace_back(f.name, b);
                break;
            case Reading::none:
                break;
        }
        if (!f.native && reading_of(a, b, is_categorical) != Reading::text) {
            Classes classes = classify(pool(base_values, comparison_values), is_categorical, bins);
            f.base_table = conditional_table(base_classes, classes, 0, base_rows);
            f.comparison_table = conditional_table(comparison_classes, classes, base_rows, all_rows);
        }
    }
    if (!text_features.empty()) {
        auto codes_a = sp::dataset_text_codes(base, base_texts, true);
        auto codes_b = sp::dataset_text_codes(comparison, comparison_texts, true);
        for (size_t t = 0; t < text_features.size(); ++t) {
            FeatureTables &f = features[text_features[t]];
            if (codes_a[t] && codes_b[t]) {
                text_classes(f, *codes_a[t], *codes_b[t]);
                f.native = true;
            } else {
                // Other objects among the texts: classed the general way.
                Classes classes = classify(pool(base.attr("feature")(f.name), comparison.attr("feature")(f.name)), true, bins);
                f.base_table = conditional_table(base_classes, classes, 0, base_rows);
                f.comparison_table = conditional_table(comparison_classes, classes, base_rows, all_rows);
            }
        }
    }
    {
        py::gil_scoped_release release;
        const int64_t *target_a = base_classes.codes.data(), *target_b = comparison_classes.codes.data() + base_rows;
        k::for_tasks(features.size(), k::worker_count(), [&](size_t i) {
            FeatureTables &f = features[i];
            if (f.native)
                k::concept_tables(f.column, target_a, base_classes.count, target_b, comparison_classes.count, bins, f.tables);
        });
    }
    py::dict result;
    for (FeatureTables &f : features) {
        if (f.native) {
            f.base_table = table_array(f.tables.table_a, base_classes.count, f.tables.classes);
            f.comparison_table = table_array(f.tables.table_b, comparison_classes.count, f.tables.classes);
        }
        result[f.name] = py::make_tuple(f.base_table, f.comparison_table);
    }
    return result;
}

// The table of one dataset from its class counts and aligned class lists: rows are the target
// classes and columns the feature classes, each in ascending order.
py::array conditionals_from_counter(py::object target_counter, py::object feature_counter, py::object target_values,
                                    py::object feature_values) {
    py::list target_keys = sp::builtin("sorted")(target_counter.attr("keys")());
    py::list feature_keys = sp::builtin("sorted")(feature_counter.attr("keys")());
    auto positions = [](py::list keys, py::object values) {
        py::dict index;
        for (size_t i = 0; i < py::len(keys); ++i) {
            if (!index.contains(keys[i])) index[keys[i]] = py::int_(i);
        }
        std::vector<int64_t> codes;
        for (py::handle value : values) {
            if (index.contains(value)) {
                codes.push_back(index[value].cast<int64_t>());
            } else {
                // Keys that do not hash alike (NaN objects): the first key equal to the value.
                codes.push_back(keys.attr("index")(value).cast<int64_t>());
            }
        }
        return codes;
    };
    std::vector<int64_t> target_codes = positions(target_keys, target_values);
    std::vector<int64_t> feature_codes = positions(feature_keys, feature_values);
    const size_t rows = py::len(target_keys), cols = py::len(feature_keys);
    std::vector<int64_t> joint(rows * cols);
    k::joint_counts(target_codes.data(), feature_codes.data(), std::min(target_codes.size(), feature_codes.size()),
                    rows, cols, joint.data());
    py::array_t<double> table({rows, cols});
    double *out = table.mutable_data();
    const auto target_total = static_cast<double>(target_codes.size());
    const auto feature_total = static_cast<double>(feature_codes.size());
    for (size_t c = 0; c < cols; ++c) {
        // The feature shares come from the given counts; a count of 0 or no rows gives NaN.
        double share = py::float_(feature_counter[feature_keys[c]]).cast<double>() / feature_total;
        for (size_t r = 0; r < rows; ++r) out[r * cols + c] = (static_cast<double>(joint[r * cols + c]) / target_total) / share;
    }
    return table;
}

}  // namespace

void publish(py::module_ m) {
    m.doc() = "Dataset helpers: conditional probability tables, table hashes, bin labels and a bounded cache";
    // The declared types of the helpers' parameters and results.
    const auto required = sp::no_default();
    const auto plain = sp::Kind::positional_or_keyword;
    py::object any = sp::typing("Any"), integer = sp::builtin("int"), array = sp::deferred_attr("numpy", "ndarray");
    py::object counts = sp::typing("Dict")[py::make_tuple(any, integer)];
    py::object values = sp::typing("List")[any];
    py::object tables = sp::deferred([] {
        py::object array = sp::cached_attr("numpy", "ndarray");
        return sp::typing("Dict")[py::make_tuple(sp::builtin("str"), sp::typing("Tuple")[py::make_tuple(array, array)])];
    });
    sp::def(m, spec("hash_columns", {{"row"}}), [](const sp::Args &a) -> py::object { return row_hash(a["row"]); });
    sp::def(m, spec("hash_pandas_df", {{"df"}}),
            [](const sp::Args &a) -> py::object { return hash_pandas_df(a["df"]); });
    sp::def(m,
            spec("str_index", {{"index"}, {"use_int_bins", required, plain, sp::builtin("bool")}}, nullptr,
                 "Convert index value to a string\n\n    For an interval, the left-hand side is used as the boundary\n    ",
                 sp::builtin("str")),
            [](const sp::Args &a) { return str_index(a["index"], a["use_int_bins"]); });
    make_cache_class(m);
    make_encoder_class(m);
    sp::def(m,
            spec("calculate_conditional_probs",
                 {{"base_dataset"}, {"comparison_dataset"}, {"number_of_bins", py::int_(10), plain, integer}}, nullptr,
                 nullptr, tables),
            [](const sp::Args &a) -> py::object {
                return calculate_conditional_probs(a["base_dataset"], a["comparison_dataset"],
                                                   a.get<int64_t>("number_of_bins"));
            });
    sp::def(m,
            spec("calculate_conditionals_from_counter",
                 {{"target_counter", required, plain, counts},
                  {"feature_counter", required, plain, counts},
                  {"target_values", required, plain, values},
                  {"feature_values", required, plain, values}},
                 nullptr, nullptr, array),
            [](const sp::Args &a) -> py::object {
                return conditionals_from_counter(a["target_counter"], a["feature_counter"], a["target_values"],
                                                 a["feature_values"]);
            });
}

}  // namespace ruko::datasets::utils
