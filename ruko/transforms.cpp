/*
 * Offers static methods that take a user's table and return a changed copy, leaving the input as
 * it was. The C++ code checks arguments and chooses the steps, while pandas, numpy and
 * scikit-learn do the work through Python calls. Label encoding fits one encoder per categorical
 * column and returns them in a dictionary by column name, which decoding needs to turn the codes
 * back into values. Each `encode` returns a pair whose second item is that dictionary or None.
 */
#include "ruko/transforms.h"

#include "ruko/support/name_lists.h"

namespace ruko::transforms {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.transforms";
const char *const kCatColText =
    "'cat_col' must not be empty. Please pass in the                              list of columns with categorical data ";
const char *const kContColText =
    "'cont_col' must not be empty. Please pass in the                             list of columns with continuous data ";
const char *const kTableOrArray = "'data' must be a Pandas DataFrame or a numpy array";

bool is_frame(py::handle data) { return py::isinstance(data, sp::cached_attr("pandas", "DataFrame")); }
bool is_array(py::handle data) { return py::isinstance(data, sp::cached_attr("numpy", "ndarray")); }
using sp::truthy;

// The array with every cell equal to `symbol` replaced by NaN, as a new array: numbers become
// floats and texts objects where a NaN has to fit in.
py::object replace_in_array(const py::object &data, const py::object &symbol) {
    py::object np = sp::numpy();
    // If the comparison answers with a single value instead of an array, this makes it a
    // zero-dimensional mask: any() still works on it, and broadcast_to below stretches it to the
    // array's shape.
    py::object mask = np.attr("asarray")(sp::equals(data, symbol), py::arg("dtype") = "bool");
    // Without a match the dtype stays as it is, so an integer array remains one; the caller still
    // gets a new array.
    if (!truthy(mask.attr("any")())) return data.attr("copy")();
    std::string kind = data.attr("dtype").attr("kind").cast<std::string>();
    // Picks a dtype that can hold NaN. Integers [1, 2] with symbol 2 become float64 [1.0, nan],
    // while float32 stays float32. Fixed-width texts become objects, since such an array would
    // store NaN as the text "nan".
    py::object target = kind == "f" || kind == "c" ? data.attr("dtype")
                        : kind == "O" || kind == "U" || kind == "S" ? py::object(py::str("object"))
                                                                    : py::object(py::str("float64"));
    py::object result = data.attr("astype")(target, py::arg("copy") = true);
    result.attr("__setitem__")(np.attr("broadcast_to")(mask, data.attr("shape")), np.attr("nan"));
    return result;
}

// The values a column's encoder is fitted on: the column itself, or its texts when it mixes texts
// and other values (then every value goes through its text form, missing ones included).
py::object encodable(const py::object &column) {
    if (!py::object(column.attr("dtype")).equal(py::str("object"))) return column;
    // Missing values are left out first, so that a column of texts and None does not count as
    // mixed.
    py::object present = column.attr("dropna")();
    py::object kinds = present.attr("map")(sp::cached_attr("builtins", "type")).attr("unique")();
    bool texts = false, others = false;
    // Picks the flag to set by exact type, so a subclass of str counts among the others.
    for (py::handle kind : kinds) (kind.is(sp::builtin("str")) ? texts : others) = true;
    // LabelEncoder sorts the distinct values, which fails between a text and a number. As texts,
    // "a" and 1 become "a" and "1" and can be ordered.
    if (texts && others) return column.attr("astype")(sp::builtin("str"));
    return column;
}

// Puts the continuous columns first and the coded ones after them. concat matches rows by index
// label, so `coded` must carry the index of `data`.
py::object join(const py::object &data, const py::object &cont_col, const py::object &coded) {
    py::list parts;
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    parts.append(data.attr("loc")[py::make_tuple(all_rows, cont_col)]);
    parts.append(coded);
    return sp::cached_attr("pandas", "concat")(parts, py::arg("axis") = 1);
}

void check_columns(const py::object &cat_col, const py::object &cont_col) {
    // An empty categorical list has nothing to encode; its text says it must not be empty.
    if (cat_col.is_none() || py::len(cat_col) == 0) sp::raise_value_error(kCatColText);
    if (cont_col.is_none()) sp::raise_value_error(kContColText);
}

py::object encode_labels(const sp::Args &a) {
    sp::refuse_texts_as_names(a, {"cont_col", "cat_col"});
    py::object data = a["data"], cont_col = a["cont_col"], cat_col = a["cat_col"];
    if (!is_frame(data)) sp::raise_type_error("'data' must be a Pandas DataFrame object");
    py::object columns = data.attr("columns").attr("values").attr("tolist")();
    check_columns(cat_col, cont_col);
    py::dict encoders, coded;
    py::object label_encoder = sp::cached_attr("sklearn.preprocessing", "LabelEncoder");
    for (py::handle name : cat_col) {
        py::object encoder = label_encoder();
        encoders[name] = encoder;
        py::object values = encodable(data[name]);
        // Fitting and transforming must use the same `values`, or transform could meet values the
        // encoder has not seen. Codes follow sorted order: ["b", "a", "b"] becomes 1, 0, 1.
        encoder.attr("fit")(values);
        coded[name] = encoder.attr("transform")(values);
    }
    // The coded columns are bare arrays, so without this index the rows would be numbered from 0
    // and join() would pair them by the wrong labels.
    py::object frame = sp::cached_attr("pandas", "DataFrame")(coded, py::arg("index") = data.attr("index"));
    // Selecting by `columns` restores the original order: for a, b, c with b categorical, join()
    // gives a, c, b. Each column of `data` must therefore be in one of the two lists, as pandas
    // raises KeyError for a label it does not find.
    py::object result = join(data, cont_col, frame)[columns].attr("copy")();
    return py::make_tuple(result, encoders);
}

py::object decode_labels(const sp::Args &a) {
    sp::refuse_texts_as_names(a, {"cont_col", "cat_col"});
    py::object encoder = a["encoder"], data = a["data"], cont_col = a["cont_col"], cat_col = a["cat_col"];
    check_columns(cat_col, cont_col);
    py::dict decoded;
    // Gives back the values the encoder was fitted on, so in a column that was encoded as texts a
    // former 1 returns as "1". The columns come out continuous first, not in their earlier order.
    for (py::handle name : cat_col) decoded[name] = encoder[name].attr("inverse_transform")(data[name]);
    py::object frame = sp::cached_attr("pandas", "DataFrame")(decoded, py::arg("index") = data.attr("index"));
    return join(data, cont_col, frame).attr("copy")();
}

// Lets the methods accept further keyword arguments, which none of them reads.
sp::Param extra() { return sp::Param{"kwargs", sp::no_default(), sp::Kind::var_keyword}; }

}  // namespace

void publish(py::module_ m) {
    // pandas, numpy and scikit-learn load on first use of their names, not with the package.
    sp::lazy_names(m, {sp::imported("pd", "pandas", ""), sp::imported("np", "numpy", ""),
                       sp::imported("LabelEncoder", "sklearn.preprocessing", "LabelEncoder")});
    py::object none = py::none();

    sp::ClassBuilder unknown(kModule, "ConvertUnknownToNaN");
    unknown.static_method("encode", {{"data", none}, {"unknown_symbol", py::str("?")}, extra()}, [](const sp::Args &a) -> py::object {
        py::object data = a["data"], symbol = a["unknown_symbol"];
        if (is_frame(data)) {
            // Cell by cell, so no column's type is re-inferred (as replace() would downcast).
            py::object hits = sp::equals(data, symbol);
            return py::make_tuple(data.attr("mask")(hits, sp::cached_attr("numpy", "nan")), py::none());
        }
        if (is_array(data)) return py::make_tuple(replace_in_array(data, symbol), py::none());
        sp::raise_type_error(kTableOrArray);
    });
    unknown.make_class(m, py::tuple());

    sp::ClassBuilder dropna(kModule, "Dropna");
    dropna.static_method("encode", {{"data", none}, extra()}, [](const sp::Args &a) -> py::object {
        py::object data = a["data"];
        if (is_frame(data)) return py::make_tuple(data.attr("dropna")(py::arg("axis") = 0), py::none());
        if (is_array(data)) {
            // Marks rows with at least one NaN, so the array needs two dimensions and a numeric
            // dtype. For [[1, nan], [2, 3]] the marks are [True, False], and their inverse keeps
            // the second row.
            py::object missing = sp::cached_attr("numpy", "isnan")(data).attr("any")(py::arg("axis") = 1);
            return py::make_tuple(data[missing.attr("__invert__")()], py::none());
        }
        sp::raise_type_error(kTableOrArray);
    });
    dropna.make_class(m, py::tuple());

    sp::ClassBuilder labels(kModule, "EncodeLabels");
    labels.static_method("encode", {{"data", none}, {"cont_col", none}, {"cat_col", none}, extra()}, encode_labels);
    // `encoder` is the dictionary that `encode` returns as its second item, looked up by column
    // name.
    labels.static_method("decode", {{"encoder", none}, {"data", none}, {"cont_col", none}, {"cat_col", none}, extra()},
                         decode_labels);
    labels.make_class(m, py::tuple());
}

}  // namespace ruko::transforms
