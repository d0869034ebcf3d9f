// The repair steps: resampling segments of the training rows so that privileged and unprivileged
// rows carry balanced outcomes, the repaired dataset built from the samples, the refit on it, its
// metrics, the changed predictions and the KPIs against the baseline.
#include <array>

#include "kernels/resample.h"
#include "ruko/datasets/pandas/detail/scan_values.h"
#include "ruko/model.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/arrays.h"
#include "ruko/support/model_input.h"

namespace ruko::pipelines::steps::repair {
namespace sp = ruko::support;
namespace kn = ruko::kernels;

namespace {

// The resampling steps look up `resample_group` and `make_repaired_dataset` in this module at run
// time instead of calling the C++ functions directly, so a replacement set on the Python module
// takes effect.
const char *const kModule = "ruko.pipelines.steps";
// The store key under which the refit step keeps the validation predictions of the model as it
// was before the refit (see CalculatePipelineChangeStatsStep).
const char *const kPreRefitPredictions = "pre_refit_predictions";

using sp::np;

// Logs `text` at error level with the traceback of the handled error.
void log_exception(py::handle log, const char *text, py::error_already_set &e) {
    // Once caught in C++, the error is no longer the one Python is handling, so the exception
    // object itself is passed; `exc_info=True` would not find it.
    log.attr("error")(text, py::arg("exc_info") = e.value());
}

// `obj.key`, or nothing after logging `text` when reading it raises an attribute error.
std::optional<py::object> read_or_log(py::handle obj, const char *key, py::handle log, const char *text) {
    try {
        return py::object(obj.attr(key));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log_exception(log, text, e);
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- resample_group

bool integer_kind(const py::array &a) {
    // uint64 is left out because its values above 2^63 - 1 do not fit the int64 that row_flags
    // converts to; the smaller unsigned types do.
    char k = sp::dtype_kind(a);
    return k == 'b' || k == 'i' || (k == 'u' && a.itemsize() < 8);
}
// Floats wider than 8 bytes are left out, as the conversion to double would round them.
bool real_kind(const py::array &a) { return integer_kind(a) || (sp::dtype_kind(a) == 'f' && a.itemsize() <= 8); }

template <typename T> py::array_t<std::uint8_t> native_flags(const py::array &values, const py::array &targets) {
    auto v = sp::as_contiguous<T>(values);
    // Flattening turns a single target into an array of one, so equality with a scalar runs as
    // membership in a one-element list.
    auto t = sp::as_contiguous<T>(targets.attr("ravel")());
    py::array_t<std::uint8_t> out(v.size());
    const T *vp = v.data(), *tp = t.data();
    auto n = static_cast<std::size_t>(v.size()), k = static_cast<std::size_t>(t.size());
    std::uint8_t *op = out.mutable_data();
    // The data pointers are taken before the lock is released, and `v`, `t` and `out` keep their
    // buffers alive while the kernel runs without it.
    sp::without_gil([&] { kn::member_flags(vp, n, tp, k, op); });
    return out;
}

// 0/1 per row of numpy's `isin(values, targets)` (`is_in`) or of `values == targets`: natively
// when both sides are numbers, else by numpy's own operation.
py::array_t<std::uint8_t> row_flags(const py::array &values, py::handle targets, bool is_in) {
    py::array t = sp::as_array(targets);
    // Equality runs natively only against a single value. Against an array, `==` compares element
    // by element or broadcasts, which a membership test would not reproduce, so numpy handles that
    // case.
    if (real_kind(values) && real_kind(t) && (is_in ? t.ndim() <= 1 : t.ndim() == 0)) {
        // Two integer sides are compared as int64 to stay exact: as doubles, 2^53 and 2^53 + 1
        // would count as equal. A mixed pair is compared as double.
        if (integer_kind(values) && integer_kind(t)) return native_flags<std::int64_t>(values, t);
        return native_flags<double>(values, t);
    }
    py::object result = is_in ? np("isin")(values, targets) : sp::equals(values, targets);
    py::array flags = np("asarray")(result, py::arg("dtype") = "bool");
    if (flags.ndim() == 0) flags = np("broadcast_to")(flags, values.attr("shape"));
    if (flags.ndim() != 1 || flags.size() != values.size())
        sp::raise_value_error("comparing the values gave " + std::string(py::str(flags.attr("shape"))) +
                              " flags for " + std::to_string(values.size()) + " rows");
    // A broadcast result is a view that repeats one byte, so it is laid out as a real array before
    // C++ reads it through a raw pointer. The uint8 view reuses the bool bytes, which are 0 or 1.
    return np("ascontiguousarray")(flags).attr("view")("uint8");
}

// The rows of `source` at the positions of the four cells, in cell order, as one new array.
py::object gather(py::handle source, const std::array<py::array_t<std::int64_t>, 4> &cells, const char *what) {
    py::array a = sp::as_c_contiguous(source);
    if (a.ndim() == 0) sp::raise(PyExc_IndexError, std::string(what) + " must have rows, not a 0-dimensional array");
    // A plain byte copy would duplicate the references without counting them, and Python could
    // then free objects that are still in use.
    if (sp::dtype_kind(a) == 'O') {
        // Object rows hold references: numpy copies them.
        py::list parts;
        for (const auto &c : cells) parts.append(c);
        return np("take")(a, np("concatenate")(parts), py::arg("axis") = 0);
    }
    py::ssize_t total = 0;
    for (const auto &c : cells) total += c.size();
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    shape[0] = total;
    py::array out(a.dtype(), shape);
    // Bytes in one row: a float64 table of 5 columns gives 8 * 5 = 40, while a one-dimensional
    // array skips the loop and keeps the item size.
    auto row_bytes = static_cast<std::size_t>(a.itemsize());
    for (py::ssize_t d = 1; d < a.ndim(); ++d) row_bytes *= static_cast<std::size_t>(a.shape(d));
    const char *src = static_cast<const char *>(a.data());
    char *dst = static_cast<char *>(out.mutable_data());
    std::vector<kn::PositionRun> runs;
    for (const auto &c : cells) runs.push_back({c.data(), static_cast<std::size_t>(c.size())});
    sp::without_gil([&] { kn::gather_rows(src, row_bytes, runs, dst); });
    return out;
}

// int(smaller * (1 - ratio) + larger * ratio), in Python's arithmetic.
long long target_size(std::int64_t a, std::int64_t b, py::handle ratio) {
    // A ratio of 0 gives the smaller count and 1 the larger. Counts 10 and 15 at 0.5 give 12.5,
    // which int() cuts to 12. The ratio stays a Python object, so an integer ratio is computed
    // without any rounding.
    py::int_ lo(std::min(a, b)), hi(std::max(a, b));
    py::object r = py::reinterpret_borrow<py::object>(ratio);
    py::object value = lo * (py::int_(1) - r) + hi * r;
    return sp::cast<long long>(sp::builtin("int")(value), "resampled size");
}

// Sorts the rows into four cells, outcome by privilege, where cells 0 and 1 hold the positive
// outcome and 2 and 3 the negative one. Each cell is an array of row positions. Only those
// positions are resampled; the data, protected and label rows are gathered by them at the end,
// which keeps the three outputs aligned. A row with another outcome, or with a protected value in
// neither group, lands in no cell and is left out.
py::object resample_group(const sp::Args &a) {
    py::array label = sp::as_array(a["label"]), protected_values = sp::as_array(a["protected"]);
    if (label.ndim() != 1 || protected_values.ndim() != 1)
        sp::raise_value_error("label and protected must be one-dimensional arrays");
    if (label.size() != protected_values.size())
        sp::raise_value_error("label and protected differ in length: " + std::to_string(label.size()) + " and " +
                              std::to_string(protected_values.size()));
    py::array data = sp::as_array(a["data"]);
    // Cell positions run up to the label's length, so `data` needs at least that many rows; extra
    // rows are never picked.
    if (data.ndim() == 0 || data.shape(0) < label.size())
        sp::raise(PyExc_IndexError, "data has fewer rows than label");
    auto positive = row_flags(label, a["positive_outcome"], false);
    auto negative = row_flags(label, a["negative_outcome"], false);
    auto privileged = row_flags(protected_values, a["privileged"], true);
    auto unprivileged = row_flags(protected_values, a["unprivileged"], true);
    kn::CellFlags flags{positive.data(), negative.data(), privileged.data(), unprivileged.data(),
                        static_cast<std::size_t>(label.size())};
    std::array<std::int64_t, 4> counts{};
    // Two passes over the flags: counting first lets each position array be allocated at its exact
    // size, with the lock held, before the second pass fills it.
    sp::without_gil([&] { counts = kn::cell_counts(flags); });
    std::array<py::array_t<std::int64_t>, 4> cells;
    std::array<std::int64_t *, 4> out{};
    for (std::size_t c = 0; c < 4; ++c) {
        cells[c] = py::array_t<std::int64_t>(counts[c]);
        out[c] = cells[c].mutable_data();
    }
    sp::without_gil([&] { kn::cell_positions(flags, counts, out); });

    // The two outcomes are sized apart. With cells of 40, 10, 20 and 30 rows, ratio 1 gives sizes
    // 40 and 30, so 40 + 40 + 30 + 30 = 140 rows come out; ratio 0 gives 10 and 20, so 60 rows.
    long long pos_size = target_size(counts[0], counts[1], a["ratio"]);
    long long neg_size = target_size(counts[2], counts[3], a["ratio"]);
    // One generator serves all the draws, in cell order, so the result depends on that order as
    // well as on the seed. Reordering the draws would change the output for a given seed.
    py::object rng = np("random").attr("default_rng")(py::arg("seed") = a["random_seed"]);
    // Both cells of an outcome are drawn to its size, when both have rows; else they pass through.
    for (std::size_t first : {std::size_t{0}, std::size_t{2}}) {
        long long size = first == 0 ? pos_size : neg_size;
        // numpy cannot draw from an empty array, and a balance needs both sides: with 12 and 0
        // rows, the 12 are kept once each and are not resampled.
        if (size <= 0 || counts[first] == 0 || counts[first + 1] == 0) continue;
        // The cell that already has the target size is redrawn too, so some of its rows can appear
        // twice and others not at all.
        for (std::size_t c = first; c < first + 2; ++c)
            cells[c] = sp::as_contiguous<std::int64_t>(
                rng.attr("choice")(cells[c], py::arg("size") = size, py::arg("replace") = true));
    }
    py::object rows = gather(data, cells, "data");
    py::object protected_out = gather(protected_values, cells, "protected");
    py::object label_out = gather(label, cells, "label");
    // The return order (rows, labels, protected values, positions) differs from the gathering
    // order above. The positions count within the arrays passed in, which for a masked segment are
    // not the rows of the whole table.
    return py::make_tuple(rows, label_out, protected_out, py::make_tuple(cells[0], cells[1], cells[2], cells[3]));
}

py::object make_repaired_dataset(const sp::Args &a) {
    py::object parent = a["parent_dataset"];
    py::object history = parent.attr("history");
    py::object protected_name = parent.attr("protected_name");
    py::dict kw;
    const std::pair<const char *, const char *> keywords[] = {
        {"x_train", "x_train_r"}, {"y_train", "y_train_r"}, {"protected_train", "protected_train_r"},
        {"x_valid", "x_valid_r"}, {"y_valid", "y_valid_r"}, {"protected_valid", "protected_valid_r"},
        {"x_test", "x_test_r"},   {"y_test", "y_test_r"},   {"protected_test", "protected_test_r"},
        {"col", "col"}};
    for (const auto &[keyword, param] : keywords) kw[keyword] = a[param];
    kw["history"] = history;
    kw["protected_name"] = protected_name;
    kw["name"] = a["name"];
    return sp::cached_attr("ruko.datasets.pandas", "BiasPandasDataset")(**kw);
}

// ---------------------------------------------------------------- resampling steps

enum class Family { biased, unbiased, custom };

// Describes one resampling step. `list_error`, `mask_error` and `no_segments` are null for the
// custom step, so they may be read only in the branches for the biased and unbiased families.
struct Resampling {
    const char *name;
    const char *tag;
    Family family;
    const char *list_error;
    const char *mask_error;
    const char *no_segments;  // why the step has no segment when its feature_list is empty
    const char *segments;     // what the step draws from, for the refusal when it selects no row
};

// A resampling step that finds no segment to draw from refuses, naming itself and why: a repaired
// dataset without training rows would only fail later, in the refit, naming nothing.
[[noreturn]] void refuse_nothing_to_resample(const Resampling &kind, const std::string &why) {
    sp::raise_value_error(std::string(kind.name) + ": " + why + ", so there is nothing to resample");
}

const Resampling kBiased{
    "ResampleBiasedSegmentsStep", "Repair - Resample biased groups", Family::biased,
    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleBiasedSegmentsStep",
    "Failed to resample segment during                    ResampleBiasedSegmentsStep because there is no mask"
    "                    to define it in pipeline.store.segment_masks[seg]",
    "no segment was flagged as biased (feature_list is empty)", "its biased segments (feature_list)"};
const Resampling kUnbiased{
    "ResampleUnbiasedSegmentsStep", "Repair - Resample unbiased groups", Family::unbiased,
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
    "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep",
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
    "pipeline.store.segment_masks[seg]",
    "every segment was flagged as biased (feature_list is empty)", "its unbiased segments (feature_list)"};
const Resampling kCustom{"ResampleCustomSegmentsStep", "Repair - Resample user-defined groups", Family::custom,
                         nullptr, nullptr, nullptr, "its segment masks"};

// The segment labels of the biased and unbiased steps: the step's own list, else the labels the
// store gives (kept in the step for later runs). Nothing after logging when the store has none.
std::optional<py::object> segment_labels(const Resampling &kind, py::object step, py::object store, py::object log) {
    // Only None means unset: an empty list set on the step is kept and leads to the refusal in
    // resample_segments.
    if (!step.attr("feature_list").is_none()) return py::object(step.attr("feature_list"));
    try {
        if (kind.family == Family::biased) {
            step.attr("feature_list") = store.attr("biased_segment_labels");
        } else {
            py::object all = store.attr("all_segment_labels");
            py::object biased = store.attr("biased_segment_labels");
            // In the order of all_segment_labels.
            py::list kept;
            for (py::handle label : all)
                if (!sp::contains(biased, label)) kept.append(label);
            step.attr("feature_list") = kept;
        }
    } catch (py::error_already_set &e) {
        // The store is read before anything is assigned, so after a missing label list
        // `feature_list` is still None and a later run tries again.
        if (!e.matches(PyExc_AttributeError)) throw;
        log_exception(log, kind.list_error, e);
        return std::nullopt;
    }
    return py::object(step.attr("feature_list"));
}

// Draws balanced row positions segment by segment, then builds one repaired dataset from all of
// them. The threshold and the tag are recorded first, so they remain even when the step returns
// early or refuses. With no label lists in the store it returns after logging, without adding a
// dataset; with labels or masks that yield no rows it raises.
void resample_segments(const Resampling &kind, py::object step, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    store.attr("set_default")("thresholds", py::list());
    store.attr("thresholds").attr("append")(py::make_tuple(kind.name, "ratio_resample", step.attr("ratio_resample")));
    pipeline.attr("add_tag")(kind.tag);
    py::object params = store.attr("bias_params");
    py::object positive = params.attr("positive_outcome_label"), negative = params.attr("negative_outcome_label");
    py::object privileged = params.attr("privileged"), unprivileged = params.attr("unprivileged");
    py::object labels;
    if (kind.family != Family::custom) {
        auto listed = segment_labels(kind, step, store, log);
        if (!listed) return;
        labels = *listed;
        if (kind.family == Family::biased)
            log.attr("info")(py::str("Biased Segments = ") + py::str(step.attr("feature_list")));
    }
    py::object dataset = store.attr("dataset");
    // With no training rows, the samples are drawn from the validation rows; they still become the
    // training part of the repaired dataset.
    bool training = sp::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT);
    const char *split = training ? "training" : "validation";
    auto part = [&](py::handle of, const char *prefix) { return py::object(of.attr((std::string(prefix) + split).c_str())); };
    // The numpy forms serve only for masking and comparing; the tables read below supply the rows
    // of the result. Both must have the same row order, since positions found in one are taken
    // from the other.
    py::object y = part(dataset, "target_").attr("to_numpy")(), p = part(dataset, "protected_").attr("to_numpy")();
    // Each segment draws row positions; the repaired rows are then taken from the tables
    // themselves, so that every column keeps its dtype (a table made into one array would not).
    // A scan's view reads nullable columns as numpy values: the rows are taken from its dataset.
    py::object own = ruko::datasets::pandas::scan_values::source_dataset(dataset);
    py::object features = part(own, "features_"), target = part(own, "target_"), protected_values = part(own, "protected_");
    // Row numbers are passed to resample_group as its `data`, so its first result holds positions
    // in the whole table. If a segment's mask selects rows 2, 5 and 9, position 1 within the
    // segment comes back as 5.
    py::object rows = np("arange")(py::len(y), py::arg("dtype") = "int64");
    py::object resample = sp::import(kModule).attr("resample_group");
    py::object ratio = step.attr("ratio_resample");
    // Each segment is drawn by a fresh generator with this same value, so with a fixed seed its
    // sample does not depend on which other segments are drawn or in what order.
    py::object seed = pipeline.attr("random_seed");
    py::list drawn_blocks;
    py::dict positions;
    size_t drawn_rows = 0;
    auto draw = [&](py::handle key, py::handle mask) {
        py::tuple r = resample(rows[mask], y[mask], p[mask], positive, negative, privileged, unprivileged, ratio, seed);
        drawn_blocks.append(r[0]);
        drawn_rows += py::len(r[0]);
        // These positions count within the segment, unlike those in `drawn_blocks`. A label listed
        // twice adds its rows twice but keeps one entry here.
        positions[key] = r[3];
    };
    if (kind.family == Family::custom) {
        py::object masks = step.attr("segment_masks");
        py::object entries = masks.attr("items")();
        py::ssize_t source_rows = py::len(y);
        for (py::handle entry : entries) {
            auto [name, mask] = sp::unpack_pair(entry);
            // A mask of any other length, longer or shorter, is skipped with a warning, and the
            // remaining masks still count. The step raises only if no mask is left.
            if (py::len(mask) != static_cast<size_t>(source_rows)) {
                log.attr("warning")("Length of mask for segment is shorter than the length of the training dataset");
                continue;
            }
            draw(name, mask);
        }
        if (py::len(drawn_blocks) == 0)
            refuse_nothing_to_resample(kind, py::len(masks) == 0
                                                 ? std::string("its segment_masks is empty")
                                                 : "none of its segment masks has one entry per " + std::string(split) +
                                                       " row (" + std::to_string(source_rows) + " rows)");
    } else {
        // Tells two empty outcomes apart for the refusal: no labels at all, or labels whose masks
        // could not be read.
        bool listed = false;
        for (py::handle label : labels) {
            listed = true;
            auto masks = read_or_log(store, "segment_masks", log, kind.mask_error);
            if (!masks) continue;
            draw(label, (*masks)[label]);
        }
        if (py::len(drawn_blocks) == 0)
            refuse_nothing_to_resample(kind, listed ? "the store holds no segment_masks to select its segments' rows"
                                                    : kind.no_segments);
    }
    // A segment that selects no row adds none; segments that together select none leave nothing.
    if (drawn_rows == 0)
        refuse_nothing_to_resample(kind, std::string(kind.segments) + " select no " + split +
                                             " row with the positive or negative outcome and a privileged or "
                                             "unprivileged value");
    py::object drawn = np("concatenate")(drawn_blocks, py::arg("axis") = 0);
    // `take` selects by position and repeats rows drawn more than once, which would leave repeated
    // index labels. The index is rebuilt from 0, so features, target and protected values line up
    // by label too.
    auto taken = [&](py::object table) { return table.attr("take")(drawn).attr("reset_index")(py::arg("drop") = true); };
    py::object frame = taken(features);
    py::object target_part = taken(target), protected_part = taken(protected_values);
    target_part.attr("name") = own.attr("target_name");
    protected_part.attr("name") = own.attr("protected_name");
    // Only the training part is new. The validation and testing parts are passed on from the
    // source dataset, so the later metrics are computed on validation rows that were not
    // resampled.
    py::object made = sp::import(kModule).attr("make_repaired_dataset")(
        py::arg("parent_dataset") = own, py::arg("x_train_r") = frame, py::arg("y_train_r") = target_part,
        py::arg("protected_train_r") = protected_part, py::arg("x_valid_r") = own.attr("features_validation"),
        py::arg("y_valid_r") = own.attr("target_validation"),
        py::arg("protected_valid_r") = own.attr("protected_validation"),
        py::arg("x_test_r") = own.attr("features_testing"), py::arg("y_test_r") = own.attr("target_testing"),
        py::arg("protected_test_r") = own.attr("protected_testing"), py::arg("col") = own.attr("col"),
        py::arg("name") = kind.name);
    // A list that a store of the chain holds is the one appended to.
    store.attr("set_default")("repaired_datasets", py::list());
    // Appending makes this dataset the last one, which is the one the later steps pick unless an
    // index or id says otherwise.
    store.attr("repaired_datasets").attr("append")(made);
    store.attr("resampling_indx") = positions;
}

// ---------------------------------------------------------------- refit and metrics

// The repaired dataset a step works on: the last one, or the one at `repaired_dataset_index` (a
// list position), or the first whose `id` is `repaired_dataset_id`. Nothing after logging
// `missing` (no list in the store) or `none` (no such dataset).
std::optional<py::object> chosen_dataset(py::object step, py::object store, py::object log, const char *missing,
                                         const char *none) {
    auto datasets = read_or_log(store, "repaired_datasets", log, missing);
    if (!datasets) return std::nullopt;
    py::object index = step.attr("repaired_dataset_index"), id = step.attr("repaired_dataset_id");
    try {
        // The index wins over the id when both are set, and a negative index counts from the end.
        if (!index.is_none()) return py::object((*datasets)[index]);
        if (!id.is_none()) {
            for (py::handle d : *datasets)
                if (py::getattr(d, "id", py::none()).equal(id)) return py::reinterpret_borrow<py::object>(d);
            sp::raise(PyExc_LookupError, "no repaired dataset with the id " + std::string(py::repr(id)));
        }
        return py::object((*datasets)[py::int_(-1)]);
    } catch (py::error_already_set &e) {
        // LookupError covers Python's IndexError and KeyError as well as the error raised above,
        // so an empty list, a bad position and an unknown id are all logged and end the same way.
        if (!e.matches(PyExc_LookupError)) throw;
        log_exception(log, none, e);
        return std::nullopt;
    }
}

py::object to_numpy(py::handle table) { return sp::fit_rows(table); }

// Fits the pipeline's model to the chosen repaired dataset. An unfitted model is fitted whatever
// `refit` says; a fitted one is left alone when `refit` is false, and then the stored predictions
// are not touched either.
void fit_repaired_model(py::object step, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    auto dataset = chosen_dataset(step, store, log,
                                  "No repaired datasets are available in the                pipeline store for the "
                                  "FitRepairedModelStep",
                                  "There were no repaired datasets available");
    if (!dataset) return;
    py::object model = pipeline.attr("get_model")();
    // Read before the fit changes it, since it decides whether there are old answers to keep. An
    // unfitted model stores None, which pipeline_change_stats takes as nothing kept.
    bool fitted = !model.attr("model_fitted").is_none();
    if (fitted && !truthy(step.attr("refit"))) return;
    // The model is shared with the baseline: its answers before the refit are the baseline's,
    // kept for the comparison of predictions.
    store.attr(kPreRefitPredictions) =
        fitted ? sp::predict(model, (*dataset).attr("features_validation")) : py::object(py::none());
    log.attr("info")(fitted ? "Refitting model" : "Fitting model");
    ruko::model::fit_for_repair(model, (*dataset).attr("features_training"), (*dataset).attr("target_training"),
                                "FitRepairedModelStep");
}

// The pipeline's metrics, then those of `step_metrics` not among them; every metric once.
py::list merged_metrics(py::object pipeline_metrics, py::object step_metrics) {
    py::list merged;
    // Without step metrics, the pipeline's own are copied as they are, repeats included. The
    // result is a new list either way, so the pipeline's list is not extended.
    if (!truthy(step_metrics)) {
        for (py::handle m : pipeline_metrics) merged.append(m);
        return merged;
    }
    for (py::object source : {pipeline_metrics, step_metrics})
        for (py::handle m : source)
            if (!merged.contains(m)) merged.append(m);
    return merged;
}

// Scores the pipeline's model on the validation part of the chosen dataset. It does no fitting, so
// the refit step has to come first if the scores are to show the repair.
void calculate_repaired_metrics(py::object step, py::object log, py::object pipeline) {
    const char *missing = " There is no repaired dataset available for CalculateRepairedMetricsStep";
    py::object store = pipeline.attr("store");
    auto chosen = chosen_dataset(step, store, log, missing, missing);
    if (!chosen) return;
    py::object dataset = *chosen;
    // Predictions the step made itself are made anew, so a refitted model is scored as it is now;
    // predictions handed to the constructor are kept.
    if (step.attr("pred").is_none() || truthy(py::getattr(step, "_made_pred", py::bool_(false)))) {
        step.attr("pred") = sp::predict(pipeline.attr("model"), dataset.attr("features_validation"));
        // Marks the predictions as the step's own; without the mark a second run would take them
        // for the user's and keep the old ones.
        step.attr("_made_pred") = true;
    }
    py::list metrics = merged_metrics(pipeline.attr("metrics"), step.attr("step_metrics"));
    auto keywords = [&] {
        return metric_keywords(step.attr("pred"), dataset.attr("target_validation"), dataset.attr("protected_validation"),
                               dataset.attr("features_validation"), store.attr("bias_params"));
    };
    MetricResults results = compute_metrics(metrics, keywords);
    // Results are filed under the pipeline's name, so another run under the same name replaces
    // them. The three mappings must already be in the store.
    py::object name = pipeline.attr("name");
    store.attr("computed_metrics")[name] = results.computed;
    store.attr("diff_metrics")[name] = results.diff;
    store.attr("protected_metrics")[name] = results.per_group;
    log.attr("info")("Computed metrics for the repaired dataset");
}

// ---------------------------------------------------------------- prediction changes

// The pipeline's model, fitted on the dataset's training rows when it holds no fit yet; nothing
// after logging `text` when an attribute error stops it.
std::optional<py::object> ready_model(py::object pipeline, py::object dataset, py::object log, const char *fitting,
                                      const char *text) {
    try {
        py::object model = pipeline.attr("get_model")();
        // A model that already holds a fit is returned as it is, whichever dataset it was fitted
        // on; `dataset` matters only for a model without one.
        if (model.attr("model_fitted").is_none()) {
            log.attr("info")(fitting);
            model.attr("fit")(to_numpy(dataset.attr("features_training")), to_numpy(dataset.attr("target_training")));
        }
        return model;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log_exception(log, text, e);
        return std::nullopt;
    }
}

// Compares the answers of this pipeline's model with those of the baseline. An empty list of
// repaired datasets, a missing model, or a baseline without a store or dataset is logged and ends
// the step without a comparison.
void pipeline_change_stats(py::object step, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object datasets = store.attr("repaired_datasets");
    py::object repaired;
    try {
        repaired = datasets[py::int_(-1)];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        log_exception(log, "There are no repaired datasets to compare to the initial dataset", e);
        return;
    }
    auto model = ready_model(pipeline, repaired, log, "Fitting model on the repaired dataset",
                             "The pipeline does not have an available model");
    if (!model) return;
    py::object after = sp::predict(*model, repaired.attr("features_validation"));
    py::object baseline_pipeline = step.attr("baseline_pipeline");
    // The default baseline is None, which has no `store`, so a step built without one ends here
    // with a log entry.
    auto baseline = read_or_log(baseline_pipeline, "store", log, "There is no dataset available for the baseline pipeline");
    if (!baseline) return;
    baseline = read_or_log(*baseline, "dataset", log, "There is no dataset available for the baseline pipeline");
    if (!baseline) return;
    auto baseline_model = ready_model(baseline_pipeline, *baseline, log, "Fitting model on the baseline pipeline dataset",
                                      "There is no model available for the baseline pipeline");
    if (!baseline_model) return;
    // One model for both sides has been refitted in place: its answers from before the refit,
    // kept by the refit step, are the baseline's.
    py::object kept = py::getattr(store, kPreRefitPredictions, py::none());
    // Identity matters: asking a shared model again now would compare the refitted model with
    // itself. Two separate models are each asked anew, and the kept predictions are ignored.
    py::object before = (*baseline_model).is(*model) && !kept.is_none()
                            ? kept
                            : sp::predict(*baseline_model, (*baseline).attr("features_validation"));
    if (py::len(after) != py::len(before))
        sp::raise(PyExc_IndexError,
                  "The length of the array with model predictions for the baseline pipeline validation dataset is "
                  "different than the length of the array with model predictions for the pipeline validation dataset. "
                  "The two arrays with predictions cannot be compared");
    // A function in `metrics` must accept these four keywords: `predi` holds the predictions
    // before the repair and `predf` those after it.
    for (py::handle compare : step.attr("metrics")) {
        py::object params = store.attr("bias_params");
        py::object result = compare(py::arg("predi") = before, py::arg("predf") = after,
                                    py::arg("positive_outcome_label") = params.attr("positive_outcome_label"),
                                    py::arg("negative_outcome_label") = params.attr("negative_outcome_label"));
        store.attr("compared_pred_metrics") = result;
        log.attr("info")("Compare pipeline predictions", result);
    }
}

// ---------------------------------------------------------------- KPIs

double as_double(py::handle value) { return sp::cast<double>(value, "baseline KPI"); }

// 100 * (baseline - value) / baseline; 0 for a baseline of 0.
double decrease(double baseline, double value) { return baseline != 0 ? 100.0 * (baseline - value) / baseline : 0.0; }
// The clamp of the KPIs as written: below 0 becomes 0.
double clamped(double v) { return v < 0 ? 0.0 : v; }

struct IssueCounts {
    py::object found;
    py::object tested;
};

// The bias statistics' table lists each issue with the segments it was found in; the same issue
// kinds are tested in every segment.
IssueCounts bias_issue_counts(py::object store, py::object summary, py::object pipeline) {
    // If one issue was found in 2 segments and another in 3, `found` is 5. With 4 issues tested
    // per segment and 6 segment labels, the tested count is 24.
    py::object found = py::int_(0);
    for (py::handle segments : summary[py::str("segments")]) found = found + py::int_(py::len(segments));
    py::object tested_per_group = store.attr("nr_issues_tested");
    py::object groups = py::int_(py::len(pipeline.attr("get_identify_segment_all_labels")()));
    return {found, tested_per_group * groups};
}

// The leakage steps' summary is a list with one row per leaking (segment, feature) pair, and
// their data keys hold one row per pair tested: the plain counts of both, whichever of the two
// steps ran.
IssueCounts leakage_issue_counts(py::object store, py::object summary) {
    // A step that did not run leaves no key and adds nothing. With 3 segments and 4 features, each
    // leakage step stores 12 rows, so both together give 24.
    size_t tested = 0;
    for (const char *key : {"target_leakage_data", "demographic_leakage_data"})
        if (holds(store, key)) tested += py::len(store.attr(key));
    return {py::int_(py::len(summary)), py::int_(tested)};
}

// Writes the issue counts, then the false-negative KPIs of the current model and their decrease
// against the baseline pipeline. Without an `issues_summary` nothing is written and no message is
// logged. Without a usable model, the counts and tags written by then remain and the other KPIs
// are left out.
void debias_pipeline_kpis(py::object, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object summary;
    try {
        summary = store.attr("issues_summary");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return;
    }
    // The type of the summary tells its source: the demographic leakage step stores a plain list,
    // while the bias statistics' table is indexed by column name.
    IssueCounts counts = py::isinstance<py::list>(summary) ? leakage_issue_counts(store, summary)
                                                           : bias_issue_counts(store, summary, pipeline);
    py::object kpis = store.attr("kpis");
    kpis["nr_issues_found"] = counts.found;
    kpis["nr_issues_tested"] = counts.tested;
    py::object tags = store.attr("tags");
    kpis["nr_pipelines_run"] = 0;
    // Building a dict from the tags drops repeats and keeps the order of first appearance: a, b, a
    // becomes a, b.
    kpis["types_pipeline_run"] = py::list(sp::builtin("dict").attr("fromkeys")(tags));

    // The list must be present but may be empty; the KPIs are then computed on the store's
    // original dataset.
    py::object repaired = store.attr("repaired_datasets");
    py::object dataset = py::len(repaired) > 0 ? py::object(repaired[py::int_(-1)]) : py::object(store.attr("dataset"));
    auto model = ready_model(pipeline, dataset, log, "Fitting model on the repaired dataset",
                             "The pipeline does not have an available model");
    if (!model) return;
    py::object predicted = sp::predict(*model, dataset.attr("features_validation"));
    py::object baseline = pipeline.attr("data_pipeline").attr("store").attr("kpis");
    // Read before this pipeline's KPIs are written, so the writes below cannot change them. The
    // baseline pipeline must already hold these three KPIs.
    double baseline_gap = as_double(baseline["diff_priv_unpriv_due_mislabel"]);
    double baseline_mislabeled = as_double(baseline["nr_customers_mislabeled_due_bias"]);
    double baseline_gain = as_double(baseline["additional_good_customers_potential_gain"]);
    FalseNegativeKpis k = false_negative_kpis(predicted, dataset.attr("target_validation"),
                                              dataset.attr("_protected_valid"), store.attr("bias_params"));
    write_false_negative_kpis(kpis, k);
    // A fall from 40 to 30 gives 25, and a rise to 50 gives -25. The new value is clamped before
    // the comparison, so -5 counts as 0 and gives 100. The baseline itself is used unclamped.
    kpis["decrease_in_diff_priv_unpriv_due_mislabel"] = decrease(baseline_gap, clamped(k.gap));
    kpis["decrease_in_nr_customers_mislabeled_due_bias"] = decrease(baseline_mislabeled, clamped(k.mislabeled));
    kpis["percentage_capture_additional_good_customers"] = decrease(baseline_gain, clamped(k.gain));
}

// ---------------------------------------------------------------- registration

std::vector<sp::Param> required(std::initializer_list<const char *> names) {
    std::vector<sp::Param> out;
    for (const char *n : names) out.push_back({n});
    return out;
}

// Registers one resampling step with its two parameters. The lambda refers to `kind` instead of
// copying it, so `kind` must live as long as the registered step, as the three constants above do.
void publish_resampling(py::module_ m, const Resampling &kind, const char *doc, const char *second,
                        py::object second_default) {
    make_step(m, {.name = kind.name,
                  .doc = doc,
                  .params = {{"ratio_resample", py::int_(1)}, {second, second_default}},
                  .execute_kwargs = true,
                  .execute = [&kind](py::object step, py::object log, py::object pipeline) {
                      resample_segments(kind, step, log, pipeline);
                  },
                  .execute_returns = py::none()});
}

}  // namespace

void publish(py::module_ m) {
    py::object none = py::none();
    py::object list_type = sp::typing("List");
    publish_resampling(m, kBiased,
                       "Equalise, within each chosen segment, the rows with positive and negative outcome of the "
                       "privileged and\nunprivileged groups.\n"
                       ":param ratio_resample: 0 resamples each group to the smaller count, 1 to the larger\n"
                       ":param feature_list: the segment labels to resample (default: the segments flagged as biased)",
                       "feature_list", none);
    publish_resampling(m, kUnbiased,
                       "Resample the segments that were not flagged as biased.\n"
                       ":param ratio_resample: 0 resamples each group to the smaller count, 1 to the larger\n"
                       ":param feature_list: the segment labels to resample (default: those not flagged as biased)",
                       "feature_list", none);
    // This function and `make_repaired_dataset` must be on the module under these names, because
    // resample_segments fetches them from there. The lookup happens when a step runs, so their
    // place among the registrations does not matter.
    sp::def(m,
            {"resample_group", "", "",
             "Balance the privileged and unprivileged rows of one group, separately for the positive and the negative\n"
             "outcome, by drawing rows with replacement. Returns the resampled rows, labels and protected values and\n"
             "the four cells' drawn positions.",
             sp::signature(required({"data", "label", "protected", "positive_outcome", "negative_outcome", "privileged",
                                     "unprivileged", "ratio", "random_seed"}))},
            resample_group);
    sp::def(m,
            {"make_repaired_dataset", "", "", "A bias dataset made of repaired training data, descending from the parent.",
             sp::signature(required({"parent_dataset", "x_train_r", "y_train_r", "protected_train_r", "x_valid_r",
                                     "y_valid_r", "protected_valid_r", "x_test_r", "protected_test_r", "y_test_r", "col",
                                     "name"}))},
            make_repaired_dataset);
    publish_resampling(m, kCustom,
                       "Resample segments that the user defines by row masks.\n"
                       ":param ratio_resample: 0 resamples each group to the smaller count, 1 to the larger\n"
                       ":param segment_masks: a dictionary from a name to a boolean mask over the training rows",
                       "segment_masks", none);
    // `refit` defaults to true, so a model that was already fitted on the original data is fitted
    // again on the repaired rows.
    make_step(m, {.name = "FitRepairedModelStep",
                  .doc = "Fit the model to a repaired dataset in the pipeline store.",
                  .params = {{"repaired_dataset_index", none}, {"repaired_dataset_id", none}, {"refit", py::bool_(true)}},
                  .execute_kwargs = true,
                  .execute = fit_repaired_model});
    make_step(m, {.name = "CalculateRepairedMetricsStep",
                  .params = {{"repaired_dataset_index", none},
                             {"repaired_dataset_id", none},
                             {"pred", none},
                             {"step_metrics", none, {}, {}, list_type}},
                  .execute_kwargs = true,
                  .execute = calculate_repaired_metrics,
                  .log_annotation = sp::cached_attr("logging", "Logger")});
    make_step(m, {.name = "CalculatePipelineChangeStatsStep",
                  .doc = "Summarise the changes of the validation predictions between a baseline pipeline and a "
                         "pipeline\nwith a repaired dataset.\n"
                         ":param baseline_pipeline: the pipeline giving the baseline predictions\n"
                         ":param metrics: functions comparing the two predictions (default: predictions_changed)",
                  .params = {{"baseline_pipeline", none},
                             {"metrics", none, {},
                              [] {
                                  // Each call builds a new list, so a metric appended to one
                                  // result does not show up in another.
                                  py::list l;
                                  l.append(sp::cached_attr("ruko.metrics", "predictions_changed"));
                                  return py::object(l);
                              },
                              list_type}},
                  .execute_kwargs = true,
                  .execute = pipeline_change_stats});
    make_step(m, {.name = "DebiasPipelineKPIsStep",
                  .params = {},
                  .execute = debias_pipeline_kpis,
                  .finish_init = [](py::object step, const sp::Args &) { step.attr("type") = "debias pipeline"; }});
}

}  // namespace ruko::pipelines::steps::repair
