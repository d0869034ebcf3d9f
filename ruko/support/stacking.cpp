#include "ruko/support/stacking.h"

#include <optional>

#include "ruko/support/arrays.h"
#include "ruko/support/values.h"

namespace ruko::support {

namespace {

// Tables from this many rows up are first checked for parts that are consecutive rows of one
// table, and frames made of columns keep them uncopied; below it a copy costs less than the check
// and gives one block per dtype.
const size_t kShareFrom = 1 << 16;

// Whether the parts can be stacked without changing one: tables with the same unique columns,
// or series of one name; dtypes agree between the non-empty parts.
bool same_layout(const std::vector<py::object> &parts, bool tables) {
    const py::object &first = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        const py::object &p = parts[i];
        if (tables) {
            if (!py::bool_(p.attr("columns").attr("equals")(first.attr("columns")))) return false;
            if (!py::bool_(first.attr("columns").attr("is_unique"))) return false;
        } else if (!p.attr("name").equal(first.attr("name"))) {
            return false;
        }
    }
    py::object reference = py::none();
    for (const auto &p : parts) {
        if (py::len(p) == 0) continue;
        py::object dtypes = tables ? p.attr("dtypes") : p.attr("dtype");
        if (reference.is_none()) reference = dtypes;
        else if (tables ? !py::bool_(dtypes.attr("equals")(reference)) : !dtypes.equal(reference)) return false;
    }
    return true;
}

// The buffer behind an array: the end of its chain of bases.
py::handle owner_of(const py::array &a) {
    py::handle o = a;
    while (py::isinstance<py::array>(o)) {
        py::object base = py::reinterpret_borrow<py::array>(o).base();
        if (base.is_none()) break;
        o = base.ptr();
    }
    return o;
}

// How a column holds its values in numpy arrays that a stack can run over: a numpy dtype's one
// array, pandas' nullable numbers' values and mask, a "string" column's Python objects, a
// category's codes.
enum class Backing { numpy, masked, backed };

// The numpy arrays behind `column` (a series) in `form`, or nothing for a column stored otherwise.
std::optional<std::vector<py::array>> backing_arrays(const py::object &column, Backing &form) {
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, np("dtype"))) {
        py::array a = np("asarray")(column);
        if (!a.dtype().equal(dtype)) return std::nullopt;
        form = Backing::numpy;
        return std::vector<py::array>{a};
    }
    py::object values = column.attr("array");
    if (std::optional<MaskedValues> masked = masked_values(values)) {
        py::handle type = py::type::of(values);
        if (!type.is(cached_attr("pandas.arrays", "IntegerArray")) && !type.is(cached_attr("pandas.arrays", "FloatingArray")) &&
            !type.is(cached_attr("pandas.arrays", "BooleanArray")))
            return std::nullopt;
        form = Backing::masked;
        return std::vector<py::array>{masked->values, masked->missing};
    }
    const bool python_strings = py::isinstance(values, cached_attr("pandas.arrays", "StringArray")) &&
                                py::str(dtype.attr("storage")).equal(py::str("python"));
    if (python_strings || py::type::of(values).is(pd("Categorical"))) {
        py::object backing = attr_or_null(values, py::str("_ndarray"));
        if (!backing || !py::isinstance<py::array>(backing)) return std::nullopt;
        form = Backing::backed;
        return std::vector<py::array>{py::reinterpret_borrow<py::array>(backing)};
    }
    return std::nullopt;
}

// `first` viewed over `rows` elements from its start, in its own strides.
py::object run_over(const py::array &first, size_t rows) {
    return cached_attr("numpy.lib.stride_tricks", "as_strided")(
        first, py::arg("shape") = py::make_tuple(rows), py::arg("strides") = py::make_tuple(first.strides(0)),
        py::arg("writeable") = first.writeable());
}

// One column over all non-empty parts, as a renumbered series sharing the parts' memory, when each
// array behind each part's column (see Backing) starts where the previous part's ends in the same
// buffer (then the run holds exactly the stacked values); else nothing.
std::optional<py::object> joined_column(const std::vector<py::object> &columns, size_t rows) {
    std::vector<std::vector<py::array>> arrays;
    Backing form = Backing::numpy;
    for (const auto &c : columns) {
        Backing this_form = Backing::numpy;
        auto backing = backing_arrays(c, this_form);
        if (!backing || (!arrays.empty() && this_form != form)) return std::nullopt;
        if (arrays.empty()) form = this_form;
        for (const py::array &a : *backing)
            if (a.ndim() != 1 || a.strides(0) <= 0) return std::nullopt;
        arrays.push_back(std::move(*backing));
    }
    // The parts of one column share its dtype (same_layout checked it).
    const std::vector<py::array> &first = arrays[0];
    for (size_t k = 0; k < first.size(); ++k) {
        const py::ssize_t stride = first[k].strides(0);
        for (size_t i = 1; i < arrays.size(); ++i) {
            const py::array &prev = arrays[i - 1][k], &next = arrays[i][k];
            const char *end = static_cast<const char *>(prev.data()) + prev.size() * stride;
            if (next.strides(0) != stride || !next.dtype().equal(first[k].dtype()) || next.data() != end ||
                !owner_of(next).is(owner_of(first[k])))
                return std::nullopt;
        }
    }
    py::object index = range_index(rows);
    switch (form) {
        case Backing::numpy:
            return pd("Series")(run_over(first[0], rows), py::arg("index") = index, py::arg("dtype") = first[0].dtype(),
                                py::arg("copy") = false);
        case Backing::masked: {
            py::object like = columns[0].attr("array");
            py::object joined = py::type::of(like)(run_over(first[0], rows), run_over(first[1], rows), py::arg("copy") = false);
            return pd("Series")(joined, py::arg("index") = index, py::arg("copy") = false);
        }
        case Backing::backed: {
            // The same array type and dtype over the run, without checking every value again.
            py::object joined = columns[0].attr("array").attr("_from_backing_data")(run_over(first[0], rows));
            return pd("Series")(joined, py::arg("index") = index, py::arg("copy") = false);
        }
    }
    return std::nullopt;
}

// The stacked table of tables that are consecutive rows of one table, built over their own
// memory column by column; nothing when a column is stored otherwise.
std::optional<py::object> shared_table_stack(const std::vector<py::object> &non_empty, py::object labels, size_t rows) {
    const size_t ncols = py::len(labels);
    // Each part's columns by position (items() is pandas' cheapest way to every column).
    std::vector<std::vector<py::object>> part_columns;
    for (const auto &p : non_empty) {
        auto &columns = part_columns.emplace_back();
        for (py::handle item : p.attr("items")()) columns.push_back(py::reinterpret_borrow<py::tuple>(item)[1]);
        if (columns.size() != ncols) return std::nullopt;
    }
    py::dict by_position;
    for (size_t j = 0; j < ncols; ++j) {
        std::vector<py::object> columns;
        for (const auto &c : part_columns) columns.push_back(c[j]);
        auto joined = joined_column(columns, rows);
        if (!joined) return std::nullopt;
        by_position[py::int_(j)] = *joined;
    }
    py::object stacked = pd("DataFrame")(by_position, py::arg("index") = range_index(rows), py::arg("copy") = false);
    stacked.attr("columns") = labels;
    return stacked;
}

// The stacked object of parts that are consecutive rows of one table (their layouts agree), built
// over their own memory; nothing when a column is stored otherwise.
std::optional<py::object> shared_stack(const std::vector<py::object> &parts, bool tables) {
    std::vector<py::object> non_empty;
    size_t rows = 0;
    for (const auto &p : parts)
        if (size_t n = py::len(p); n > 0) {
            non_empty.push_back(p);
            rows += n;
        }
    if (non_empty.size() < 2) return std::nullopt;
    if (tables) return shared_table_stack(non_empty, parts[0].attr("columns"), rows);
    auto joined = joined_column(non_empty, rows);
    if (joined) joined->attr("name") = parts[0].attr("name");
    return joined;
}

// The stack of parts whose layouts agree, with the parts stored as its row views.
std::pair<py::object, std::vector<py::object>> stack_as_views(const std::vector<py::object> &parts, bool tables, bool share_rows) {
    py::list non_empty;
    size_t rows = 0;
    for (const auto &p : parts) {
        rows += py::len(p);
        if (py::len(p) > 0) non_empty.append(p);
    }
    std::optional<py::object> shared;
    if (share_rows && rows >= kShareFrom) shared = shared_stack(parts, tables);
    // pandas' concat hands a lone table on over its own memory: one the caller holds is copied,
    // so that the caller's later edits never reach the stored parts.
    bool lone_part_of_caller = non_empty.size() == 1 && !share_rows;
    py::object stacked = shared                ? *shared
                         : non_empty.empty()   ? parts[0].attr("reset_index")(py::arg("drop") = true)
                         : lone_part_of_caller ? non_empty[0].attr("reset_index")(py::arg("drop") = true)
                                               : pd("concat")(non_empty, py::arg("ignore_index") = true);
    std::vector<py::object> stored;
    size_t at = 0;
    for (const auto &p : parts) {
        size_t n = py::len(p);
        stored.push_back(row_view(stacked, at, n));
        at += n;
    }
    if (!tables) stacked.attr("name") = parts[0].attr("name");
    return {stacked, stored};
}

}  // namespace

py::object range_index(size_t n) { return pd("RangeIndex")(n); }

std::pair<py::object, std::vector<py::object>> stack(const std::vector<py::object> &parts, bool tables, bool share_rows) {
    if (same_layout(parts, tables)) return stack_as_views(parts, tables, share_rows);
    std::vector<py::object> stored;
    py::list copies;
    for (const auto &p : parts) {
        py::object copy = p.attr("reset_index")(py::arg("drop") = true);
        stored.push_back(copy);
        copies.append(copy);
    }
    return {pd("concat")(copies, py::arg("ignore_index") = true), stored};
}

py::object row_view(py::object stacked, size_t start, size_t n) {
    py::object view = stacked.attr("iloc")[py::slice(static_cast<py::ssize_t>(start), static_cast<py::ssize_t>(start + n), 1)]
                          .attr("copy")(py::arg("deep") = false);
    view.attr("index") = range_index(n);
    return view;
}

py::object renumbered_copy(py::object series) {
    if (py::type::of(series).is(pd("Series"))) {
        py::object index = series.attr("index");
        if (py::type::of(index).is(pd("RangeIndex")) && index.attr("name").is_none() &&
            py::int_(index.attr("start")).cast<long long>() == 0 && py::int_(index.attr("step")).cast<long long>() == 1)
            return series.attr("copy")();
    }
    return series.attr("reset_index")(py::arg("drop") = true);
}

py::object frame_of(const std::vector<py::object> &columns, py::object labels, size_t rows) {
    py::dict by_position;
    for (size_t i = 0; i < columns.size(); ++i) by_position[py::int_(i)] = columns[i];
    py::object frame = pd("DataFrame")(by_position, py::arg("index") = range_index(rows), py::arg("copy") = !frame_of_shares(rows));
    frame.attr("columns") = py::list(labels);
    return frame;
}

bool frame_of_shares(size_t rows) { return rows >= kShareFrom; }

py::object without_column(py::object frame, py::object label) {
    // Deleting from a shallow copy splits blocks into views; selecting the other columns would copy them.
    py::object rest = frame.attr("copy")(py::arg("deep") = false);
    rest.attr("__delitem__")(label);
    return rest;
}

}  // namespace ruko::support
