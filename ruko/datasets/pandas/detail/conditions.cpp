#include "ruko/datasets/pandas/detail/conditions.h"

#include <climits>
#include <cstdint>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kernels/condition.h"
#include "kernels/pointer_codes.h"
#include "ruko/support/arrays.h"
#include "ruko/support/text_codes.h"
#include "ruko/support/values.h"

namespace ruko::datasets::pandas::conditions {

namespace sp = ruko::support;
namespace k = ruko::kernels::condition;
namespace kn = ruko::kernels;

namespace {

// ---------------------------------------------------------------- column conversion

// One converted column: the view the kernel reads and the Python objects that own its memory.
struct Holder {
    k::ColumnView view;
    std::vector<py::object> owners;
    bool timestamps = false;  // integer nanoseconds of a date column: values compared with it are read as timestamps
};

// Whether the dtype's missing value is pandas' NA, which comparisons propagate as unknown.
bool na_dtype(py::object dtype) {
    return py::getattr(dtype, "na_value", py::none()).is(sp::cached_attr("pandas", "NA"));
}

// A Python int beyond int64: exact up to 2**127 in magnitude, else the nearest double (an infinity
// of its sign beyond the double range).
k::Value wide_value(py::handle integer) {
    py::object high = py::reinterpret_borrow<py::object>(integer).attr("__rshift__")(64);
    if (auto top = sp::as_int64(high)) {
        unsigned long long low = PyLong_AsUnsignedLongLongMask(integer.ptr());
        if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
        auto bits = (static_cast<unsigned __int128>(static_cast<uint64_t>(*top)) << 64) | low;
        return k::Value::whole(static_cast<k::Whole>(bits));
    }
    return k::Value::floating(sp::int_as_double(integer));
}

k::Value to_value(py::handle item) {
    if (py::isinstance<py::str>(item)) {
        try {
            return k::Value::text(std::string(sp::utf8_view(item)));
        } catch (py::error_already_set &) {
            return k::Value::other();  // a lone surrogate: no UTF-8 text to compare
        }
    }
    if (py::isinstance<py::bool_>(item)) return k::Value::boolean(item.is(py::handle(Py_True)));
    if (py::isinstance<py::int_>(item)) {
        if (auto v = sp::as_int64(item)) return k::Value::integer(*v);
        return wide_value(item);
    }
    if (py::isinstance<py::float_>(item)) return k::Value::floating(sp::as_double(item));
    // numpy scalars and other numbers
    if (py::isinstance(item, sp::cached_attr("numpy", "bool_"))) return k::Value::boolean(sp::truthy(item));
    if (py::isinstance(item, sp::cached_attr("numbers", "Integral"))) return to_value(py::int_(py::reinterpret_borrow<py::object>(item)));
    if (py::isinstance(item, sp::cached_attr("numbers", "Real"))) return k::Value::floating(py::float_(py::reinterpret_borrow<py::object>(item)));
    return k::Value::other();
}

template <typename T> void set_numeric(Holder &h, py::object values, k::Storage storage) {
    auto array = sp::as_contiguous<T>(values);
    h.view.storage = storage;
    h.view.data = array.data();
    h.view.length = static_cast<size_t>(array.size());
    h.owners.push_back(array);
}

void set_codes(Holder &h, py::object codes, py::object labels) {
    py::array array = sp::as_c_contiguous(codes);
    switch (array.itemsize()) {
        case 1: h.view.storage = k::Storage::codes8; break;
        case 2: h.view.storage = k::Storage::codes16; break;
        case 4: h.view.storage = k::Storage::codes32; break;
        default:
            array = sp::as_contiguous<int64_t>(array);
            h.view.storage = k::Storage::codes64;
    }
    h.view.data = array.data();
    h.view.length = static_cast<size_t>(array.size());
    h.owners.push_back(array);
    for (py::handle item : labels) h.view.labels.push_back(to_value(item));
}

bool missing_object(py::handle o) {
    if (o.is_none()) return true;
    if (py::isinstance<py::float_>(o)) return std::isnan(sp::as_double(o));
    return o.is(sp::cached_attr("pandas", "NA")) || o.is(sp::cached_attr("pandas", "NaT"));
}

// Factorises a column of Python objects (codes in order of first appearance, -1 for missing).
// The rows are read as references on worker threads; only the distinct references are looked at
// as objects, so repeated references to one text cost no interpreter work. Returns false (and
// converts nothing) when a value cannot be hashed, or when the column holds more than
// `most_references` distinct references.
bool factorize_objects(Holder &h, py::object values, size_t most_references = SIZE_MAX) {
    if (!py::isinstance<py::array>(values)) return false;
    py::array array = sp::as_c_contiguous(values);
    if (array.dtype().kind() != 'O' || array.ndim() != 1 || array.size() >= INT32_MAX) return false;
    const size_t n = static_cast<size_t>(array.size());
    auto *cells = static_cast<const void *const *>(array.data());
    std::optional<std::vector<const void *>> found;
    sp::without_gil([&] { found = kn::distinct_references_up_to(cells, n, most_references); });
    if (!found) return false;
    const std::vector<const void *> &distinct = *found;
    std::unordered_map<const void *, int32_t> codes_of;
    py::dict by_value;
    std::vector<k::Value> labels;
    for (const void *reference : distinct) {
        py::handle o(static_cast<PyObject *>(const_cast<void *>(reference)));
        int32_t code = -1;
        if (!missing_object(o)) {
            // A value whose hash or comparison raises leaves the column to the general path.
            py::object found;
            try {
                found = sp::dict_item_or_null(by_value, o);
            } catch (py::error_already_set &) {
                return false;
            }
            if (found) {
                code = found.cast<int32_t>();
            } else {
                code = static_cast<int32_t>(labels.size());
                labels.push_back(to_value(o));
                try {
                    by_value[o] = py::int_(code);
                } catch (py::error_already_set &) {
                    return false;
                }
            }
        }
        codes_of.emplace(reference, code);
    }
    // A few distinct values (the usual text column) take one byte per row.
    py::array codes;
    if (labels.size() <= INT8_MAX) {
        py::array_t<int8_t> small(static_cast<py::ssize_t>(n));
        int8_t *out = small.mutable_data();
        sp::without_gil([&] { kn::reference_codes(cells, n, codes_of, out); });
        h.view.storage = k::Storage::codes8;
        codes = small;
    } else {
        py::array_t<int32_t> wide(static_cast<py::ssize_t>(n));
        int32_t *out = wide.mutable_data();
        sp::without_gil([&] { kn::reference_codes(cells, n, codes_of, out); });
        h.view.storage = k::Storage::codes32;
        codes = wide;
    }
    h.view.data = codes.data();
    h.view.length = n;
    h.view.labels = std::move(labels);
    h.owners.push_back(codes);
    h.owners.push_back(array);
    return true;
}

// Marks the rows whose `valid` byte is 0 as missing.
void set_valid(Holder &h, py::object valid) {
    auto v = sp::as_contiguous<uint8_t>(valid);
    h.view.valid = v.data();
    h.owners.push_back(v);
}

// Integer ticks of a date or time-span column: NaT (the smallest int64) is missing.
void set_ticks(Holder &h, py::object ticks) {
    set_numeric<int64_t>(h, ticks, k::Storage::int64);
    set_valid(h, ticks.attr("__ne__")(py::int_(LLONG_MIN)).attr("view")(sp::cached_attr("numpy", "uint8")));
}

py::object as_list(py::object values) {
    if (py::hasattr(values, "tolist")) return values.attr("tolist")();
    return py::list(values);
}

// pandas' "string" dtype stored as Python objects, whose factorize tells texts apart only up to
// a NUL character; pyarrow's storage keeps them apart.
bool python_strings(py::handle dtype) {
    return py::isinstance(dtype, sp::cached_attr("pandas", "StringDtype")) &&
           py::str(dtype.attr("storage")).equal(py::str("python"));
}

// Codes the texts of such a column by all their characters (missing values -1); false when it
// holds anything else. The usual column, a few texts each held by many rows, is coded by its
// references as an object column is; one of many distinct objects (a text per row, as a file
// reader makes them) by the texts themselves, which reads each object once instead of looking
// each up as a key.
bool code_python_strings(Holder &h, py::object series) {
    py::object objects = sp::attr_or_null(series.attr("array"), py::str("_ndarray"));
    const size_t rows = py::len(series);
    if (objects && factorize_objects(h, objects, std::max<size_t>(rows / 16, 64))) return true;
    std::optional<sp::TextCodes> coded = sp::text_codes_with_missing(series, true);
    if (!coded) return false;
    set_codes(h, coded->codes, coded->uniques);
    return true;
}

// Converts one pandas column: numeric data in place (zero-copy where contiguous), nullable
// numbers with a validity mask, categories by their codes, everything else factorised.
std::shared_ptr<Holder> convert(py::object series) {
    auto h = std::make_shared<Holder>();
    py::object numpy = sp::numpy();
    py::object dtype = series.attr("dtype");
    if (py::isinstance(dtype, sp::cached_attr("pandas", "CategoricalDtype"))) {
        py::object cat = series.attr("cat");
        set_codes(*h, cat.attr("codes").attr("to_numpy")(), as_list(cat.attr("categories")));
        h->view.categorical = true;
        h->view.ordered = py::bool_(cat.attr("ordered"));
        return h;
    }
    bool plain = py::isinstance(dtype, sp::cached_attr("numpy", "dtype"));
    std::string kind = py::str(dtype.attr("kind"));
    if (kind == "M") {
        // Timestamps compare as integer nanoseconds (UTC for zoned columns, whatever the stored
        // unit); NaT is missing.
        set_ticks(*h, series.attr("dt").attr("as_unit")("ns").attr("array").attr("asi8"));
        h->timestamps = true;
        return h;
    }
    if (plain) {
        py::object values = series.attr("to_numpy")();
        int64_t itemsize = dtype.attr("itemsize").cast<int64_t>();
        if (kind == "f" && itemsize == 8) set_numeric<double>(*h, values, k::Storage::float64);
        else if (kind == "f" && itemsize == 4) set_numeric<float>(*h, values, k::Storage::float32);
        else if (kind == "f") set_numeric<double>(*h, values, k::Storage::float64);
        else if (kind == "i" || (kind == "u" && itemsize < 8)) set_numeric<int64_t>(*h, values, k::Storage::int64);
        else if (kind == "u") set_numeric<uint64_t>(*h, values, k::Storage::uint64);
        else if (kind == "b") set_numeric<uint8_t>(*h, values.attr("view")(numpy.attr("uint8")), k::Storage::boolean);
        else if (kind == "m") {
            // Time spans compare as their integer ticks.
            set_ticks(*h, values.attr("view")(numpy.attr("int64")));
        } else if (!(kind == "O" && factorize_objects(*h, values))) {
            py::tuple fact = sp::pandas().attr("factorize")(series);
            set_codes(*h, fact[0], as_list(fact[1]));
        }
        return h;
    }
    if (kind == "i" || kind == "u" || kind == "f" || kind == "b") {
        // Nullable numbers: values with a validity mask.
        py::object valid = series.attr("notna")().attr("to_numpy")(py::arg("dtype") = numpy.attr("uint8"));
        if (kind == "b") {
            py::object values = series.attr("to_numpy")(py::arg("dtype") = numpy.attr("uint8"), py::arg("na_value") = 0);
            set_numeric<uint8_t>(*h, values, k::Storage::boolean);
        } else if (kind == "u" && dtype.attr("itemsize").cast<int64_t>() == 8) {
            py::object values = series.attr("to_numpy")(py::arg("dtype") = numpy.attr("uint64"), py::arg("na_value") = 0);
            set_numeric<uint64_t>(*h, values, k::Storage::uint64);
        } else if (kind == "f" || kind == "u") {
            py::object values = series.attr("to_numpy")(py::arg("dtype") = numpy.attr("float64"),
                                                        py::arg("na_value") = numpy.attr("nan"));
            set_numeric<double>(*h, values, k::Storage::float64);
        } else {
            py::object values = series.attr("to_numpy")(py::arg("dtype") = numpy.attr("int64"), py::arg("na_value") = 0);
            set_numeric<int64_t>(*h, values, k::Storage::int64);
        }
        set_valid(*h, valid);
        h->view.nullable = na_dtype(dtype);
        return h;
    }
    if (!(python_strings(dtype) && code_python_strings(*h, series))) {
        py::tuple fact = sp::pandas().attr("factorize")(series);
        set_codes(*h, fact[0], as_list(fact[1]));
    }
    h->view.nullable = na_dtype(dtype);
    return h;
}

// ---------------------------------------------------------------- errors

struct Failure {
    bool failed = false;
    k::ConditionError::Kind kind = k::ConditionError::Kind::syntax;
    std::string message, name;
    void capture(const k::ConditionError &e) {
        failed = true;
        kind = e.kind();
        message = e.what();
        name = e.name();
    }
};

[[noreturn]] void raise(const Failure &f) {
    switch (f.kind) {
        case k::ConditionError::Kind::syntax: sp::raise_value_error(f.message);
        case k::ConditionError::Kind::type: sp::raise_type_error(f.message);
        case k::ConditionError::Kind::unknown_name: {
            // The interpreter's NameError, as pandas' own evaluator reports it.
            py::object error = sp::cached_attr("pandas.errors", "UndefinedVariableError")(f.name);
            sp::raise_exception(error);
        }
    }
    sp::raise_value_error(f.message);
}

std::shared_ptr<const k::Condition> parse(const std::string &text) {
    try {
        return k::Condition::parse(text);
    } catch (const k::ConditionError &e) {
        Failure f;
        f.capture(e);
        raise(f);
    }
}

// Names resolved against the converted columns of one call.
struct Snapshot : k::Columns {
    std::unordered_map<std::string, std::shared_ptr<Holder>> columns;
    // Literals compared with date columns, read as timestamps: column name and value key -> ticks.
    std::unordered_map<std::string, k::Value> timestamps;

    const k::ColumnView *find(const std::string &name) const override {
        auto it = columns.find(name);
        return it == columns.end() ? nullptr : &it->second->view;
    }
    const k::Value *literal(const std::string &name, const k::Value &v) const override {
        auto it = timestamps.find(name + "\x1f" + v.key());
        return it == timestamps.end() ? nullptr : &it->second;
    }

    // pandas reads a text or number compared with a date column as a timestamp (UTC when it
    // names a zone); this converts every such literal of the condition before evaluation.
    void read_timestamps(const k::Condition &condition) {
        for (const k::Node &node : condition.nodes()) {
            if (node.kind != k::Node::Kind::compare) continue;
            read_timestamps(node.left, node.right);
            read_timestamps(node.right, node.left);
        }
    }

  private:
    void read_timestamps(const k::Operand &column, const k::Operand &other) {
        if (column.kind != k::Operand::Kind::name) return;
        auto it = columns.find(column.name);
        if (it == columns.end() || !it->second->timestamps) return;
        if (other.kind == k::Operand::Kind::literal) read_timestamp(column.name, other.value);
        if (other.kind == k::Operand::Kind::list)
            for (const k::Value &item : other.items) read_timestamp(column.name, item);
    }

    void read_timestamp(const std::string &name, const k::Value &v) {
        py::object text;
        if (v.kind == k::Value::Kind::text) text = py::str(v.s);
        else if (v.kind == k::Value::Kind::integer) text = py::str(py::int_(v.i));
        else if (v.kind == k::Value::Kind::wide) text = py::str(py::float_(v.as_double()));
        else if (v.kind == k::Value::Kind::floating && !std::isnan(v.f)) text = py::str(py::float_(v.f));
        else return;
        py::object stamp = sp::cached_attr("pandas", "Timestamp")(text);
        if (stamp.is(sp::cached_attr("pandas", "NaT"))) return;
        if (!stamp.attr("tz").is_none()) stamp = stamp.attr("tz_convert")("UTC");
        timestamps[name + "\x1f" + v.key()] = k::Value::integer(stamp.attr("value").cast<int64_t>());
    }
};

bool has_column(py::object frame, const std::string &name) {
    py::object columns = frame.attr("columns");
    return py::bool_(columns.attr("__contains__")(py::str(name)));
}

py::array new_mask(size_t rows) { return py::array_t<bool>(static_cast<py::ssize_t>(rows)); }

}  // namespace

// ---------------------------------------------------------------- the evaluator

class ConditionEvaluator {
  public:
    explicit ConditionEvaluator(py::object frame)
        : frame_(std::move(frame)), rows_(py::len(frame_)), parsed_(256), clauses_(clause_capacity(rows_)) {}

    py::array mask(const std::string &text) {
        py::array out = new_mask(rows_);
        run(text, static_cast<uint8_t *>(out.mutable_data()));
        return out;
    }

    size_t count(const std::string &text) {
        std::vector<uint8_t> out(rows_);
        run(text, out.data());
        return k::count(out.data(), rows_);
    }

    void clear() {
        // The converted columns and parsed conditions are touched only with the interpreter lock
        // held; the clause masks only under the mutex.
        std::unordered_map<std::string, std::shared_ptr<Holder>> dropped;
        dropped.swap(columns_);
        parsed_.clear();
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            clauses_.clear();
        }
        // `dropped` releases its Python buffers here, with the interpreter lock held.
    }

    py::dict info() const {
        py::dict d;
        d["rows"] = rows_;
        d["conditions"] = parsed_.size();
        d["clauses"] = clauses_.size();
        d["columns"] = columns_.size();
        return d;
    }

    py::object frame() const { return frame_; }

  private:
    static size_t clause_capacity(size_t rows) {
        // Up to 32 MiB of clause masks per table, between 8 and 256 of them.
        size_t by_size = (size_t(32) << 20) / std::max<size_t>(rows, 1);
        return std::clamp<size_t>(by_size, 8, 256);
    }

    void run(const std::string &text, uint8_t *out) {
        auto condition = parsed_.find(text);
        if (!condition) {
            condition = parse(text);
            parsed_.store(text, condition);
        }
        Snapshot snapshot;
        for (const std::string &name : condition->names()) {
            auto it = columns_.find(name);
            if (it == columns_.end()) {
                if (!has_column(frame_, name)) continue;  // a constant, or the kernel's unknown-name error
                py::object series = frame_[py::str(name)];
                if (!py::isinstance(series, sp::cached_attr("pandas", "Series")))
                    sp::raise_value_error("Column name `" + name + "` is not unique in the table");
                it = columns_.emplace(name, convert(series)).first;
            }
            snapshot.columns.emplace(name, it->second);
        }
        snapshot.read_timestamps(*condition);
        Failure failure;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                k::evaluate(*condition, snapshot, rows_, out, &clauses_);
            } catch (const k::ConditionError &e) {
                failure.capture(e);
            }
        }
        if (failure.failed) raise(failure);
    }

    py::object frame_;
    size_t rows_;
    k::LruCache<k::Condition> parsed_;
    k::LruCache<k::Mask> clauses_;
    std::unordered_map<std::string, std::shared_ptr<Holder>> columns_;
    std::mutex mutex_;
};

py::object make_evaluator(py::object frame) { return py::type::of<ConditionEvaluator>()(frame); }

py::array evaluator_mask(py::object evaluator, const std::string &condition) {
    return evaluator.cast<ConditionEvaluator &>().mask(condition);
}

size_t evaluator_count(py::object evaluator, const std::string &condition) {
    return evaluator.cast<ConditionEvaluator &>().count(condition);
}

std::vector<std::string> condition_names(const std::string &condition) { return parse(condition)->names(); }

py::array evaluate(py::object frame, const std::string &condition) {
    ConditionEvaluator one_shot(std::move(frame));
    return one_shot.mask(condition);
}

void bind_evaluator(py::module_ m) {
    // The type outlives a package import that failed half-way; the next import publishes it again.
    if (py::handle known = py::detail::get_type_handle(typeid(ConditionEvaluator), false)) {
        m.attr("ConditionEvaluator") = known;
        return;
    }
    py::class_<ConditionEvaluator> cls(m, "ConditionEvaluator", R"(Evaluates condition texts over one pandas table.

Each column that a condition names is converted once; parsed conditions and the masks of single
clauses are kept in bounded caches, so overlapping conditions are cheap to evaluate.)");
    cls.def(py::init<py::object>(), py::arg("frame"));
    cls.def("mask", &ConditionEvaluator::mask, py::arg("condition"),
            "Boolean array, one element per row in table order: the rows that meet the condition.");
    cls.def("count", &ConditionEvaluator::count, py::arg("condition"), "Number of rows that meet the condition.");
    cls.def("clear", &ConditionEvaluator::clear, "Drops converted columns, parsed conditions and cached masks.");
    cls.def("cache_info", &ConditionEvaluator::info, "Sizes of the evaluator's caches.");
    cls.def_property_readonly("frame", &ConditionEvaluator::frame);
}

void publish(py::module_ m) {
    bind_evaluator(m);

    sp::FunctionSpec spec;
    spec.name = "evaluate_condition";
    spec.doc = "Boolean array of the rows of `frame` that meet `condition` (one element per row, in order).";
    spec.signature = sp::signature({{"frame"}, {"condition"}});
    sp::def(m, spec, [](const sp::Args &a) -> py::object { return evaluate(a["frame"], a.get<std::string>("condition")); });

    sp::FunctionSpec check;
    check.name = "condition_columns";
    check.doc = "Parses `condition` and returns the names it mentions, in text order; ValueError when it is not valid.";
    check.signature = sp::signature({{"condition"}});
    sp::def(m, check, [](const sp::Args &a) -> py::object {
        return py::cast(condition_names(a.get<std::string>("condition")));
    });
}

}  // namespace ruko::datasets::pandas::conditions
