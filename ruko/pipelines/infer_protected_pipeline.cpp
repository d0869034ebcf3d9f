/*
 * Infers a protected attribute as class 0 or 1 per record key, from a linked feature and a table
 * of likelihoods, and writes it into the dataset. The pipeline's constructor leaves the settings
 * in the store; init_steps builds the inference step from them. When the step runs, keys and
 * linked values become integer codes, the likelihoods of the distinct values are looked up, a
 * kernel picks one class per key, and the classes are spread back over the rows of the three
 * splits. Last, the store's bias parameters are replaced to name the inferred attribute.
 */
#include "ruko/pipelines/infer_protected_pipeline.h"

#include "kernels/key_inference.h"
#include "ruko/pipeline.h"
#include "ruko/pipelines/data_pipeline.h"
#include "ruko/pipelines/steps.h"
#include "ruko/support/arrays.h"

namespace ruko::pipelines::infer_protected_pipeline {
namespace sp = ruko::support;
namespace kn = ruko::kernels;

namespace {

const char *const kModule = "ruko.pipelines.infer_protected_pipeline";
// Order matters: a position here, in kProtectedFields and in split_rows means the same split, and
// the row offset in infer_protected moves through the splits in this order.
const char *const kSplits[] = {"training", "validation", "testing"};
const char *const kProtectedFields[] = {"_protected_train", "_protected_valid", "_protected_test"};

using sp::truthy;

void set_writeable(py::handle dataset, bool writeable) {
    for (const char *field : kProtectedFields) dataset.attr(field).attr("flags").attr("writeable") = writeable;
}

// The record key of every row, training rows first: the key column's values, or the row
// positions across the three splits when there is no key column.
py::array row_keys(py::object step, py::object dataset, std::vector<size_t> &split_rows, py::ssize_t &testing_keys) {
    // With a key column, rows that share a key share a class, even across splits. Without one each
    // row is a key of its own: splits of 3, 2 and 2 rows give the keys 0 to 6.
    py::object key = step.attr("key_feature");
    py::object np = sp::numpy();
    if (truthy(key)) {
        py::list parts;
        for (const char *split : kSplits) {
            py::object column = dataset.attr((std::string("feature_") + split).c_str())(key);
            split_rows.push_back(static_cast<size_t>(py::len(column)));
            parts.append(sp::as_array(column));
        }
        testing_keys = static_cast<py::ssize_t>(split_rows[2]);
        return np.attr("concatenate")(parts);
    }
    for (const char *count : {"number_of_training_samples", "number_of_validation_samples", "number_of_testing_samples"})
        split_rows.push_back(sp::cast<size_t>(dataset.attr(count), count));
    testing_keys = static_cast<py::ssize_t>(split_rows[2]);
    return np.attr("arange")(split_rows[0] + split_rows[1] + split_rows[2], py::arg("dtype") = "int64");
}

// Codes of a column in order of first appearance and the value of each code. Integer columns of
// a modest range are coded natively; anything else goes through pandas.factorize, where a missing
// value gets -1 (`missing_code`) or a code of its own.
struct Coded {
    // One code per row, from 0 to count - 1, or -1 for a missing value if the caller asked for
    // that; uniques[code] gives the value back.
    sp::Contiguous<std::int64_t> codes;
    py::object uniques;
    size_t count = 0;
};

Coded code_column(py::handle column, bool missing_code) {
    py::array values = sp::as_array(column);
    char kind = sp::dtype_kind(values);
    // Integer and boolean arrays cannot hold a missing value, so missing_code plays no part on
    // this path.
    if (values.ndim() == 1 && (kind == 'i' || kind == 'u' || kind == 'b')) {
        auto as_int = sp::as_contiguous<std::int64_t>(values);
        sp::Contiguous<std::int64_t> codes(as_int.size());
        std::vector<size_t> first_rows;
        bool done = sp::without_gil([&] {
            return kn::small_range_codes(as_int.data(), static_cast<size_t>(as_int.size()), codes.mutable_data(),
                                         first_rows);
        });
        // first_rows lists the row where each code first appears, so taking those rows yields the
        // uniques in code order: 7, 3, 7, 5 has codes 0, 1, 0, 2, first rows 0, 1, 3 and uniques
        // 7, 3, 5. If the kernel declines the column, pandas does the coding.
        if (done) {
            py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(first_rows.size()));
            std::copy(first_rows.begin(), first_rows.end(), rows.mutable_data());
            return {codes, values.attr("take")(rows), first_rows.size()};
        }
    }
    py::tuple factorized = sp::pandas().attr("factorize")(column, py::arg("use_na_sentinel") = missing_code);
    Coded c{sp::as_contiguous<std::int64_t>(factorized[0]), factorized[1], 0};
    c.count = static_cast<size_t>(py::len(c.uniques));
    return c;
}

// The likelihood-table key of each stored linked value: decoded by the store's encoder when it
// covers the linked feature, else the value itself.
py::object table_key(py::object encoder, py::handle value) {
    if (encoder.is_none()) return py::reinterpret_borrow<py::object>(value);
    // The encoder is called with a list: a stored 2 goes in as [2], and element 0 of the result is
    // the table key.
    py::list code;
    code.append(sp::builtin("int")(value));
    return encoder.attr("inverse_transform")(code)[py::int_(0)];
}

void infer_protected(py::object step, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object table = step.attr("feature_prob_lookup");
    py::object linked = step.attr("linked_feature");
    log.attr("info")(py::str("Infering protected feature \"{}\" using feature \"{}\"")
                         .format(step.attr("inferred_feature"), linked));
    std::vector<size_t> split_rows;
    py::ssize_t testing_keys = 0;
    py::array keys = row_keys(step, dataset, split_rows, testing_keys);
    // The count only: the keys themselves may identify customers.
    log.attr("info")(py::str("Number of testing keys: {}").format(testing_keys));
    // A missing key gets -1 and its row no class, whereas a missing linked value gets a code of
    // its own and needs a table entry like any other value in use.
    Coded key_codes = code_column(keys, true);
    Coded linked_codes = code_column(dataset.attr("feature")(linked), false);
    const auto &value_codes = linked_codes.codes;
    py::list values(linked_codes.uniques);
    // Codes are paired row by row, so the linked feature must list its rows as row_keys does,
    // training first. The kernel is given the linked feature's row count; a shorter key array
    // would be read past its end.
    if (value_codes.size() != key_codes.codes.size())
        sp::raise_value_error("The linked feature has " + std::to_string(value_codes.size()) + " rows and the keys " +
                              std::to_string(key_codes.codes.size()));
    py::object log_fn = sp::cached_attr("numpy", "log");
    const double log_prior0 = sp::cast<double>(log_fn(step.attr("class0_prior")), "the log of class0_prior");
    const double log_prior1 = sp::cast<double>(log_fn(step.attr("class1_prior")), "the log of class1_prior");

    // NumPy refuses item assignment to an array whose writeable flag is off, so the flag is raised
    // before the mask writes below.
    set_writeable(dataset, true);
    // Borrows the raw code buffers: key_codes and linked_codes must stay alive until
    // infer_key_classes has returned.
    kn::KeyInference in{key_codes.codes.data(), value_codes.data(), static_cast<size_t>(value_codes.size()),
                        key_codes.count, linked_codes.count};
    // Every key's class is computed before anything is written, so a value missing from the
    // table leaves the protected values as they were.
    std::vector<char> used = kn::keyed_values(in);
    // A value not in use keeps 1.0, whose log is 0, and is never looked up, so the table may lack
    // it.
    std::vector<double> p0(in.values, 1.0), p1(in.values, 1.0);
    if (in.keys > 0) {
        py::object store_encoder = store.attr("encoder");
        py::object encoder = py::none();
        if (truthy(store_encoder) && sp::contains(store_encoder, linked))
            encoder = store_encoder[linked];
        for (size_t v = 0; v < in.values; ++v) {
            if (!used[v]) continue;
            // An entry is a pair: with (0.8, 0.1), 0.8 is the likelihood of this linked value
            // under class 0 and 0.1 that under class 1. A value absent from a dict raises
            // KeyError.
            py::object entry = table[table_key(encoder, values[v])];
            p0[v] = sp::cast<double>(entry[py::int_(0)], "a likelihood");
            p1[v] = sp::cast<double>(entry[py::int_(1)], "a likelihood");
        }
    }
    py::array_t<double> log_p0 = log_fn(sp::to_array(p0)), log_p1 = log_fn(sp::to_array(p1));
    // The GIL is released here, so the lambda may use plain pointers and numbers but must not
    // touch Python objects. The result holds one class per key code.
    std::vector<std::int8_t> classes = sp::without_gil(
        [&] { return kn::infer_key_classes(in, log_p0.data(), log_p1.data(), log_prior0, log_prior1); });

    // Rows of each class per split; rows without a key (a missing key) keep their values.
    size_t offset = 0;
    const std::int64_t *codes = key_codes.codes.data();
    for (size_t s = 0; s < 3; ++s) {
        size_t n = split_rows[s];
        py::array_t<bool> is0(static_cast<py::ssize_t>(n)), is1(static_cast<py::ssize_t>(n));
        bool *m0 = is0.mutable_data(), *m1 = is1.mutable_data();
        bool any0 = false, any1 = false;
        for (size_t i = 0; i < n; ++i) {
            // With splits of 3, 2 and 2 rows, offset is 0, 3 and 5, so row 1 of the testing split
            // reads codes[6].
            std::int64_t k = codes[offset + i];
            int c = k < 0 ? -1 : classes[static_cast<size_t>(k)];
            m0[i] = c == 0;
            m1[i] = c == 1;
            any0 |= m0[i];
            any1 |= m1[i];
        }
        py::object target = dataset.attr(kProtectedFields[s]);
        if (any0) target[is0] = 0;
        if (any1) target[is1] = 1;
        offset += n;
    }
    set_writeable(dataset, false);

    // Only the outcome labels are taken over from the old parameters, so the store must already
    // hold bias_params when this step runs.
    py::object current = store.attr("bias_params");
    store.attr("bias_params") = sp::cached_attr("ruko.biasparams", "BiasParams")(
        py::arg("protected") = step.attr("inferred_feature"), py::arg("privileged") = step.attr("privileged_class"),
        py::arg("unprivileged") = step.attr("unprivileged_class"),
        py::arg("positive_outcome_label") = current.attr("positive_outcome_label"),
        py::arg("negative_outcome_label") = current.attr("negative_outcome_label"));
}

py::object init(const sp::Args &a) {
    py::object self = a["self"];
    // Truthiness decides in these checks, so the empty dict that feature_prob_lookup defaults to
    // is refused too. data_key_column is not checked: without it each row becomes its own key.
    if (!truthy(a["infer_feature"])) sp::raise_value_error("infer_feature must be specified.");
    if (!truthy(a["linked_feature"])) sp::raise_value_error("linked_feature must be specified.");
    if (!truthy(a["feature_prob_lookup"]))
        sp::raise_value_error("feature_prob_lookup (linked likelihoods) must be specified.");
    data_pipeline::data_pipeline_class().attr("__init__")(self, a["dataset"], a["encoder"], a["bias_params"], a["model"],
                                                          a["metrics"], a["store"], a["steps"], **a["kwargs"]);
    // The base constructor has to run first, as the store is read from self afterwards. init_steps
    // looks the entries up under the names used here, so they have to be set before it is called.
    py::object store = self.attr("store");
    store.attr("infer_feature") = a["infer_feature"];
    store.attr("linked_feature") = a["linked_feature"];
    store.attr("feature_lookup_probs") = a["feature_prob_lookup"];
    store.attr("data_key_column") = a["data_key_column"];
    self.attr("privileged_class") = a["privileged_class"];
    return py::none();
}

// The data pipeline's default steps behind an inference step built from the store's entries.
py::object init_steps(const sp::Args &a) {
    py::object self = a["self"];
    // Steps supplied by the caller are left alone and get no inference step; for the same reason a
    // second call changes nothing.
    if (truthy(self.attr("steps"))) return py::none();
    data_pipeline::data_pipeline_class().attr("init_steps")(self);
    py::object store = self.attr("store");
    // The first four arguments are positional and follow the step's parameter list. class0_prior
    // and class1_prior are not passed, so a step built here uses the default of 0.5 for both.
    py::object step = sp::cached_attr(kModule, "ProtectedInferenceStep")(
        store.attr("infer_feature"), store.attr("linked_feature"), store.attr("feature_lookup_probs"),
        store.attr("data_key_column"), py::arg("privileged_class") = self.attr("privileged_class"));
    self.attr("steps").attr("insert")(0, step);
    return py::none();
}

}  // namespace

void publish(py::module_ m) {
    py::object text = sp::builtin("str");
    // The feature_key argument is stored on the step as key_feature, the name row_keys reads.
    steps::make_step(
        m, {.name = "ProtectedInferenceStep",
            .params = {{"inferred_feature", py::none(), {}, {}, text},
                       {"linked_feature", py::none(), {}, {}, text},
                       {"feature_prob_lookup", py::none(), {}, {}, sp::builtin("dict")},
                       {"feature_key", py::none(), "key_feature", {}, text},
                       {"class0_prior", py::float_(0.5), {}, {}, sp::builtin("float")},
                       {"class1_prior", py::float_(0.5), {}, {}, sp::builtin("float")},
                       {"privileged_class", py::int_(0), {}, {}, sp::builtin("int")}},
            .execute_kwargs = true,
            .execute = infer_protected,
            .execute_doc = "Computation done in a step is defined here\n\n"
                           "        :param log: Log instance for logging work to.\n"
                           "        :param pipeline: Pipeline we're working on.\n        ",
            .log_annotation = sp::cached_attr("logging", "Logger"),
            .finish_init = [](py::object step, const sp::Args &a) {
                // Class 0 is unprivileged unless class 0 is the privileged one.
                py::object differs = sp::rich_compare(a["privileged_class"], py::int_(0), Py_NE);
                // A privileged class of 1 gives 0 here, and a privileged class of 0 gives 1.
                step.attr("unprivileged_class") = truthy(differs) ? 0 : 1;
            }});

    sp::ClassBuilder c(kModule, "InferProtectedDataPipeline");
    c.ns["TYPE"] = "infer-protected";
    c.method("__init__",
             {sp::annotated("dataset", py::none(), sp::cached_attr("ruko.datasets", "BiasDataset")),
              sp::annotated("encoder", py::none()),
              sp::annotated("bias_params", py::none(), sp::cached_attr("ruko.biasparams", "BiasParams")),
              sp::annotated("model", py::none(), sp::cached_attr("ruko.model", "Model")),
              sp::annotated("metrics", py::none(), sp::typing("List")[sp::typing("Callable")]),
              sp::annotated("store", py::none(), sp::cached_attr("ruko.store", "Store")),
              sp::annotated("steps", py::none(), sp::typing("List")),
              sp::annotated("infer_feature", py::none()),
              sp::annotated("linked_feature", py::none(), text),
              sp::annotated("data_key_column", py::none()),
              sp::annotated("feature_prob_lookup", py::dict(), sp::builtin("dict")),
              sp::annotated("privileged_class", py::int_(0), sp::builtin("int")),
              {"kwargs", sp::no_default(), sp::Kind::var_keyword}},
             init);
    c.method("init_steps", {}, init_steps,
             "Puts the protected-attribute inference step in front of the data pipeline's default steps.");
    c.make_class(m, py::make_tuple(data_pipeline::data_pipeline_class()), "The Data Pipeline");
}

}  // namespace ruko::pipelines::infer_protected_pipeline
