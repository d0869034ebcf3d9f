#include "ruko/support/text_codes.h"

#include <algorithm>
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
// they hash alike.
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

// Codes of one column into `codes`; the first object of each text into `firsts`. False when a
// value is not exactly a str.
bool code_column(PyObject *const *values, size_t n, std::int32_t *codes, std::vector<PyObject *> &firsts) {
    struct Slot {
        std::uint64_t hash = 0;
        std::int32_t code = -1;
    };
    std::vector<Slot> table(64);
    size_t mask = table.size() - 1;
    PyObject *last = nullptr;
    std::int32_t last_code = -1;
    for (size_t i = 0; i < n; ++i) {
        PyObject *o = values[i];
        if (o == last) {
            codes[i] = last_code;
            continue;
        }
        if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_READY(o)) return false;
        Text t = text_of(o);
        std::uint64_t h = hash_of(t);
        size_t at = static_cast<size_t>(h) & mask;
        while (table[at].code >= 0 &&
               !(table[at].hash == h && (firsts[table[at].code] == o || same_text(text_of(firsts[table[at].code]), t))))
            at = (at + 1) & mask;
        if (table[at].code < 0) {
            table[at] = {h, static_cast<std::int32_t>(firsts.size())};
            firsts.push_back(o);
            if (firsts.size() * 2 > table.size()) {
                std::vector<Slot> grown(table.size() * 2);
                mask = grown.size() - 1;
                for (const Slot &s : table) {
                    if (s.code < 0) continue;
                    size_t to = static_cast<size_t>(s.hash) & mask;
                    while (grown[to].code >= 0) to = (to + 1) & mask;
                    grown[to] = s;
                }
                table.swap(grown);
                at = static_cast<size_t>(h) & mask;
                while (table[at].code != static_cast<std::int32_t>(firsts.size() - 1)) at = (at + 1) & mask;
            }
        }
        last = o;
        last_code = codes[i] = table[at].code;
    }
    return true;
}

// Whether every row of `values` is exactly a str whose text is that of its code's unique.
// Checked on the content, not on addresses: an in-place write keeps the buffer and may even
// place new text at a freed object's address.
bool still_coded(PyObject *const *values, size_t n, const std::int32_t *codes, const std::vector<PyObject *> &uniques) {
    for (size_t i = 0; i < n; ++i) {
        PyObject *o = values[i], *unique = uniques[static_cast<size_t>(codes[i])];
        if (o == unique) continue;
        if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_READY(o) || !same_text(text_of(o), text_of(unique))) return false;
    }
    return true;
}
}  // namespace

std::vector<std::optional<TextCodes>> dataset_text_codes(py::object dataset,
                                                       const std::vector<std::pair<py::object, py::array>> &wanted) {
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
        TextCodes codes{as_contiguous<std::int32_t>(entry[0]), py::list(entry[1])};
        if (codes.codes.size() != values.size()) continue;
        std::vector<PyObject *> uniques;
        for (py::handle u : codes.uniques) uniques.push_back(u.ptr());
        checks.push_back({i, codes, as_c_contiguous(values), std::move(uniques)});
    }
    // As in text_codes: the lock stays with this thread and the workers read text only.
    kn::for_tasks(checks.size(), kn::worker_count(), [&](size_t c) {
        Check &check = checks[c];
        check.same = still_coded(static_cast<PyObject *const *>(check.values.data()), static_cast<size_t>(check.values.size()),
                                 check.codes.codes.data(), check.uniques);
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
    std::vector<std::optional<TextCodes>> coded = text_codes(to_code);
    for (size_t j = 0; j < missing.size(); ++j) {
        const py::object &name = wanted[missing[j]].first;
        result[missing[j]] = coded[j];
        if (coded[j])
            kept[name] = py::make_tuple(coded[j]->codes, coded[j]->uniques);
        else if (kept.contains(name))
            kept.attr("pop")(name);
    }
    return result;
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

std::optional<TextCodes> exact_text_codes(py::handle column) {
    py::object values;
    if (py::isinstance<py::array>(column)) {
        values = py::reinterpret_borrow<py::object>(column);
    } else if (py::isinstance(column, cached_attr("pandas", "Series"))) {
        py::object dtype = column.attr("dtype");
        if (!py::isinstance(dtype, cached_attr("numpy", "dtype"))) return std::nullopt;  // extension dtypes
        values = column.attr("to_numpy")();
    } else {
        return std::nullopt;
    }
    py::array a(values);
    if (a.ndim() != 1 || dtype_kind(a) != 'O') return std::nullopt;
    return std::move(text_codes({a})[0]);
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

std::vector<std::optional<TextCodes>> text_codes(const std::vector<py::array> &columns) {
    const size_t count = columns.size();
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
        result[c] = TextCodes{Contiguous<std::int32_t>(contiguous.size()), py::list()};
        values[c] = static_cast<PyObject *const *>(contiguous.data());
        rows[c] = static_cast<size_t>(contiguous.size());
        out[c] = result[c]->codes.mutable_data();
        if (!contiguous.is(a)) result[c]->uniques.append(contiguous);  // kept alive until the coding ends
    }
    // The lock stays with this thread: the workers read text only, and nothing else can run.
    kn::for_tasks(count, kn::worker_count(), [&](size_t c) {
        if (values[c]) coded[c] = code_column(values[c], rows[c], out[c], firsts[c]);
    });
    for (size_t c = 0; c < count; ++c) {
        if (!coded[c]) {
            result[c].reset();
            continue;
        }
        py::list uniques;
        for (PyObject *o : firsts[c]) uniques.append(py::reinterpret_borrow<py::object>(o));
        result[c]->uniques = uniques;
    }
    return result;
}

}  // namespace ruko::support
