#include "ruko/datasets/pandas/detail/histograms.h"

#include "ruko/datasets/utils.h"

#include "kernels/summary_histogram.h"
#include "ruko/support/arrays.h"
#include "ruko/support/text_codes.h"
#include "ruko/support/values.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace ruko::datasets::pandas::histograms {

namespace sp = ruko::support;
namespace kn = ruko::kernels;

namespace {

// The histogram of numeric values in `bin_count` equal-width bins as pandas' cut makes them; the
// edges, labels and counts are native. A column whose edges or labels repeat is binned by pandas
// itself, on the same edges, so it fails or is labelled as pandas does.
py::object cut_histogram(const double *values, size_t n, const kn::FiniteSummary &summary, size_t bin_count, bool encoded) {
    kn::CutBins bins = kn::cut_bins(summary.lo, summary.hi, bin_count);
    std::vector<int64_t> counts(bin_count);
    sp::without_gil([&] {
        kn::interval_counts(values, n, bins.edges.data(), bins.edges.size(), counts.data());
    });
    py::list labels, numbers;
    if (std::all_of(counts.begin(), counts.end(), [](int64_t c) { return c == 0; })) return py::make_tuple(labels, numbers);
    if (bins.labelled) {
        for (size_t i = 0; i < bin_count; ++i) labels.append(datasets::utils::interval_label(bins.breaks[i], bins.breaks[i + 1], encoded));
    } else {
        py::object range = sp::pd("Series")(py::make_tuple(summary.lo, summary.hi), py::arg("dtype") = "float64");
        py::tuple cut = sp::pd("cut")(range, sp::to_array(bins.edges), py::arg("include_lowest") = true, py::arg("retbins") = true);
        py::object str_index = sp::cached_attr("ruko.datasets.utils", "str_index");
        py::object encoded_flag = py::bool_(encoded);
        for (py::handle interval : cut[0].attr("cat").attr("categories")) labels.append(str_index(interval, encoded_flag));
    }
    for (int64_t c : counts) numbers.append(py::int_(c));
    return py::make_tuple(labels, numbers);
}


// The texts with their counts, most frequent first; equal counts keep the texts' order.
py::list most_frequent_first(const py::list &texts, const std::vector<int64_t> &counts) {
    std::vector<size_t> order(counts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] > counts[b]; });
    py::list labels, numbers;
    for (size_t i : order) {
        labels.append(texts[i]);
        numbers.append(py::int_(counts[i]));
    }
    py::list result;
    result.append(labels);
    result.append(numbers);
    return result;
}

// The column named `feature_name` of `frame` (the first of that name), or None.
py::object first_column(py::object frame, py::object feature_name) {
    py::list names(frame.attr("columns"));
    for (size_t i = 0; i < py::len(names); ++i)
        if (py::object(names[i]).equal(feature_name))
            return frame.attr("iloc")[py::make_tuple(py::slice(0, static_cast<py::ssize_t>(py::len(frame)), 1), py::int_(i))];
    return py::none();
}

}  // namespace

std::optional<py::list> text_histogram(py::object column) {
    py::array objects = sp::as_array(column.attr("to_numpy")(py::arg("dtype") = sp::builtin("object")));
    if (objects.ndim() != 1 || objects.dtype().kind() != 'O') return std::nullopt;
    objects = sp::as_c_contiguous(objects);
    // A column of texts alone is coded natively, texts in order of first appearance.
    if (objects.size() > 0)
        if (auto coded = sp::text_codes({objects})[0]) {
            std::vector<int64_t> counts(py::len(coded->uniques));
            const std::int32_t *codes = coded->codes.data();
            for (py::ssize_t i = 0; i < objects.size(); ++i) counts[static_cast<size_t>(codes[i])] += 1;
            return most_frequent_first(coded->uniques, counts);
        }
    return text_histogram(static_cast<PyObject *const *>(objects.data()), static_cast<size_t>(objects.size()));
}

std::optional<py::list> text_histogram(PyObject *const *cells, size_t n) {
    PyObject *missing_na = sp::pd("NA").ptr();
    // Codes in order of first appearance, found by object identity first: a column mostly repeats
    // a few text objects.
    std::unordered_map<PyObject *, int64_t> by_pointer;
    py::dict by_value;
    py::list texts;
    std::vector<int64_t> counts;
    PyObject *last = nullptr;
    int64_t last_code = -1;
    for (size_t i = 0; i < n; ++i) {
        PyObject *o = cells[i];
        if (o != last) {
            auto it = by_pointer.find(o);
            if (it != by_pointer.end()) {
                last_code = it->second;
            } else if (sp::is_exact_str(o)) {
                py::object found = sp::dict_item_or_null(by_value, o);
                if (found) {
                    last_code = found.cast<int64_t>();
                } else {
                    last_code = static_cast<int64_t>(counts.size());
                    by_value[py::handle(o)] = py::int_(last_code);
                    texts.append(py::handle(o));
                    counts.push_back(0);
                }
                by_pointer.emplace(o, last_code);
            } else if (o == Py_None || o == missing_na || (sp::is_exact_float(o) && std::isnan(sp::as_double(o)))) {
                last_code = -1;
                by_pointer.emplace(o, last_code);
            } else {
                return std::nullopt;
            }
            last = o;
        }
        if (last_code >= 0) counts[static_cast<size_t>(last_code)] += 1;
    }
    if (counts.empty()) return std::nullopt;
    return most_frequent_first(texts, counts);
}

std::optional<py::list> numeric_histogram(const double *values, size_t n, py::object bins) {
    // Missing values take no part in the bins, the distinct count or the whole-number test;
    // nor do infinities, which no equal-width bin can hold (pandas refuses to bin them).
    kn::FiniteSummary summary;
    sp::without_gil([&] { summary = kn::finite_summary(values, n, 100); });
    py::list result;
    if (summary.count == 0) {
        result.append(py::list());
        result.append(py::list());
        return result;
    }
    bool encoded = summary.distinct <= 100 && summary.whole;
    py::object bin_count = encoded ? py::object(py::int_(summary.distinct)) : bins;
    if (!sp::is_exact_int(bin_count) || bin_count.cast<long long>() < 1) return std::nullopt;
    py::tuple pair = cut_histogram(values, n, summary, bin_count.cast<size_t>(), encoded);
    result.append(pair[0]);
    result.append(pair[1]);
    return result;
}

py::object column_histogram(py::object column, py::object bins) {
    py::object dtype = column.attr("dtype");
    py::object str_index = sp::cached_attr("ruko.datasets.utils", "str_index");
    py::object binned;
    bool encoded = true;
    bool numeric = py::bool_(sp::cached_attr("pandas.api.types", "is_numeric_dtype")(dtype));
    if (sp::text(dtype.attr("name")) == "object" || !numeric) {
        bool texts = sp::text(dtype.attr("name")) == "object" || py::isinstance(dtype, sp::pd("StringDtype"));
        if (texts)
            if (auto counted = text_histogram(column)) return *counted;
        binned = column.attr("value_counts")(py::arg("sort") = false);
        // Texts come most frequent first (a stable sort keeps first appearance among equal counts).
        if (sp::text(dtype.attr("name")) == "object" || py::isinstance(dtype, sp::pd("StringDtype")))
            binned = binned.attr("sort_values")(py::arg("ascending") = false, py::arg("kind") = "stable");
    } else {
        sp::Doubles values = sp::as_doubles(
            sp::as_array(column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = sp::np("nan"))));
        if (auto counted = numeric_histogram(values.data(), static_cast<size_t>(values.size()), bins)) return *counted;
        // Bins given as edges (or an int that pandas refuses): pandas bins the finite values.
        encoded = false;
        py::object series = sp::pd("Series")(values);
        binned = series.attr("where")(sp::np("isfinite")(series)).attr("value_counts")(py::arg("bins") = bins, py::arg("sort") = false);
    }
    py::list labels, counts;
    for (py::handle entry : binned.attr("index")) labels.append(str_index(entry, encoded));
    for (py::handle c : binned.attr("to_list")()) counts.append(sp::builtin("int")(c));
    py::list result;
    result.append(labels);
    result.append(counts);
    return result;
}

py::object dataset_histogram(py::object self, py::object feature_name, py::object bins) {
    py::object column = first_column(self.attr("to_dataframe")(), feature_name);
    if (column.is_none()) sp::raise_value_error("No feature, protected feature, prediction or target " + sp::text(feature_name) + " in dataset.");
    return column_histogram(column, bins);
}

}  // namespace ruko::datasets::pandas::histograms
