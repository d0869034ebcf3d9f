#include "ruko/support/text_codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/parallel.h"

namespace ruko::support {

namespace {
namespace kn = ruko::kernels;

struct Text {
    const void *data;
    Py_ssize_t length;
    int kind;
};

Text text_of(PyObject *o) { return {PyUnicode_DATA(o), PyUnicode_GET_LENGTH(o), static_cast<int>(PyUnicode_KIND(o))}; }

// Bytes [at, at + n) as one little-endian word, n <= 8. Byte by byte: a short copy into a
// word would stall the load that reads the word back.
std::uint64_t word_at(const unsigned char *at, size_t n) {
    if (n == 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        return word;
    }
    std::uint64_t word = 0;
    for (size_t i = 0; i < n; ++i) word |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return word;
}

size_t byte_count(const Text &t) { return static_cast<size_t>(t.length) * static_cast<size_t>(t.kind); }

// A hash of the stored code units, eight bytes at a time; equal texts share kind and units, so
// they hash alike. Each round is one-to-one (an odd multiplier, then a shift-xor).
std::uint64_t hash_of(const Text &t) {
    const auto *bytes = static_cast<const unsigned char *>(t.data);
    const size_t n = byte_count(t);
    std::uint64_t h = 0x9E3779B97F4A7C15ULL * (n * 4 + static_cast<std::uint64_t>(t.kind));
    for (size_t i = 0; i < n; i += 8) {
        h = (h ^ word_at(bytes + i, std::min<size_t>(8, n - i))) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
    }
    return h;
}

bool same_text(const Text &x, const Text &y) {
    if (x.kind != y.kind || x.length != y.length) return false;
    const auto *a = static_cast<const unsigned char *>(x.data), *b = static_cast<const unsigned char *>(y.data);
    const size_t n = byte_count(x);
    for (size_t i = 0; i < n; i += 8) {
        const size_t k = std::min<size_t>(8, n - i);
        if (word_at(a + i, k) != word_at(b + i, k)) return false;
    }
    return true;
}

// Starts reading an object's header and its first text: a small object may straddle two cache lines.
void fetch_object(const PyObject *o) {
    __builtin_prefetch(o);
    __builtin_prefetch(reinterpret_cast<const char *>(o) + 48);
}

// Python's order of two texts. One-byte texts compare as bytes, which are their code points.
bool text_less(const Text &x, const Text &y) {
    const Py_ssize_t n = std::min(x.length, y.length);
    if (x.kind == 1 && y.kind == 1) {
        const int c = std::memcmp(x.data, y.data, static_cast<size_t>(n));
        return c != 0 ? c < 0 : x.length < y.length;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 a = PyUnicode_READ(x.kind, x.data, i), b = PyUnicode_READ(y.kind, y.data, i);
        if (a != b) return a < b;
    }
    return x.length < y.length;
}

// What coding needs of a row's text: its hash and, for a text of at most eight bytes, its length
// and kind. Such a text takes one round of hash_of, a one-to-one map of its bytes for a given
// length and kind, so equal hashes and shapes are equal texts, told without reading the objects.
struct Key {
    std::uint64_t hash = 0;
    std::uint64_t shape = 0;  // length * 8 + kind for a short text; 0 for a longer one
};
// The shape of a row holding a missing value, which no text has.
constexpr std::uint64_t kMissingShape = ~std::uint64_t{0};

// Whether `o` is a missing value among texts: None, pandas' NA (`na`) or a float NaN (numpy's
// float64 is a float). Reads only the object's type and value, so a worker may test it.
bool is_missing(PyObject *o, const PyObject *na) {
    return o == Py_None || o == na || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
}

Key key_of(PyObject *o) {
    const Text t = text_of(o);
    const bool short_text = byte_count(t) <= 8;
    return {hash_of(t), short_text ? static_cast<std::uint64_t>(t.length) * 8 + static_cast<std::uint64_t>(t.kind) : 0};
}

// The keys of a column's rows; false when a value is not exactly a str or, with `na` (pandas' NA)
// given, a missing value. The rows are split over threads, the objects read ahead: on a large
// column nearly every object misses the cache. The interpreter lock stays with the caller, the
// workers only read text.
bool keys_of(PyObject *const *values, size_t n, std::vector<Key> &keys, const PyObject *na) {
    constexpr size_t kAhead = 16, kRowsPerRange = 25000;
    keys.resize(n);
    const size_t ranges = std::clamp<size_t>(n / kRowsPerRange, 1, kn::worker_count());
    std::vector<char> fine(ranges, 1);
    kn::for_ranges(n, ranges, [&](size_t r, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (i + kAhead < end) fetch_object(values[i + kAhead]);
            PyObject *o = values[i];
            if (i > begin && o == values[i - 1]) {
                keys[i] = keys[i - 1];
                continue;
            }
            if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_READY(o)) {
                if (na && is_missing(o, na)) {
                    keys[i] = {0, kMissingShape};
                    continue;
                }
                fine[r] = 0;
                return;
            }
            keys[i] = key_of(o);
        }
    });
    return std::all_of(fine.begin(), fine.end(), [](char f) { return f != 0; });
}

// Distinct texts by hash (open addressing), each with its code in each of up to two columns (-1
// where not met), so that a second column is coded against the first's texts.
class TextTable {
  public:
    // Codes `values` as column `side` into `codes`: a text new to that column takes its next code
    // and puts its object into `firsts` (kept by the caller while the table lives); for side 1,
    // `to_first` receives with each new code the text's code in column 0, or -2. With `na`
    // (pandas' NA) a missing value takes the code -1 and sets `*missing`. False, the table
    // untouched, when a value is not exactly a str (nor missing).
    bool code(PyObject *const *values, size_t n, int side, std::int32_t *codes, std::vector<PyObject *> &firsts,
              std::vector<std::int64_t> *to_first, const PyObject *na = nullptr, bool *missing = nullptr) {
        std::vector<Key> keys;
        if (!keys_of(values, n, keys, na)) return false;
        firsts_[side] = &firsts;
        // Each row's slot is read ahead, and for a long text the objects to compare.
        constexpr size_t kAhead = 16;
        PyObject *last = nullptr;
        std::int32_t last_code = -1;
        for (size_t i = 0; i < n; ++i) {
            if (i + 2 * kAhead < n) __builtin_prefetch(&slots_[static_cast<size_t>(keys[i + 2 * kAhead].hash) & mask_]);
            if (i + kAhead < n && !keys[i + kAhead].shape) {
                const Slot &ahead = slots_[static_cast<size_t>(keys[i + kAhead].hash) & mask_];
                if (!ahead.free() && ahead.key.hash == keys[i + kAhead].hash) {
                    fetch_object(first_of(ahead));
                    fetch_object(values[i + kAhead]);
                }
            }
            PyObject *o = values[i];
            if (keys[i].shape == kMissingShape) {
                codes[i] = -1;
                *missing = true;
                continue;
            }
            if (o != last) {
                last = o;
                last_code = code_of(o, keys[i], side, to_first);
            }
            codes[i] = last_code;
        }
        return true;
    }

  private:
    struct alignas(32) Slot {
        Key key;
        std::int32_t code[2] = {-1, -1};
        bool free() const { return code[0] < 0 && code[1] < 0; }
    };
    std::vector<Slot> slots_ = std::vector<Slot>(64);
    size_t mask_ = 63, used_ = 0;
    std::vector<PyObject *> *firsts_[2] = {nullptr, nullptr};

    PyObject *first_of(const Slot &s) const { return s.code[0] >= 0 ? (*firsts_[0])[s.code[0]] : (*firsts_[1])[s.code[1]]; }

    // Equal texts have equal byte counts, so both keys are short or both long.
    bool holds(const Slot &s, PyObject *o, const Key &k) const {
        if (s.key.hash != k.hash || s.key.shape != k.shape) return false;
        if (k.shape) return true;
        PyObject *first = first_of(s);
        return first == o || same_text(text_of(first), text_of(o));
    }

    // The code in column `side` of the text of `o`, given it when new there.
    std::int32_t code_of(PyObject *o, const Key &k, int side, std::vector<std::int64_t> *to_first) {
        size_t at = static_cast<size_t>(k.hash) & mask_;
        while (!slots_[at].free() && !holds(slots_[at], o, k)) at = (at + 1) & mask_;
        Slot &s = slots_[at];
        if (s.code[side] >= 0) return s.code[side];
        const bool added = s.free();
        std::vector<PyObject *> &firsts = *firsts_[side];
        if (added) s.key = k;
        s.code[side] = static_cast<std::int32_t>(firsts.size());
        firsts.push_back(o);
        if (to_first) to_first->push_back(s.code[0] >= 0 ? s.code[0] : -2);
        const std::int32_t code = s.code[side];
        if (added && ++used_ * 2 > slots_.size()) grow();
        return code;
    }

    void grow() {
        std::vector<Slot> grown(slots_.size() * 2);
        mask_ = grown.size() - 1;
        for (const Slot &s : slots_) {
            if (s.free()) continue;
            size_t to = static_cast<size_t>(s.key.hash) & mask_;
            while (!grown[to].free()) to = (to + 1) & mask_;
            grown[to] = s;
        }
        slots_.swap(grown);
    }
};

// Codes of one column into `codes`; the first object of each text into `firsts`. False when a
// value is not exactly a str; with `na` (pandas' NA) a missing value is coded -1 instead (and
// sets `*missing`).
bool code_column(PyObject *const *values, size_t n, std::int32_t *codes, std::vector<PyObject *> &firsts,
                 const PyObject *na = nullptr, bool *missing = nullptr) {
    return TextTable().code(values, n, 0, codes, firsts, nullptr, na, missing);
}

// Whether every row of `values` is exactly a str whose text is that of its code's unique.
// Checked on the content, not on addresses: an in-place write keeps the buffer and may even
// place new text at a freed object's address.
// With `na` (pandas' NA) given, a row coded -1 must still hold a missing value.
bool still_coded(PyObject *const *values, size_t n, const std::int32_t *codes, const std::vector<PyObject *> &uniques,
                 const PyObject *na) {
    for (size_t i = 0; i < n; ++i) {
        if (codes[i] < 0) {
            if (!na || !is_missing(values[i], na)) return false;
            continue;
        }
        PyObject *o = values[i], *unique = uniques[static_cast<size_t>(codes[i])];
        if (o == unique) continue;
        if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_READY(o) || !same_text(text_of(o), text_of(unique))) return false;
    }
    return true;
}
}  // namespace

std::vector<std::optional<TextCodes>> dataset_text_codes(py::object dataset,
                                                       const std::vector<std::pair<py::object, py::array>> &wanted,
                                                       bool with_missing) {
    const PyObject *na = with_missing ? cached_attr("pandas", "NA").ptr() : nullptr;
    py::dict kept;
    if (py::hasattr(dataset, "_text_codes") && py::isinstance<py::dict>(dataset.attr("_text_codes")))
        kept = dataset.attr("_text_codes");
    else
        dataset.attr("_text_codes") = kept;
    // Codes kept from an earlier scan, reused only where the column still holds the same texts.
    struct Check {
        size_t at;
        TextCodes codes;
        py::array values;
        std::vector<PyObject *> uniques;
        bool same = false;
    };
    std::vector<Check> checks;
    std::vector<std::optional<TextCodes>> result(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
        const auto &[name, values] = wanted[i];
        if (!kept.contains(name) || values.ndim() != 1 || dtype_kind(values) != 'O') continue;
        py::tuple entry = kept[name];
        // (codes, texts), or (codes, texts, True) for codes that hold missing values.
        bool holds_missing = entry.size() > 2;
        if (holds_missing && !with_missing) continue;
        TextCodes codes{as_contiguous<std::int32_t>(entry[0]), py::list(entry[1]), holds_missing};
        if (codes.codes.size() != values.size()) continue;
        std::vector<PyObject *> uniques;
        for (py::handle u : codes.uniques) uniques.push_back(u.ptr());
        checks.push_back({i, codes, as_c_contiguous(values), std::move(uniques)});
    }
    // As in text_codes: the lock stays with this thread and the workers read text only.
    kn::for_tasks(checks.size(), kn::worker_count(), [&](size_t c) {
        Check &check = checks[c];
        check.same = still_coded(static_cast<PyObject *const *>(check.values.data()), static_cast<size_t>(check.values.size()),
                                 check.codes.codes.data(), check.uniques, na);
    });
    for (Check &check : checks)
        if (check.same) result[check.at] = check.codes;
    std::vector<size_t> missing;
    std::vector<py::array> to_code;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (result[i]) continue;
        missing.push_back(i);
        to_code.push_back(wanted[i].second);
    }
    std::vector<std::optional<TextCodes>> coded = text_codes(to_code, with_missing);
    for (size_t j = 0; j < missing.size(); ++j) {
        const py::object &name = wanted[missing[j]].first;
        result[missing[j]] = coded[j];
        if (coded[j])
            kept[name] = coded[j]->has_missing ? py::tuple(py::make_tuple(coded[j]->codes, coded[j]->uniques, py::bool_(true)))
                                               : py::tuple(py::make_tuple(coded[j]->codes, coded[j]->uniques));
        else if (kept.contains(name))
            kept.attr("pop")(name);
    }
    return result;
}

namespace {
// Category codes (of their own integer type, -1 missing) renumbered by first appearance into
// `to`; `first_seen` gains the categories in that order.
template <typename Code>
void renumber_by_appearance(const Code *from, size_t n, size_t known, std::int32_t *to, std::vector<size_t> &first_seen,
                            bool &has_missing) {
    std::vector<std::int32_t> renumbered(known, -1);
    for (size_t i = 0; i < n; ++i) {
        if (from[i] < 0) {
            to[i] = -1;
            has_missing = true;
            continue;
        }
        std::int32_t &number = renumbered[static_cast<size_t>(from[i])];
        if (number < 0) {
            number = static_cast<std::int32_t>(first_seen.size());
            first_seen.push_back(static_cast<size_t>(from[i]));
        }
        to[i] = number;
    }
}
}  // namespace

std::vector<std::optional<TextCodes>> categorical_text_codes(const std::vector<py::object> &columns) {
    // Per column: its categories' texts and its category codes, read in place (numpy's integer
    // type of the categorical, no widened copy).
    struct Column {
        py::array texts, raw;
        std::optional<TextCodes> coded;
        std::vector<size_t> first_seen;
    };
    std::vector<Column> work(columns.size());
    py::object series = cached_attr("pandas", "Series"), categorical = cached_attr("pandas", "CategoricalDtype");
    std::vector<size_t> read;
    size_t rows = 0;
    for (size_t c = 0; c < columns.size(); ++c) {
        py::handle column = columns[c];
        if (!py::isinstance(column, series) || !py::isinstance(column.attr("dtype"), categorical)) continue;
        Column &w = work[c];
        py::object cat = column.attr("cat");
        w.texts = as_c_contiguous(numpy().attr("asarray")(cat.attr("categories"), py::arg("dtype") = "object"));
        auto *const *objects = static_cast<PyObject *const *>(w.texts.data());
        bool all_texts = true;
        for (py::ssize_t k = 0; k < w.texts.size() && all_texts; ++k)
            all_texts = PyUnicode_CheckExact(objects[k]) && PyUnicode_IS_READY(objects[k]);
        if (!all_texts) continue;
        w.raw = as_c_contiguous(numpy().attr("asarray")(cat.attr("codes")));
        if (dtype_kind(w.raw) != 'i') w.raw = as_contiguous<std::int64_t>(w.raw);
        w.coded = TextCodes{Contiguous<std::int32_t>(w.raw.size()), py::list(), false};
        rows += static_cast<size_t>(w.raw.size());
        read.push_back(c);
    }
    // The columns' rows side by side; the workers read and write numbers only.
    kn::for_tasks(read.size(), kn::threads_for(rows), [&](size_t r) {
        Column &w = work[read[r]];
        const auto n = static_cast<size_t>(w.raw.size()), known = static_cast<size_t>(w.texts.size());
        std::int32_t *to = w.coded->codes.mutable_data();
        bool &missing = w.coded->has_missing;
        switch (w.raw.itemsize()) {
            case 1: renumber_by_appearance(static_cast<const std::int8_t *>(w.raw.data()), n, known, to, w.first_seen, missing); break;
            case 2: renumber_by_appearance(static_cast<const std::int16_t *>(w.raw.data()), n, known, to, w.first_seen, missing); break;
            case 4: renumber_by_appearance(static_cast<const std::int32_t *>(w.raw.data()), n, known, to, w.first_seen, missing); break;
            default: renumber_by_appearance(static_cast<const std::int64_t *>(w.raw.data()), n, known, to, w.first_seen, missing); break;
        }
    });
    std::vector<std::optional<TextCodes>> result(columns.size());
    for (size_t c : read) {
        Column &w = work[c];
        auto *const *objects = static_cast<PyObject *const *>(w.texts.data());
        for (size_t k : w.first_seen) w.coded->uniques.append(py::reinterpret_borrow<py::object>(objects[k]));
        result[c] = std::move(w.coded);
    }
    return result;
}

std::optional<TextCodes> categorical_text_codes(py::handle column) {
    return categorical_text_codes(std::vector<py::object>{py::reinterpret_borrow<py::object>(column)})[0];
}

std::optional<size_t> distinct_text_count(PyObject *const *values, size_t n) {
    std::vector<std::int32_t> codes(n);
    std::vector<PyObject *> firsts;
    if (!code_column(values, n, codes.data(), firsts)) return std::nullopt;
    return firsts.size();
}

std::vector<std::int64_t> positions_among(const py::list &texts, const py::list &known) {
    // Coded as one column, the known texts first: each takes its own position as its code, and
    // a text equal to one of them that code.
    std::vector<PyObject *> column;
    for (py::handle t : known) column.push_back(t.ptr());
    for (py::handle t : texts) column.push_back(t.ptr());
    std::vector<std::int32_t> codes(column.size());
    std::vector<PyObject *> firsts;
    if (!code_column(column.data(), column.size(), codes.data(), firsts))
        raise_value_error("positions_among: a value is not exactly a str");
    const auto known_count = static_cast<std::int32_t>(py::len(known));
    std::vector<std::int64_t> positions;
    for (size_t i = static_cast<size_t>(known_count); i < column.size(); ++i)
        positions.push_back(codes[i] < known_count ? codes[i] : -2);
    return positions;
}

namespace {
// The values of a text column as a one-dimensional object array: the column itself, a series of
// numpy's object dtype, or with `string_dtype` a series of pandas' string dtype (its missing
// values as that dtype holds them); nothing for any other column.
std::optional<py::array> text_objects(py::handle column, bool string_dtype) {
    py::object values;
    if (py::isinstance<py::array>(column)) {
        values = py::reinterpret_borrow<py::object>(column);
    } else if (py::isinstance(column, cached_attr("pandas", "Series"))) {
        py::object dtype = column.attr("dtype");
        if (py::isinstance(dtype, cached_attr("numpy", "dtype"))) values = column.attr("to_numpy")();
        else if (string_dtype && py::isinstance(dtype, cached_attr("pandas", "StringDtype")))
            values = cached_attr("numpy", "asarray")(column.attr("array"));  // the array's own objects
        else return std::nullopt;  // other extension dtypes
    } else {
        return std::nullopt;
    }
    py::array a(values);
    if (a.ndim() != 1 || dtype_kind(a) != 'O') return std::nullopt;
    return a;
}
}  // namespace

py::object missing_text_as_nan(py::handle value) {
    if (value.is_none() || value.is(cached_attr("pandas", "NA"))) return py::float_(kNaN);
    return py::reinterpret_borrow<py::object>(value);
}

namespace {
bool is_nan_object(PyObject *o) { return PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)); }

// The objects of an array whose buffer holds them densely (C or Fortran order).
PyObject **dense_objects(py::array &a) { return static_cast<PyObject **>(a.mutable_data()); }
bool dense(const py::array &a) { return (a.flags() & (py::array::c_style | py::array::f_style)) != 0; }
}  // namespace

std::vector<py::array> one_nan_object(const std::vector<py::array> &samples) {
    std::vector<py::array> out(samples);
    PyObject *first = nullptr;
    for (py::array &sample : out) {
        if (sample.ndim() != 1 || dtype_kind(sample) != 'O') continue;
        py::array held = as_c_contiguous(sample);
        auto *const *values = static_cast<PyObject *const *>(held.data());
        const auto n = static_cast<size_t>(held.size());
        size_t at = 0;
        for (; at < n; ++at) {
            if (!is_nan_object(values[at])) continue;
            if (!first) first = values[at];
            if (values[at] != first) break;
        }
        if (at == n) continue;
        // Another NaN object: a copy holds the first one in its place and in every later one.
        py::array copy = held.attr("copy")();
        PyObject **to = dense_objects(copy);
        for (; at < n; ++at) {
            if (to[at] == first || !is_nan_object(to[at])) continue;
            Py_INCREF(first);
            Py_SETREF(to[at], first);
        }
        sample = copy;
    }
    return out;
}

py::list one_nan_elements(py::handle values) {
    py::list elements(py::reinterpret_borrow<py::object>(values));
    PyObject *first = nullptr;
    for (size_t i = 0; i < elements.size(); ++i) {
        PyObject *o = PyList_GET_ITEM(elements.ptr(), static_cast<py::ssize_t>(i));
        if (!is_nan_object(o) || o == first) continue;
        if (!first) first = o;
        else elements[i] = py::reinterpret_borrow<py::object>(first);
    }
    return elements;
}

py::array pandas_na_as_none(const py::array &values) {
    if (dtype_kind(values) != 'O') return values;
    PyObject *na = cached_attr("pandas", "NA").ptr();
    py::array held = dense(values) ? values : as_c_contiguous(values);
    auto *const *objects = static_cast<PyObject *const *>(held.data());
    const auto n = static_cast<size_t>(held.size());
    if (std::find(objects, objects + n, na) == objects + n) return values;
    // A copy in the same order as the array's buffer.
    py::array copy = held.attr("copy")(py::arg("order") = "K");
    PyObject **to = dense_objects(copy);
    for (size_t i = 0; i < n; ++i) {
        if (to[i] != na) continue;
        Py_INCREF(Py_None);
        Py_SETREF(to[i], Py_None);
    }
    return copy;
}

std::optional<TextCodes> exact_text_codes(py::handle column) {
    std::optional<py::array> a = text_objects(column, false);
    if (!a) return std::nullopt;
    return std::move(text_codes({*a})[0]);
}

std::optional<TextCodes> text_codes_with_missing(py::handle column, bool string_dtype) {
    std::optional<py::array> a = text_objects(column, string_dtype);
    if (!a) return std::nullopt;
    return std::move(text_codes({*a}, true)[0]);
}

std::optional<SortedTexts> sorted_texts(py::handle column, bool with_missing, bool string_dtype) {
    std::optional<py::array> a = text_objects(column, string_dtype);
    if (!a) return std::nullopt;
    std::optional<TextCodes> coded = std::move(text_codes({*a}, with_missing)[0]);
    if (!coded) return std::nullopt;
    std::vector<std::int64_t> rank = ascending_ranks(coded->uniques);
    SortedTexts out{Contiguous<std::int32_t>(coded->codes.size()), py::list(rank.size()), coded->has_missing};
    for (size_t i = 0; i < rank.size(); ++i) out.ascending[static_cast<size_t>(rank[i])] = coded->uniques[i];
    const std::int32_t *from = coded->codes.data();
    std::int32_t *to = out.ranks.mutable_data();
    for (py::ssize_t r = 0; r < coded->codes.size(); ++r)
        to[r] = from[r] < 0 ? -1 : static_cast<std::int32_t>(rank[static_cast<size_t>(from[r])]);
    return out;
}

std::vector<std::int64_t> ascending_ranks(const py::list &texts) {
    std::vector<Text> held;
    held.reserve(py::len(texts));
    bool one_byte = true;
    for (py::handle t : texts) {
        if (!PyUnicode_CheckExact(t.ptr()) || !PyUnicode_IS_READY(t.ptr()))
            raise_value_error("ascending_ranks: a value is not exactly a str");
        held.push_back(text_of(t.ptr()));
        one_byte &= held.back().kind == 1;
    }
    // One-byte texts sort by their first eight bytes read big-endian (zero-padded: a shorter key
    // is a prefix, so a smaller key is a smaller text), comparing whole texts only on equal keys.
    struct Keyed {
        std::uint64_t key;
        std::int64_t at;
    };
    std::vector<Keyed> order(held.size());
    for (size_t i = 0; i < held.size(); ++i) {
        std::uint64_t key = 0;
        if (one_byte) {
            const auto *bytes = static_cast<const unsigned char *>(held[i].data);
            const size_t n = std::min<size_t>(8, static_cast<size_t>(held[i].length));
            for (size_t b = 0; b < n; ++b) key |= static_cast<std::uint64_t>(bytes[b]) << (56 - 8 * b);
        }
        order[i] = {key, static_cast<std::int64_t>(i)};
    }
    // Merge sort: the first-appearance order of such texts can drive quicksort to its slow path.
    std::stable_sort(order.begin(), order.end(), [&](const Keyed &a, const Keyed &b) {
        if (a.key != b.key) return a.key < b.key;
        return text_less(held[static_cast<size_t>(a.at)], held[static_cast<size_t>(b.at)]);
    });
    std::vector<std::int64_t> ranks(held.size());
    for (size_t k = 0; k < order.size(); ++k) ranks[static_cast<size_t>(order[k].at)] = static_cast<std::int64_t>(k);
    return ranks;
}

namespace {
// The uniques list of texts coded into `firsts`.
py::list objects_of(const std::vector<PyObject *> &firsts) {
    py::list uniques(firsts.size());
    for (size_t i = 0; i < firsts.size(); ++i) PyList_SET_ITEM(uniques.ptr(), i, py::reinterpret_borrow<py::object>(firsts[i]).release().ptr());
    return uniques;
}
}  // namespace

std::vector<std::optional<TextCodes>> text_codes(const std::vector<py::array> &columns, bool with_missing) {
    const size_t count = columns.size();
    const PyObject *na = with_missing ? cached_attr("pandas", "NA").ptr() : nullptr;
    std::vector<char> missing(count, 0);
    std::vector<std::optional<TextCodes>> result(count);
    std::vector<PyObject *const *> values(count, nullptr);
    std::vector<size_t> rows(count, 0);
    std::vector<std::int32_t *> out(count, nullptr);
    std::vector<std::vector<PyObject *>> firsts(count);
    std::vector<char> coded(count, 0);
    for (size_t c = 0; c < count; ++c) {
        const py::array &a = columns[c];
        if (a.ndim() != 1 || dtype_kind(a) != 'O') continue;
        py::array contiguous = as_c_contiguous(a);
        result[c] = TextCodes{Contiguous<std::int32_t>(contiguous.size()), py::list(), false};
        values[c] = static_cast<PyObject *const *>(contiguous.data());
        rows[c] = static_cast<size_t>(contiguous.size());
        out[c] = result[c]->codes.mutable_data();
        if (!contiguous.is(a)) result[c]->uniques.append(contiguous);  // kept alive until the coding ends
    }
    // The lock stays with this thread: the workers read text only, and nothing else can run.
    kn::for_tasks(count, kn::worker_count(), [&](size_t c) {
        bool held = false;
        if (values[c]) coded[c] = code_column(values[c], rows[c], out[c], firsts[c], na, &held);
        missing[c] = held;
    });
    for (size_t c = 0; c < count; ++c) {
        if (!coded[c]) {
            result[c].reset();
            continue;
        }
        result[c]->uniques = objects_of(firsts[c]);
        result[c]->has_missing = missing[c] != 0;
    }
    return result;
}

TextCodePair text_codes_together(const py::array &first, const py::array &second) {
    TextCodePair pair;
    TextTable table;
    const py::array *columns[2] = {&first, &second};
    std::vector<PyObject *> firsts[2];
    for (int side = 0; side < 2; ++side) {
        const py::array &a = *columns[side];
        if (a.ndim() != 1 || dtype_kind(a) != 'O') continue;
        py::array contiguous = as_c_contiguous(a);
        TextCodes coded{Contiguous<std::int32_t>(contiguous.size()), py::list(), false};
        if (!table.code(static_cast<PyObject *const *>(contiguous.data()), static_cast<size_t>(contiguous.size()), side,
                        coded.codes.mutable_data(), firsts[side], side == 1 ? &pair.second_to_first : nullptr)) {
            continue;  // the table untouched: the second column is then coded alone
        }
        coded.uniques = objects_of(firsts[side]);
        (side == 0 ? pair.first : pair.second) = std::move(coded);
    }
    if (!pair.first || !pair.second) pair.second_to_first.clear();
    return pair;
}

}  // namespace ruko::support
