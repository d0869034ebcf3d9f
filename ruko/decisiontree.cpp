/*
 * Builds decision trees that look for rows where a score runs high, and publishes them as Python
 * classes. A constructor first resolves its options into the node's `config`, then takes one of
 * two routes. The native route chooses the measure, converts the table into a `Prepared`, grows
 * every node without the interpreter lock and then turns the result into Python objects. The other
 * route runs the base constructor, which scores one node, asks for its best split and constructs
 * each child through the node's own class again. Listing segments, testing validity and printing
 * work on the nodes of either route. Values common to several trees over one table are kept in the
 * thread's `growing` columns, which make_tree sets for the length of one constructor call.
 */
#include "ruko/decisiontree.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "kernels/bias_scores.h"
#include "kernels/growth.h"
#include "kernels/issue_trees.h"
#include "kernels/measure_kinds.h"
#include "kernels/split_search.h"
#include "kernels/thresholds.h"
#include "ruko/algorithms/candidate_walker.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/support/rule_values.h"
#include "ruko/detail/builtins.h"
#include "ruko/support/arrays.h"
#include "ruko/support/ordered.h"
#include "ruko/support/values.h"

namespace ruko::decisiontree {
namespace sp = ruko::support;
namespace kn = ruko::kernels;
using sp::Args;
using sp::Kind;
using sp::Param;

namespace {
constexpr const char *kModule = "ruko.decisiontree";
constexpr double kInf = std::numeric_limits<double>::infinity();

// The class is read from the module's attributes at each call, so C++ code sees whatever the
// module holds under that name at that moment.
py::module_ self_module() { return sp::import(kModule); }
py::object cls(const char *name) { return self_module().attr(name); }
using sp::np;
using sp::pd;
using sp::truthy;
// The slice Python writes as `:`, for the row part of an `iloc` index.
py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// Debug lines go to the root logger, as logging.debug does.
void debug(const py::object &text) { sp::cached_attr("logging", "debug")(text); }
using sp::text;

py::object column_names(py::handle x) { return x.attr("columns"); }
py::object column_name(py::handle x, py::handle idx) { return column_names(x)[idx]; }
using sp::contains;
// A list attribute that is None holds no names, so the answer is false and not an error.
bool in_list(py::object node, const char *list, py::handle name) {
    py::object values = node.attr(list);
    return !values.is_none() && contains(values, name);
}
// The column of `frame` at position idx, every row.
py::object column_at(py::handle frame, py::handle idx) { return frame.attr("iloc")[py::make_tuple(all_rows(), idx)]; }
// Going through a plain numpy array strips a pandas Series of its index. Masks therefore combine
// and select by position; with the index kept, pandas would try to align them by label.
py::object as_bool_array(py::handle mask) { return np("asarray")(mask, py::arg("dtype") = np("bool_")); }
py::object count_true(py::handle mask) { return np("sum")(mask); }
py::object measure_value(py::object measure, py::handle a, py::handle b) { return measure(a, b).attr("value"); }
// Goes through Python's own float conversion, so ints and numpy scalars are taken as well as
// floats.
double as_double(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }
using sp::absolute;
bool is_nan(py::handle v) { return truthy(np("isnan")(v)); }
// The comparison is strict, so a tie keeps the earlier `best`. With 0.4 held, a second 0.4 changes
// nothing and 0.5 replaces it.
py::object larger(py::object candidate, py::object best) { return sp::compare(candidate, best, Py_GT) ? candidate : best; }

// ---------------------------------------------------------------- lazy node fields
// A node's mask and its rows of x and y are materialised on first read: the native growth keeps
// only each node's row positions, so a tree over a million rows does not hold a frame per node.

py::dict instance_dict(py::handle self) { return py::reinterpret_borrow<py::dict>(self.attr("__dict__")); }

// Looks for a stored `_mask` first and otherwise builds one from `_rows`. A node with neither
// raises AttributeError, so Python's hasattr and getattr treat the field as absent.
py::object lazy_mask(py::object self) {
    py::dict d = instance_dict(self);
    if (d.contains("_mask")) return d["_mask"];
    if (!d.contains("_rows")) throw py::attribute_error("mask");
    py::object x = self.attr("x");
    auto n = static_cast<py::ssize_t>(py::len(x));
    py::object rows = d["_rows"];
    py::object mask;
    // The rows the native growth keeps (uint32 positions within x) are set without numpy's indexing.
    if (py::isinstance<py::array_t<std::uint32_t>>(rows) && py::array(rows).ndim() == 1 &&
        (py::array(rows).flags() & py::array::c_style)) {
        // The handle keeps the array alive while the raw pointer `r` is in use.
        auto positions = py::reinterpret_borrow<py::array_t<std::uint32_t>>(rows);
        const std::uint32_t *r = positions.data();
        py::ssize_t count = positions.size();
        // The loop below writes through a raw pointer, so each position has to be checked against
        // the table length first. One position out of range sends the whole array to numpy's
        // indexing below, which raises IndexError instead of writing past the buffer.
        if (std::all_of(r, r + count, [n](std::uint32_t v) { return static_cast<py::ssize_t>(v) < n; })) {
            py::array_t<bool> filled(n);
            bool *m = filled.mutable_data();
            // A new numpy buffer holds arbitrary bytes, so the rows that are not listed need an
            // explicit false. For n = 4 and rows {1, 3} the result is F, T, F, T; no rows at all
            // gives a mask of only false.
            std::fill(m, m + n, false);
            for (py::ssize_t i = 0; i < count; ++i) m[r[i]] = true;
            mask = filled;
        }
    }
    // Reached when the rows are not a contiguous uint32 vector or when one is out of range: numpy
    // then decides what the positions mean and which of them are errors.
    if (!mask) {
        mask = np("zeros")(n, py::arg("dtype") = np("bool_"));
        mask[rows] = true;
    }
    // Kept next to `_rows`, so the second read returns the same array object.
    d["_mask"] = mask;
    return mask;
}
// Reads `mask` as an attribute, so a subclass's own mask is respected. The frame is made once and
// kept: assigning a new mask afterwards does not rebuild it, so the mask has to be settled before
// the first read.
py::object lazy_x_mask(py::object self) {
    py::dict d = instance_dict(self);
    if (!d.contains("_x_mask")) d["_x_mask"] = self.attr("x").attr("iloc")[self.attr("mask")];
    return d["_x_mask"];
}
// Follows the same rule as the masked frame: the first read fixes the result, and its entries line
// up row by row with `x_mask`.
py::object lazy_y_mask(py::object self) {
    py::dict d = instance_dict(self);
    if (!d.contains("_y_mask")) d["_y_mask"] = self.attr("y")[self.attr("mask")];
    return d["_y_mask"];
}

// ---------------------------------------------------------------- values shared over one table
// While make_tree builds a tree over a prepared table, `growing` is that table's TableColumns (per
// thread: the growth runs without the interpreter lock, when another thread may build its trees).

thread_local TableColumns *growing = nullptr;

// The value `make` gives, found once for the trees make_tree builds over the table x: `label`
// names what it is, `name` the column it reads (None: none) and `inputs` the other objects it
// reads, told apart by identity. Any other tree makes it.
py::object once_per_table(py::handle x, const char *label, py::handle name, std::initializer_list<py::handle> inputs,
                          const std::function<py::object()> &make) {
    // Sharing is only for the very table object that `growing` was made for. An equal copy of it,
    // or a tree constructed directly from Python, computes its value afresh.
    if (!growing || !x.is(growing->table())) return make();
    py::list key, held;
    key.append(py::str(label));
    key.append(name);
    for (py::handle input : inputs) {
        // The address stands for the object, so an input needs neither a hash nor an equality
        // test. It also means that two equal but separate `y` objects get separate entries.
        key.append(py::int_(reinterpret_cast<std::uintptr_t>(input.ptr())));
        // An address identifies an object only while that object lives. Holding a reference in the
        // entry prevents a freed input's address from being reused by another object, which would
        // then find the wrong value.
        held.append(input);
    }
    py::tuple k(key);
    py::dict &derived = growing->derived();
    // An entry is the pair (held inputs, value), hence index 1.
    if (derived.contains(k)) return py::tuple(derived[k])[1];
    // Computed before anything is stored, so an exception from `make` leaves no entry behind and
    // the next tree tries again.
    py::object value = make();
    derived[k] = py::make_tuple(py::tuple(held), value);
    return value;
}

// ---------------------------------------------------------------- BaseDecisionTree

// Fields of a node in the constructor's order (without growing).
void set_node_fields(py::object self, const Args &a) {
    // Runs before the measure and the score are worked out, because both read these fields.
    // Assigning `mask` goes through the lazy property's setter and lands in `_mask`.
    py::object x = a["x"], mask = a["mask"];
    self.attr("x") = x;
    self.attr("y") = a["y"];
    // An empty mask, which is also the parameter's default, stands for every row of the table. It
    // is expanded here, so later code can count on one entry per row.
    if (py::len(mask) == 0) {
        py::tuple shape = x.attr("shape");
        self.attr("mask") = np("ones")(shape[0], py::arg("dtype") = np("bool_"));
    } else {
        // numpy's `array` copies, so later changes to the caller's mask do not reach the node.
        self.attr("mask") = np("array")(mask);
    }
    self.attr("children") = py::list();
    // NaN marks a score that has not been worked out yet; construct_node replaces it.
    self.attr("score") = py::float_(std::nan(""));
    self.attr("split_column") = py::none();
    self.attr("split_items") = py::list();
    self.attr("depth") = a["depth"];
    self.attr("min_samples") = a["min_samples"];
    self.attr("max_depth") = a["max_depth"];
    // Has to follow the mask, as it counts the mask's true entries. The result is a numpy integer
    // and not a Python int, a difference that count_at_least checks for.
    self.attr("number_of_samples") = count_true(self.attr("mask"));
    py::tuple shape = x.attr("shape");
    self.attr("number_of_features") = shape[1];
    self.attr("segment_name") = a["segment_name"];
}

// The line the choice of the score measure writes, from the fields it set.
std::string scoring_feature_line(py::object self) {
    return "Scoring for feature " + text(self.attr("score_feature")) + " with index " + text(self.attr("score_feature_idx")) +
           " using measure " + text(self.attr("score_measure").attr("__name__"));
}

// The root is recognised by its empty segment name. The score must be set before this is called,
// since it is part of the line.
void expand_message(py::object self, py::handle segment_name) {
    std::string name = text(segment_name);
    std::string line = name.empty() ? "Expanding root with " : "Expanding node for " + name + " with ";
    line += text(self.attr("number_of_samples")) + " samples and score = " + text(self.attr("score"));
    debug(py::str(line));
}

// The base constructor's steps; without `choose_measure` the node's measure is chosen already.
void construct_node(py::object self, const Args &a, bool choose_measure) {
    // The order matters: the measure is chosen from the table and the options, the score needs the
    // measure and the mask, and growing needs the score, since a score above the threshold already
    // makes the node a leaf.
    set_node_fields(self, a);
    if (choose_measure) self.attr("initialize_score_measure")();
    self.attr("score") = self.attr("calculate_score")();
    // With `build` false the node is scored but gets no children. Children with too few rows are
    // made that way, so they still appear in the tree.
    if (truthy(a["build"])) {
        expand_message(self, a["segment_name"]);
        self.attr("build_decision_tree")();
    }
}

// The base class's `__init__`. It always lets the node choose its measure; only the fallback in
// ruko_init skips that step.
py::object base_init(const Args &a) {
    construct_node(a["self"], a, true);
    return py::none();
}

// The comparison is strict: with min_samples 2, a node of 2 rows may still be split and a node of
// 1 row is a leaf.
py::object base_isleaf(py::object self) {
    return sp::rich_compare(self.attr("number_of_samples"), self.attr("min_samples"), Py_LT);
}

// A limit of zero or less is switched off, as the default max_depth of -1 is. With max_depth 3,
// nodes at depth 0, 1 and 2 may split and a node at depth 3 stops. An infinite score also stops,
// whatever the limits say.
bool stop_split(py::object self) {
    py::object min_samples = self.attr("min_samples"), max_depth = self.attr("max_depth");
    auto gt0 = [](py::handle v) { return sp::compare(v, py::int_(0), Py_GT); };
    auto lt = [](py::handle a, py::handle b) { return sp::compare(a, b, Py_LT); };
    if (gt0(min_samples) && lt(self.attr("number_of_samples"), min_samples)) return true;
    if (gt0(max_depth) && !lt(self.attr("depth"), max_depth)) return true;
    return as_double(self.attr("score")) == kInf;
}

// The text that names a split item in a condition: the item, or the label its encoder gives for
// the item's integer part. "==" conditions write a boolean or a number bare and any other value
// as a text literal, so the condition reads back as the item the split compared with.
std::string value_text(py::object config, py::handle column, py::handle item, bool quote) {
    // Starts as the item itself and is replaced by the decoded label only if the config has an
    // encoder for this column.
    py::object label = py::reinterpret_borrow<py::object>(item);
    if (py::isinstance<py::dict>(config) && config.contains("encoders")) {
        py::object encoders = config["encoders"];
        if (!encoders.is_none() && truthy(encoders) && contains(encoders, column)) {
            py::list codes;
            // The scan may hand over a code as a float, so it is made an int before decoding: 2.0
            // becomes 2. The encoder works on lists, which is why one code is wrapped and the
            // first result taken.
            codes.append(sp::builtin("int")(item));
            label = encoders[column].attr("inverse_transform")(codes)[py::int_(0)];
        }
    }
    // Thresholds leave here with their plain text; everything below concerns "==" conditions.
    if (!quote) return py::str(label).cast<std::string>();
    // A boolean the scan reads as float 0/1 is written as its table holds it.
    py::object booleans = py::isinstance<py::dict>(config) && config.contains("boolean_features")
                              ? py::object(config["boolean_features"]) : py::object(py::none());
    // Asked before the number test, because a boolean column read as floats would otherwise be
    // written as the number 1.0 and not as the value its table holds.
    if (auto boolean = sp::boolean_rule_value(booleans, column, label)) return boolean->cast<std::string>();
    // Comes before the number test because Python's bool is a kind of int, so one value could
    // satisfy both tests.
    if (sp::is_boolean(label)) return truthy(label) ? "True" : "False";
    if (sp::is_plain_number(label)) return py::str(label).cast<std::string>();
    return sp::text_literal(py::str(label)).cast<std::string>();
}

// Joins conditions from the root downwards, so a node's name is the full rule for its rows. A
// child of the root has only its own condition; below a parent named P the name is P, " and ",
// then the new condition.
std::string child_name(const std::string &parent, py::handle column, const char *op, const std::string &value) {
    std::string condition = sp::quote_column(column).cast<std::string>() + " " + op + " " + value;
    return parent.empty() ? condition : parent + " and " + condition;
}

// The keyword options for a child's constructor. The parent's config already holds the resolved
// measures, threshold and value pairs, so the child works with the same ones and does not draw new
// values from the table.
py::dict child_options(py::object self) {
    py::dict options;
    // A tree built on the base class alone may have no config; it then passes no options on.
    py::object config = py::getattr(self, "config", py::dict());
    for (auto item : py::reinterpret_borrow<py::dict>(config)) options[item.first] = item.second;
    // A named constructor parameter and therefore not part of the config. Without this line each
    // child of a correlation tree would fall back to the default, false, and might choose another
    // measure than its parent.
    if (py::isinstance(self, cls("CorrelationIssueDecisionTree"))) options["target_continuous"] = self.attr("target_continuous");
    return options;
}

// Both routes write their best-split line through this function, so the logs read alike. Without a
// split the column is written as None.
void best_split_message(py::handle x, py::handle score, py::handle split_column, py::handle items) {
    py::object column = split_column.is_none() ? py::object(py::none()) : column_name(x, split_column);
    debug(py::str("Best split is for feature " + text(column) + " for values " + text(items) + " with score " + text(score)));
}

// Splits one node and constructs its children, whose constructors call this again. The tree
// therefore grows depth first, with the first child's whole subtree done before the second child
// is made.
py::object build_decision_tree(const Args &a) {
    py::object self = a["self"];
    self.attr("children") = py::list();
    // Called through Python, so a subclass's `isleaf` decides. The children were reset just above,
    // so a leaf ends with an empty list.
    if (truthy(self.attr("isleaf")())) return py::none();
    py::object result = self.attr("find_best_split")();
    // A subclass may return any iterable from `find_best_split`. The length test below raises the
    // same errors that unpacking into three names gives in Python.
    py::tuple triple = sp::builtin("tuple")(result);
    if (py::len(triple) != 3)
        sp::raise_value_error(py::len(triple) > 3 ? "too many values to unpack (expected 3)"
                                                       : "not enough values to unpack (expected 3, got " +
                                                             std::to_string(py::len(triple)) + ")");
    py::object split_score = triple[0];
    // Stored before the tests that may end the split, so a node that stops still shows the best
    // candidate it found.
    self.attr("split_column") = triple[1];
    self.attr("split_items") = triple[2];
    py::object x = self.attr("x");
    py::object split_column = self.attr("split_column");
    py::object column = split_column.is_none() ? py::object(py::none()) : column_name(x, split_column);
    best_split_message(x, split_score, split_column, self.attr("split_items"));
    // Zero is the value the scoring functions start from, so a best score of exactly 0.0 means no
    // candidate gained anything and the node stays whole.
    if (stop_split(self) || sp::compare(split_score, py::float_(0.0), Py_EQ))
        return py::none();
    if (split_column.is_none()) return py::none();
    // Children are made with the node's own class, so a user's subclass gets a tree of that
    // subclass throughout.
    py::object current_cls = py::type::of(self);
    // The column over the whole table, not over the node's rows, since each mask has one entry per
    // table row.
    py::object values = column_at(x, split_column);
    py::object config = py::getattr(self, "config", py::dict());
    py::object parent_mask = self.attr("mask");
    std::string parent_name = text(self.attr("segment_name"));
    // Makes one child: its mask, its name, then its constructor call. `compare` and `op` describe
    // the same comparison, once for Python and once for the name, and have to agree.
    auto create = [&](py::handle item, const char *op, int compare, bool quote) {
        py::object predicate = sp::rich_compare(values, item, compare);
        // Narrowing the parent's mask keeps the child inside its parent. For parent T, T, F and
        // column values 1, 5, 1 with "<= 1", the comparison gives T, F, T and the child T, F, F. A
        // NaN fails "<=", ">" and "==" alike, so its row goes to no child.
        py::object child_mask = np("logical_and")(parent_mask, as_bool_array(predicate));
        std::string name = child_name(parent_name, column, op, value_text(config, column, item, quote));
        debug(py::str("Creating split " + name));
        // A child below min_samples is still constructed, named and scored, but gets `build` false
        // and is not split. With min_samples 2, a child of exactly 2 rows is expanded.
        bool expand = sp::compare(count_true(child_mask), self.attr("min_samples"), Py_GE);
        py::dict kw = child_options(self);
        // These assignments follow child_options on purpose: if a config entry has the same name
        // as one of them, the node's own value wins.
        kw["x"] = x;
        kw["y"] = self.attr("y");
        kw["mask"] = child_mask;
        kw["depth"] = sp::add(self.attr("depth"), py::int_(1));
        kw["min_samples"] = self.attr("min_samples");
        kw["max_depth"] = self.attr("max_depth");
        kw["segment_name"] = name;
        kw["build"] = expand;
        // The constructor grows the child's whole subtree before it returns, and only then is the
        // child added to the list.
        self.attr("children").attr("append")(current_cls(**kw));
    };
    py::list items = sp::builtin("list")(self.attr("split_items"));
    // The length of the list alone tells the two kinds of split apart. The list [3.5] gives the
    // two children "<= 3.5" and "> 3.5", while ["a", "b", "c"] gives three "==" children.
    if (py::len(items) == 1) {
        create(items[0], "<=", Py_LE, false);
        create(items[0], ">", Py_GT, false);
    } else {
        for (py::handle item : items) create(item, "==", Py_EQ, true);
    }
    return py::none();
}

// The root's name is empty, which would be a poor key, so the segment covering the whole table is
// called "all".
py::object segment_key(py::object self) {
    std::string name = text(self.attr("segment_name"));
    return py::str(name.empty() ? "all" : name);
}

py::object ruko_is_valid(py::object self);

// The base classes' `is_valid_segment` and `mask` as published, before anything could replace them.
py::handle published_is_valid, published_mask;

// Whether a node's validity is the issue trees' own rule: its class is one of the concrete trees
// themselves (a subclass asks its method) and their `is_valid_segment` is still the package's.
// The answer is kept for the last class asked, as a tree's nodes share their class.
class ValidityRule {
  public:
    // Identifies the class by its type pointer and works the answer out only when the type differs
    // from the last one asked about.
    bool own(py::handle node) {
        PyTypeObject *type = Py_TYPE(node.ptr());
        if (type != type_) {
            type_ = type;
            // Both answers are reset first, so a class that matches none of the names below, such
            // as a user's subclass, counts as not our own.
            own_ = own_mask_ = false;
            py::handle klass(reinterpret_cast<PyObject *>(type));
            for (const char *name : {"ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "SkewIssueDecisionTree"})
                if (klass.is(cls(name))) {
                    // Compares the entry the class has now with the one kept at publication. If
                    // someone has replaced the method, the objects differ and the caller goes
                    // through Python to the replacement.
                    own_ = sp::class_entry(klass, "is_valid_segment").is(published_is_valid);
                    own_mask_ = sp::class_entry(klass, "mask").is(published_mask);
                }
        }
        return own_;
    }
    // Whether the node's `mask` is the lazy field of the base class (asked after `own`).
    bool own_mask() const { return own_mask_; }

  private:
    PyTypeObject *type_ = nullptr;  // the classes live as long as the module
    bool own_ = false, own_mask_ = false;
};

// Fills `out` depth first; a key met again keeps its first place and takes the later mask.
void collect_segments(py::object self, bool all, py::dict &out, ValidityRule &rule) {
    py::list children = self.attr("children");
    // A method set on the instance itself hides the one of the class, so it has to be looked for
    // separately. The direct C++ rule is used only if neither the class nor the instance overrides
    // it.
    bool own_rule = !all && rule.own(self) && !instance_dict(self).contains("is_valid_segment");
    // With `all`, the nodes without children are collected whatever their score. Otherwise a node
    // is collected when it is valid.
    bool own = all ? py::len(children) == 0
                   : truthy(own_rule ? ruko_is_valid(self) : py::object(self.attr("is_valid_segment")()));
    if (own) {
        // The shortcut to the lazy mask is taken only if the class's `mask` is the published
        // property; any other `mask` is read as an attribute.
        out[segment_key(self)] = own_rule && rule.own_mask() ? lazy_mask(self) : py::object(self.attr("mask"));
        // Stopping here means that nothing below a collected node is listed, so a valid segment
        // does not appear together with its own subsegments.
        return;
    }
    for (py::handle child : children) collect_segments(py::reinterpret_borrow<py::object>(child), all, out, rule);
}

// A new rule for each call: its answer is remembered per class, and a method replaced between two
// calls has to be noticed.
py::dict get_segments(py::object self, bool all) {
    py::dict out;
    ValidityRule rule;
    collect_segments(self, all, out, rule);
    return out;
}

void tree_traversal(py::object self, long indent) {
    // A negative indent counts as zero; converted to an unsigned size as it is, it would ask for a
    // huge string.
    std::string tabs(static_cast<size_t>(std::max(0L, indent)), '\t');
    py::object print = sp::builtin("print");
    // Whether a node prints as a leaf depends on `isleaf`, not on its children. A node that was
    // searched but not split therefore prints as a split node, with feature None if no column was
    // found.
    if (truthy(self.attr("isleaf")())) {
        py::object counts = sp::cached_attr("collections", "Counter")(self.attr("y_mask"));
        print(py::str(tabs + " Leaf " + text(self.attr("segment_name")) + " with score = " + text(self.attr("score")) +
                      " and " + text(self.attr("number_of_samples")) + " samples - decision set " + text(counts)));
        return;
    }
    py::object split_column = self.attr("split_column");
    std::string column = split_column.is_none() ? "None" : text(column_name(self.attr("x"), split_column));
    print(py::str(tabs + " Node with split at feature " + column + " (" + text(self.attr("split_items")) + ") and " +
                  text(self.attr("number_of_samples")) + " samples"));
    for (py::handle child : py::list(self.attr("children")))
        tree_traversal(py::reinterpret_borrow<py::object>(child), indent + 1);
}

// ---------------------------------------------------------------- RukoBaseDecisionTree options

// Given: a group or class value that is neither missing nor None (0, "" and False are values).
bool given(py::dict config, const char *key) { return config.contains(key) && !config[key].is_none(); }
// A list is given when one of its elements is true.
bool list_given(py::handle values) {
    if (values.is_none()) return false;
    for (py::handle v : values)
        if (truthy(v)) return true;
    return false;
}
// Differs from `given`: a key that is present with the value None returns None here, and the
// fallback serves only a key that is absent.
py::object option(py::dict config, const char *key, py::object fallback) {
    return config.contains(key) ? py::object(config[key]) : fallback;
}

// Draws one value of `values`, leaving out `without` when given: the first of the distinct
// values in ascending order (in the order of appearance when they do not sort), so the draw is
// the same in every process. Nothing left raises the empty set's KeyError.
py::object draw(py::object values, py::object without) {
    // For the values "b", "a", "c" and `without` "a", the sorted pool is a, b, c and the draw
    // gives "b".
    py::list pool = sp::distinct_values_sorted(values);
    for (py::handle v : pool)
        if (without.is_none() || !sp::same_or_equal(v, without)) return py::reinterpret_borrow<py::object>(v);
    return sp::builtin("set")().attr("pop")();
}

// Fills the two values of a pair (privileged/unprivileged or positive/negative): a value given
// alone leaves the other drawn without it; neither given: `second` is drawn first.
void fill_pair(py::object self, py::dict config, const char *first, const char *second, const std::function<py::object()> &values) {
    // A half-given pair such as `privileged` alone is completed from the data. The pool is asked
    // for only when something is missing, so a pair given in full costs no pass over the column.
    py::object a = option(config, first, py::none()), b = option(config, second, py::none());
    bool has_a = given(config, first), has_b = given(config, second);
    if (!(has_a && has_b)) {
        py::object pool = values();
        if (has_a) b = draw(pool, a);
        else if (has_b) a = draw(pool, b);
        else {
            // Drawing `second` first gives it the smallest value. In a column of 0 and 1,
            // `unprivileged` becomes 0 and `privileged` 1, and likewise `negative_class` 0 and
            // `positive_class` 1. A column with one distinct value has nothing left for the second
            // draw, which raises KeyError.
            b = draw(pool, py::none());
            a = draw(pool, b);
        }
        // Written back so that children, which receive this config, find both values given and do
        // not draw again from the table.
        config[first] = a;
        config[second] = b;
    }
    self.attr(first) = a;
    self.attr(second) = b;
}

// Turns the keyword options into node fields and writes each resolved value back into `config`.
// `self.config` is the same dictionary, so the later writes show there too and child_options can
// pass them on.
void resolve_options(py::object self, py::object x, py::object y, py::dict config) {
    self.attr("config") = config;
    py::object continuous = option(config, "continuous", py::list());
    py::object categorical = option(config, "categorical", py::list());
    const std::pair<const char *, const char *> measures[] = {{"cont_cont_measure", "pearsons"},
                                                              {"cat_cat_measure", "cramersv"},
                                                              {"cat_cont_measure", "rankbiserial"},
                                                              {"binary_cont_measure", "pointbiserial"}};
    for (const auto &[key, fallback] : measures) {
        // A measure of the user's takes precedence. Whether the kernel can compute the one finally
        // chosen is decided later, in `prepare`.
        py::object field = option(config, key, sp::cached_attr("ruko.measures", fallback));
        self.attr(key) = field;
        config[key] = field;
    }
    // With both lists given they are used unchanged, and a column in neither list is left out of
    // the search.
    bool has_cont = list_given(continuous), has_cat = list_given(categorical);
    if (!(has_cont && has_cat)) {
        py::list names = sp::builtin("list")(column_names(x));
        // The columns not in `listed`, in the table's order. With columns a, b, c and only
        // `continuous` = [b] given, `categorical` becomes [a, c].
        auto others = [&](py::object listed) {
            py::list out;
            for (py::handle n : names)
                if (listed.is_none() || !contains(listed, n)) out.append(n);
            return out;
        };
        if (has_cont) categorical = others(continuous);
        else if (has_cat) continuous = others(categorical);
        else {
            // The helper returns the categorical names first and the continuous ones second, the
            // reverse of the order in its name. Swapping the two indices would treat every column
            // as the wrong kind.
            py::tuple guessed = sp::cached_attr("ruko.utils", "guess_cont_cat_col")(x, names);
            categorical = guessed[0];
            continuous = guessed[1];
        }
        config["continuous"] = continuous;
        config["categorical"] = categorical;
    }
    self.attr("continuous") = continuous;
    self.attr("categorical") = categorical;
    py::object threshold = option(config, "threshold", py::float_(0.5));
    self.attr("threshold") = threshold;
    config["threshold"] = threshold;
    py::object score_feature = option(config, "score_feature", py::none());
    self.attr("score_feature") = score_feature;
    config["score_feature"] = score_feature;
    // Without a `protected` option the table's first column takes that role, which also removes it
    // from the natively searched columns.
    py::object first_column = column_names(x)[py::int_(0)];
    py::object protected_name = option(config, "protected", first_column);
    self.attr("protected") = protected_name;
    config["protected"] = protected_name;
    fill_pair(self, config, "privileged", "unprivileged", [&] {
        // Shared by name and not by any input object, so each tree made over one table for the
        // same protected column reuses one list of distinct values.
        return once_per_table(x, "distinct values", protected_name, {}, [&] { return sp::unique_values(x[protected_name]); });
    });
    fill_pair(self, config, "positive_class", "negative_class",
              [&] { return once_per_table(x, "set", py::none(), {y}, [&] { return sp::builtin("set")(y); }); });
}

// ---------------------------------------------------------------- native growth
// A tree whose scoring is the package's own grows without the interpreter. Each node's split
// comes from the one split search (kernels/split_search.h) under the issue trees' rules: one
// candidate per categorical column that splits into all its values, thresholds whose right side
// holds the rows above, a candidate scoring as its best qualifying side. The tree grows level by
// level (kernels/growth.h); each continuous column's row order is made once per table and handed
// from parent to children by a stable partition.

// The tree's table for the growth: the issue trees' data (kernels/issue_trees.h), the searched
// columns in frame order with their positions in the frame and their categories.
struct Prepared {
    // `columns`, `positions` and `uniques` run in parallel and hold the searched columns only. An
    // index into them is not a frame position: for a frame a, protected, b the searched columns
    // are a and b, so index 1 has position 2. Every use of a node's `split_column` must go through
    // `positions`.
    kn::IssueTable table;
    size_t rows = 0;
    std::vector<kn::SplitColumn> columns;
    std::vector<size_t> positions;
    std::vector<py::object> uniques;  // per column: the categories by code (categorical columns)
    std::vector<py::object> keep;     // the arrays the table's variables point into
};

// With `trace`, each node keeps the search's record of its candidates (for the debug log), in
// the values the measure's own calls give.
std::vector<kn::GrownNode> grow(const Prepared &p, bool trace) {
    // native_init calls this without the interpreter lock, so nothing in here may touch a Python
    // object. Even copying `p` is out, because its `uniques` and `keep` hold references whose
    // counts may change only under the lock.
    kn::GrowthRule rule = kn::issue_rule(p.table);
    rule.search.trace = trace;
    std::vector<kn::GrownNode> nodes = kn::grow(p.columns, p.rows, rule, kn::IssueScores(p.table));
    // A second pass over the searched nodes, made only for the debug log and only when the
    // kernel's side scores can differ from what the measure itself would return. Without tracing
    // there is no record to rewrite.
    if (trace && kn::sides_differ_from_measure(p.table))
        for (kn::GrownNode &node : nodes)
            if (node.searched) kn::score_trace_as_measured(p.table, p.columns, rule, node);
    return nodes;
}

// A comparison may give a single truth value instead of one per row; broadcasting repeats it, so
// False with n = 3 becomes 0, 0, 0. The cast to uint8 makes a real array out of the broadcast view
// before its bytes are copied.
std::vector<std::uint8_t> bytes_of(py::object mask, size_t n) {
    py::array_t<std::uint8_t> a = sp::as_contiguous<std::uint8_t>(np("broadcast_to")(as_bool_array(mask), n).attr("astype")("uint8"));
    return std::vector<std::uint8_t>(a.data(), a.data() + n);
}

// One variable of the measure's pair: the table's column `name`, or the tree's y.
struct PairSource {
    // For a column `name` identifies the data and `y` goes unused; for the target it is the other
    // way round. `column` says which case holds.
    py::object x, name, y;
    bool column;
    py::object values() const { return column ? py::object(x[name]) : y; }
    py::object derived(const char *label, const std::function<py::object()> &make) const {
        // A column's derived values are shared under its name, those of the target under the
        // identity of the `y` object.
        return column ? once_per_table(x, label, name, {}, make) : once_per_table(x, label, py::none(), {y}, make);
    }
};

// Sets one measure variable from its source; false when the kernel cannot take it.
bool pair_variable(Prepared &p, kn::PairVariable &v, const PairSource &source, bool as_codes, bool complete) {
    // Points the kernel's variable at integer codes or at doubles. With `complete`, a variable
    // that has missing values is refused, and the tree then grows node by node.
    if (as_codes) {
        py::tuple made = source.derived("codes", [&] {
            sp::Codes c = sp::factorize(source.values());
            return py::object(py::make_tuple(c.codes, py::int_(c.categories), py::bool_(c.has_missing)));
        });
        // Checked on the shared result, so `has_missing` is stored with the codes and the same
        // codes can serve a caller that accepts missing values.
        if (complete && truthy(made[2])) return false;
        sp::Contiguous<std::int64_t> codes = made[0].cast<sp::Contiguous<std::int64_t>>();
        v.codes = codes.data();
        v.categories = made[1].cast<size_t>();
        // `v.codes` is a bare pointer into this array. Without the reference in `keep` the array
        // could be freed while the growth still reads it.
        p.keep.push_back(codes);
        return true;
    }
    // None is stored as a result too, so a column that is not a real vector is tested once per
    // table and not once for each tree.
    py::object made = source.derived("float64", [&] {
        py::array a = sp::as_array(source.values());
        return sp::is_real_vector(a) ? py::object(sp::as_doubles(a)) : py::object(py::none());
    });
    if (made.is_none()) return false;
    sp::Doubles d = made.cast<sp::Doubles>();
    v.values = d.data();
    p.keep.push_back(d);
    return true;
}


// The searched columns `wanted` (position, categorical), converted once per tree, or once per
// table for the trees made by `make_tree` over it; false where the kernel cannot take one.
bool prepare_columns(py::object self, py::object x, const std::vector<std::pair<size_t, bool>> &wanted, Prepared &p) {
    std::vector<std::tuple<py::object, py::object, bool>> columns;
    for (const auto &[position, categorical] : wanted) {
        py::object key = py::int_(position);
        // A column converted earlier, for instance for another tree made over the same table,
        // needs no data from the frame, so None stands in for its series.
        if (algorithms::native::converted(self, key, categorical)) {
            columns.emplace_back(key, py::none(), categorical);
            continue;
        }
        py::object series = column_at(x, key);
        // A continuous column that is not a vector of real numbers cannot be searched by the
        // kernel, so the whole tree goes to the other route.
        if (!categorical && !sp::is_real_vector(sp::as_array(series))) return false;
        columns.emplace_back(key, series, categorical);
    }
    try {
        algorithms::native::prepare(self, columns, false);
    } catch (py::error_already_set &e) {
        // Only a TypeError means that the categories cannot be ordered. Every other exception is a
        // real failure and goes on to the caller.
        if (!e.matches(PyExc_TypeError)) throw;
        return false;  // categories without an order: the node-by-node growth takes them as they are
    }
    // Runs after the conversion of all columns and in the order of `wanted`, which is what keeps
    // the three lists of `p` parallel.
    for (size_t j = 0; j < columns.size(); ++j) {
        const auto &[key, series, categorical] = columns[j];
        algorithms::native::Column c = algorithms::native::column(self, key, series, categorical);
        p.columns.push_back(c.view);
        p.uniques.push_back(c.uniques);
        p.positions.push_back(wanted[j].first);
    }
    return true;
}

const char *concrete_kind(py::object self);

// The built-in score the tree (over the table x) declares, or nothing when it has to grow node by node (an override).
std::optional<kn::IssueKind> declared_kind(py::object self, py::handle x) {
    auto declared_now = [&] {
        return algorithms::native::declared_score(
            self, {"calculate_score", "score_split_categorical", "score_split_continuous", "find_best_split", "isleaf",
                   "is_valid_segment", "stop_split", "build_decision_tree", "initialize_score_measure", "get_measure"});
    };
    // The concrete trees' own classes declare alike for every tree of a table (a subclass is asked each time).
    py::object klass = py::type::of(self);
    const char *kind_name = concrete_kind(self);
    // Compares the class itself, because concrete_kind also accepts subclasses, and a subclass may
    // override scoring methods and has to be examined each time.
    bool own_class = kind_name && klass.is(cls(kind_name));
    py::object declared = own_class ? once_per_table(x, "declared score", py::none(), {klass}, declared_now)
                                    : declared_now();
    if (declared.is_none()) return std::nullopt;
    // The first element of the declared tuple is the kind. A name not listed below raises
    // ValueError; it does not quietly choose the slower route.
    std::string kind = py::str(declared[py::int_(0)]);
    if (kind == "proxy") return kn::IssueKind::proxy;
    if (kind == "correlation") return kn::IssueKind::correlation;
    if (kind == "skew") return kn::IssueKind::skew;
    sp::raise_value_error("Unknown native split score " + std::string(py::str(sp::builtin("repr")(declared[py::int_(0)]))));
}

// The table and options of the tree prepared for the search, or nothing when the tree has to
// grow node by node (a measure of the user's, values the kernel cannot take).
std::optional<Prepared> prepare(py::object self, kn::IssueKind kind) {
    // Returning nothing here is not an error: ruko_init then builds the same tree through Python,
    // with the measure that has already been chosen.
    py::object x = self.attr("x"), y = self.attr("y");
    if (!py::isinstance(x, pd("DataFrame"))) return std::nullopt;
    size_t n = py::len(x);
    // The row count has to stay below the largest 32-bit signed integer, and `y` needs one entry
    // per row because rows are addressed by position in both.
    if (n >= static_cast<size_t>(std::numeric_limits<std::int32_t>::max()) || static_cast<size_t>(py::len(y)) != n)
        return std::nullopt;
    Prepared p;
    p.rows = n;
    p.table.threshold = as_double(self.attr("threshold"));
    p.table.min_samples = as_double(self.attr("min_samples"));
    p.table.max_depth = sp::cast<long long>(self.attr("max_depth"), "max_depth");
    p.table.kind = kind;
    py::list names = sp::builtin("list")(column_names(x));
    // With a repeated column name, `x[name]` yields a frame and not one column, so lookups by name
    // would no longer identify the data.
    if (py::len(sp::builtin("set")(names)) != py::len(names)) return std::nullopt;
    py::object protected_name = self.attr("protected"), score_feature = self.attr("score_feature");
    // Proxy and correlation trees score with a measure of two variables. A skew tree compares
    // rates and needs neither a score feature nor a measure.
    if (p.table.kind != kn::IssueKind::skew) {
        // Also catches a `score_feature` left at None, which is normally not among the column
        // names.
        if (!contains(names, score_feature)) return std::nullopt;
        py::object measure = self.attr("score_measure");
        PairSource feature{x, score_feature, py::none(), true}, target{x, py::none(), y, false};
        bool feature_first = in_list(self, "categorical", score_feature);
        // The same order as in proxy_strength and corr_diff: a categorical score feature goes
        // first, otherwise the target does. Both routes must agree, as a measure need not be
        // symmetric.
        const PairSource &first = feature_first ? feature : target, &second = feature_first ? target : feature;
        // Nothing for a measure the kernel does not know, such as a function of the user's.
        auto kind = builtins::kernel_of<kn::CorrelationMeasure>(measure);
        if (!kind) return std::nullopt;
        p.table.measure = *kind;
        switch (*kind) {
            // Both variables have to be convertible to doubles.
            case kn::CorrelationMeasure::pearson:
                if (!pair_variable(p, p.table.first, first, false, false) || !pair_variable(p, p.table.second, second, false, false))
                    return std::nullopt;
                break;
            // Both variables are taken as codes. pair_variable can refuse codes only when a
            // complete variable is demanded, which is not the case here, so its results need no
            // test.
            case kn::CorrelationMeasure::cramers_v:
                pair_variable(p, p.table.first, first, true, false);
                pair_variable(p, p.table.second, second, true, false);
                break;
            // The first variable supplies the groups, as codes without missing values; the second
            // supplies the numbers, as doubles.
            case kn::CorrelationMeasure::rank_biserial:
                if (!pair_variable(p, p.table.first, first, true, true) || !pair_variable(p, p.table.second, second, false, false))
                    return std::nullopt;
                break;
        }
    }
    // A proxy tree makes no comparison between groups, so its group vectors stay empty.
    if (p.table.kind != kn::IssueKind::proxy) {
        if (!contains(names, protected_name)) return std::nullopt;
        py::object privileged = self.attr("privileged"), unprivileged = self.attr("unprivileged");
        // The group objects are part of the key, so two trees over the same protected column but
        // with other group values do not share flags.
        py::tuple groups = once_per_table(x, "groups", protected_name, {privileged, unprivileged}, [&] {
            py::object protected_values = np("asarray")(x[protected_name]);
            auto rows_of = [&](py::handle group) {
                std::vector<std::uint8_t> in = bytes_of(np("isin")(protected_values, group), n);
                return py::bytes(reinterpret_cast<const char *>(in.data()), in.size());
            };
            return py::object(py::make_tuple(rows_of(privileged), rows_of(unprivileged)));
        });
        auto bytes = [](py::handle b) {
            std::string_view v = py::reinterpret_borrow<py::bytes>(b);
            // Copies the shared bytes into vectors owned by this tree's table.
            return std::vector<std::uint8_t>(v.begin(), v.end());
        };
        p.table.priv = bytes(groups[0]);
        p.table.unpriv = bytes(groups[1]);
        if (p.table.kind == kn::IssueKind::skew) {
            std::vector<std::uint8_t> positive = bytes_of(sp::equals(np("asarray")(y), self.attr("positive_class")), n);
            p.table.classes.resize(n);
            // Packs three yes/no answers into one byte per row: positive class, privileged,
            // unprivileged. The growth can then count all of them from one array. A row in neither
            // group keeps at most the positive flag.
            for (size_t r = 0; r < n; ++r)
                p.table.classes[r] = static_cast<std::uint8_t>((positive[r] ? kn::SkewSides::kPositive : 0) |
                                                         (p.table.priv[r] ? kn::SkewSides::kPrivileged : 0) |
                                                         (p.table.unpriv[r] ? kn::SkewSides::kUnprivileged : 0));
        }
    }
    // The searched columns: listed as categorical or continuous, neither protected nor scored.
    std::vector<std::pair<size_t, bool>> wanted;
    for (size_t c = 0; c < names.size(); ++c) {
        py::object name = names[c];
        // The protected column and the score feature are what the tree measures with, so splitting
        // on them is left out. For a tree without a score feature the second test compares with
        // None and removes nothing.
        if (name.equal(protected_name) || name.equal(score_feature)) continue;
        // A name in both lists counts as categorical, because that list is asked first; a name in
        // neither is not searched.
        if (in_list(self, "categorical", name)) wanted.emplace_back(c, true);
        else if (in_list(self, "continuous", name)) wanted.emplace_back(c, false);
    }
    if (!prepare_columns(self, x, wanted, p)) return std::nullopt;
    return p;
}

// The Python object of one split item of `node`: the category of a code, or the missing value
// of the node's first row that holds one.
py::object item_object(py::handle x, const Prepared &p, const kn::GrownNode &node, std::int64_t code) {
    // `split_column` indexes the searched columns, so it is taken through `positions` before the
    // frame is read.
    auto column = static_cast<size_t>(node.split_column);
    if (code >= 0) return p.uniques[column][py::int_(code)];
    return x.attr("iloc")[py::make_tuple(py::int_(node.missing_row), py::int_(p.positions[column]))];
}

// A node's rows as an array that owns them (no copy).
py::array rows_array(std::vector<std::uint32_t> &&rows) {
    // The vector moves to the heap and the capsule becomes the array's owner: when Python drops
    // the last reference to the array, the capsule's function deletes the vector.
    auto *held = new std::vector<std::uint32_t>(std::move(rows));
    py::capsule owner(held, [](void *v) { delete static_cast<std::vector<std::uint32_t> *>(v); });
    return py::array_t<std::uint32_t>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

// Makes the node objects of a grown tree; node 0 is `root`, already holding its fields.
std::vector<py::object> materialise(py::object root, const Prepared &p, std::vector<kn::GrownNode> &nodes) {
    py::object type = py::type::of(root);
    // Creates a node without running its `__init__`, which would choose a measure, score the node
    // and try to grow it again.
    py::object object_new = sp::builtin("object").attr("__new__");
    py::object x = root.attr("x");
    py::object config = root.attr("config");
    py::list names = sp::builtin("list")(column_names(x));
    // Fields every node shares with the root.
    py::dict shared;
    // The hasattr test is needed because not every tree has all of these: `target_continuous`
    // belongs to correlation trees, and `score_feature_idx` is set only when a score feature was
    // found.
    for (const char *field : {"x", "y", "min_samples", "max_depth", "number_of_features", "continuous", "categorical",
                              "cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure",
                              "threshold", "score_feature", "protected", "privileged", "unprivileged", "positive_class",
                              "negative_class", "score_measure", "score_feature_idx", "target_continuous"})
        if (py::hasattr(root, field)) shared[field] = root.attr(field);
    std::vector<py::object> objects(nodes.size());
    std::vector<py::dict> dicts(nodes.size());
    std::vector<std::string> segment_names(nodes.size());
    py::object int64 = np("int64");
    // A column's categories recur across the tree: each item and its text is made once.
    std::map<std::pair<int, std::int64_t>, py::object> items;
    // Keyed by searched column and category code, so the same code in another column has its own
    // text.
    std::map<std::pair<int, std::int64_t>, std::string> item_texts;
    std::map<int, std::string> threshold_texts;  // per parent
    auto item_of = [&](const kn::GrownNode &parent, std::int64_t code) {
        // Missing values are not shared between nodes, because one row may hold NaN and another
        // None, and the item has to be the one from the node's own data.
        if (code < 0) return item_object(x, p, parent, code);  // a missing value: its row's own
        py::object &held = items[{parent.split_column, code}];
        if (!held) held = item_object(x, p, parent, code);
        return held;
    };
    sp::CollectorPaused collector_paused;
    // Names and fields are filled in the order of `nodes`, which must put each parent before its
    // children: a child reads its parent's finished segment name.
    for (size_t i = 0; i < nodes.size(); ++i) {
        kn::GrownNode &node = nodes[i];
        py::object obj;
        if (i == 0) {
            obj = root;
            // Children prepend the root's name, so a root constructed with a name of its own
            // passes it to the whole tree.
            segment_names[0] = text(root.attr("segment_name"));
        } else {
            obj = object_new(type);
            py::dict d = instance_dict(obj);
            // One by one: the dictionary then keeps sharing its keys with the class's other
            // instances (a bulk update would give it a table of its own, twice the size).
            for (auto item : shared) d[item.first] = item.second;
            const kn::GrownNode &parent = nodes[static_cast<size_t>(node.parent)];
            auto split_col = static_cast<size_t>(parent.split_column);
            py::object column = names[p.positions[split_col]];
            std::string value;
            const char *op = "==";
            // A child of a categorical split holds the code of its category; the sides of a
            // threshold take their number from the parent's `split_value`.
            if (node.op == kn::GrownNode::Op::eq) {
                if (node.item_code < 0) {
                    value = value_text(config, column, item_of(parent, node.item_code), true);
                } else {
                    std::string &held = item_texts[{parent.split_column, node.item_code}];
                    // An empty string means that the text has not been made yet.
                    if (held.empty()) held = value_text(config, column, item_of(parent, node.item_code), true);
                    value = held;
                }
            } else {
                op = node.op == kn::GrownNode::Op::le ? "<=" : ">";
                // Both sides of a threshold write it alike: its text is made once per split.
                std::string &held = threshold_texts[node.parent];
                // The threshold is wrapped in the same way as the split item stored on the parent,
                // so the name and the item show the same number.
                if (held.empty()) held = value_text(config, column, sp::float64(parent.split_value), false);
                value = held;
            }
            segment_names[i] = child_name(segment_names[static_cast<size_t>(node.parent)], column, op, value);
            // Must come before the next line, which moves the rows out and leaves nothing to
            // count. The count is made a numpy int64 because count_at_least takes its fast path
            // only for that type.
            d["number_of_samples"] = int64(node.rows.size());
            // Hands the positions to the node without copying them. From here on `node.rows` may
            // no longer be read; lazy_mask and the growth log use `_rows` instead.
            d["_rows"] = rows_array(std::move(node.rows));
            d["depth"] = py::int_(node.depth);
            d["segment_name"] = py::str(segment_names[i]);
            d["score"] = py::float_(node.score);
            // A copy for each node, so a change to one node's config does not show in the others.
            d["config"] = config.attr("copy")();
        }
        py::dict d = instance_dict(obj);
        py::object split_column = py::none();
        py::list split_items;
        // A node that was not searched, or whose search found no column, keeps None and an empty
        // item list.
        if (node.searched && node.split_column >= 0) {
            split_column = py::int_(p.positions[static_cast<size_t>(node.split_column)]);
            // No codes means a threshold split, stored as one item. A categorical split stores one
            // item for each code.
            if (node.split_codes.empty()) split_items.append(sp::float64(node.split_value));
            else
                for (std::int64_t code : node.split_codes) split_items.append(item_of(node, code));
        }
        d["split_column"] = split_column;
        d["split_items"] = split_items;
        objects[i] = obj;
        dicts[i] = d;
    }
    // A second pass, because children stand behind their parent in `nodes` and their objects did
    // not exist when the parent was filled in.
    for (size_t i = 0; i < nodes.size(); ++i) {
        py::list children;
        for (int c : nodes[i].children) children.append(objects[static_cast<size_t>(c)]);
        dicts[i]["children"] = children;
    }
    return objects;
}

// The debug log of a grown tree below its root's "Expanding root" line, as the node-by-node
// growth writes it: depth first, each child's creation, measure and expansion, each searched
// node's candidates from the search's record, and its best split.
void write_growth_log(py::object root, const Prepared &p, const std::vector<kn::GrownNode> &nodes,
                      const std::vector<py::object> &objects) {
    // Must run after `materialise`, since it reads the names, scores and `_rows` of the finished
    // node objects.
    py::object x = root.attr("x");
    std::optional<std::string> measure_line;
    // The measure is the same for the whole tree, so its line is composed once and repeated for
    // each child. Skew trees choose no measure and have no such line.
    if (p.table.kind != kn::IssueKind::skew) measure_line = scoring_feature_line(root);
    double min_samples = p.table.min_samples;
    // An explicit stack replaces recursion; it starts with the root, whose expansion line
    // native_init has already written.
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        size_t i = stack.back();
        stack.pop_back();
        const kn::GrownNode &node = nodes[i];
        py::object obj = objects[i];
        // The node's rows (the root: all), which the node object holds now.
        const std::uint32_t *rows = nullptr;
        size_t count = p.rows;
        sp::Contiguous<std::uint32_t> held;
        if (i > 0) {
            // `held` keeps the array alive for as long as `rows` points into it.
            held = sp::as_contiguous<std::uint32_t>(instance_dict(obj)["_rows"]);
            rows = held.data();
            count = static_cast<size_t>(held.size());
            debug(py::str("Creating split " + text(obj.attr("segment_name"))));
            if (measure_line) debug(py::str(*measure_line));
            // The counterpart of `expand` in build_decision_tree: a child below min_samples was
            // created and measured but not expanded, so its log ends here.
            if (static_cast<double>(count) < min_samples) continue;
            expand_message(obj, obj.attr("segment_name"));
        }
        // A leaf has no candidates to report.
        if (!node.searched) continue;
        algorithms::walker::IssueTrace trace{p.positions, p.columns, p.uniques, node.columns, rows, count};
        py::tuple best = algorithms::walker::walk_issue(obj, &trace);
        best_split_message(x, best[0], best[1], best[2]);
        // Pushed in reverse, so the first child is popped first. For children 1 and 2 the stack
        // receives 2, then 1, and the whole subtree of 1 is written before 2.
        for (auto c = node.children.rbegin(); c != node.children.rend(); ++c) stack.push_back(static_cast<size_t>(*c));
    }
}

// The root of a tree grown natively: its fields as the constructor sets them, the rows of x and
// y left to be read on demand, then the whole tree.
void native_init(py::object self, const Args &a, Prepared &p) {
    // Writes straight into the instance dictionary. The caller has already made sure that the mask
    // is empty and that `prepare` accepted the table.
    py::object x = a["x"];
    py::dict d = instance_dict(self);
    d["x"] = x;
    d["y"] = a["y"];
    py::tuple shape = x.attr("shape");
    // The root covers every row, so its mask is stored at once and it needs no `_rows`. The masked
    // frame and target are still made only when read.
    d["_mask"] = np("ones")(shape[0], py::arg("dtype") = np("bool_"));
    d["children"] = py::list();
    d["score"] = py::float_(std::nan(""));
    d["split_column"] = py::none();
    d["split_items"] = py::list();
    d["depth"] = a["depth"];
    d["min_samples"] = a["min_samples"];
    d["max_depth"] = a["max_depth"];
    // The same numpy type as the counts of the nodes below, so comparisons of counts behave alike
    // across the tree.
    d["number_of_samples"] = np("int64")(shape[0]);
    d["number_of_features"] = shape[1];
    d["segment_name"] = a["segment_name"];
    // With debug logging on, the search keeps its record of every candidate and the log is written from it.
    bool logging = truthy(sp::cached_attr("logging", "getLogger")().attr("isEnabledFor")(10));
    // The lock is released for the growth only, so other Python threads can run meanwhile. All
    // Python data it needs was converted beforehand into `p`.
    std::vector<kn::GrownNode> nodes = sp::without_gil([&] { return grow(p, logging); });
    // Set before the expansion line is written, since that line includes the score.
    d["score"] = py::float_(nodes[0].score);
    expand_message(self, a["segment_name"]);
    std::vector<py::object> objects = materialise(self, p, nodes);
    if (logging) write_growth_log(self, p, nodes, objects);
}

// Matches subclasses too, so a user's tree is scored by the rules of the concrete class it derives
// from. A tree derived only from the abstract class gets a null pointer.
const char *concrete_kind(py::object self) {
    for (const char *name : {"ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "SkewIssueDecisionTree"})
        if (py::isinstance(self, cls(name))) return name;
    return nullptr;
}

py::object ruko_init(const Args &a) {
    py::object self = a["self"];
    py::dict config = a["kwargs"];
    // Comes first on both routes: the measure, the groups and the lists of searched columns are
    // all read from the fields it sets.
    resolve_options(self, a["x"], a["y"], config);
    const char *kind = concrete_kind(self);
    py::object mask = a["mask"];
    std::optional<kn::IssueKind> declared;
    // The native route starts only from the whole table: it needs an empty mask and `build` true.
    // A child made by build_decision_tree brings a mask with one entry per row and therefore goes
    // through the base constructor.
    if (kind && truthy(a["build"]) && !mask.is_none() && py::hasattr(mask, "__len__") && py::len(mask) == 0 &&
        py::isinstance(a["x"], pd("DataFrame")))
        declared = declared_kind(self, a["x"]);
    if (declared) {
        // The measure is chosen first (it decides whether the kernel can score the tree), and
        // only once: a tree that then grows node by node keeps it.
        instance_dict(self)["x"] = a["x"];
        instance_dict(self)["y"] = a["y"];
        // Needs the `x` and `y` stored just above, because the choice depends on the column kinds
        // and sometimes on the number of distinct targets.
        self.attr("initialize_score_measure")();
        // `prepare` reads both limits from the node, which the base constructor has not filled in
        // at this point.
        instance_dict(self)["min_samples"] = a["min_samples"];
        instance_dict(self)["max_depth"] = a["max_depth"];
        std::optional<Prepared> prepared = prepare(self, *declared);
        if (prepared) native_init(self, a, *prepared);
        algorithms::native::drop_state(self);  // the grown tree searches no more
        // False keeps the measure chosen above. Choosing it a second time would repeat the work
        // and write its debug line twice.
        if (!prepared) construct_node(self, a, false);
        return py::none();
    }
    algorithms::native::drop_state(self);
    py::dict kw;
    for (const char *k : {"x", "y", "mask", "depth", "min_samples", "max_depth", "build", "segment_name"}) kw[k] = a[k];
    // The options travel on as extra keywords, which the base constructor accepts and leaves
    // alone; their resolved values are already fields of the node.
    for (auto item : config) kw[item.first] = item.second;
    // Called on the class and not on the instance, as `self.__init__` would lead back into this
    // function.
    cls("BaseDecisionTree").attr("__init__")(self, **kw);
    return py::none();
}

void initialize_score_measure(py::object self) {
    py::object x = self.attr("x");
    py::object feature = self.attr("score_feature");
    py::list names = sp::builtin("list")(column_names(x));
    if (!feature.is_none() && contains(names, feature)) {
        py::object idx = names.attr("index")(feature);
        // Set only when the feature exists in the table, so `score_feature_idx` may be absent on a
        // tree without one.
        self.attr("score_feature_idx") = idx;
        // Asked through Python, so each concrete class, or a user's subclass, applies its own
        // rule.
        py::object measure = self.attr("get_measure")(idx);
        self.attr("score_measure") = measure;
        debug(py::str(scoring_feature_line(self)));
    } else {
        // None is acceptable for skew trees. calculate_score of a proxy tree turns it into a
        // TypeError.
        self.attr("score_measure") = py::none();
    }
}

py::object ruko_isleaf(py::object self) {
    // A node whose score is above the threshold is a leaf as well, since it is already a finding
    // and splitting stops there. With threshold 0.5, a score of 0.5 is still split and 0.51 is
    // not; a NaN score fails the comparison and leaves the node open to splitting.
    if (truthy(base_isleaf(self))) return py::bool_(true);
    return sp::rich_compare(self.attr("score"), self.attr("threshold"), Py_GT);
}

// count >= floor for a numpy int64 count (as nodes hold it) and a Python int or float, as numpy
// compares them (with a float: both as float64), without numpy's scalar machinery; nothing for
// other types.
std::optional<bool> count_at_least(py::handle count, py::handle floor) {
    // Tests for exactly this type. Other counts, for example one set by a subclass, get no answer,
    // and the caller uses Python's comparison.
    if (!Py_IS_TYPE(count.ptr(), reinterpret_cast<PyTypeObject *>(sp::cached_attr("numpy", "int64").ptr()))) return std::nullopt;
    auto n = count.cast<long long>();
    // Below 2 to the power 53 every integer has an exact double, so the conversion cannot change
    // the result. Larger counts are left to numpy.
    if (PyFloat_CheckExact(floor.ptr()) && std::llabs(n) < (1LL << 53)) return static_cast<double>(n) >= PyFloat_AS_DOUBLE(floor.ptr());
    if (PyLong_CheckExact(floor.ptr())) {
        int overflow = 0;
        // A Python int can exceed 64 bits; the overflow flag reports that without raising an
        // exception.
        long long f = PyLong_AsLongLongAndOverflow(floor.ptr(), &overflow);
        // The value -1 is both a legal number and the sign of an error, so only a pending
        // exception tells them apart. A min_samples of -1 must be accepted here.
        if (!overflow && !(f == -1 && PyErr_Occurred())) return n >= f;
        PyErr_Clear();
    }
    return std::nullopt;
}

py::object ruko_is_valid(py::object self) {
    // Valid means strictly above the threshold with at least min_samples rows. For threshold 0.5
    // and min_samples 2, a score of 0.6 on 2 rows is valid, while 0.5 on 100 rows is not.
    bool above = sp::compare(self.attr("score"), self.attr("threshold"), Py_GT);
    py::object count = self.attr("number_of_samples"), floor = self.attr("min_samples");
    std::optional<bool> at_least = count_at_least(count, floor);
    bool enough = at_least ? *at_least : sp::compare(count, floor, Py_GE);
    return py::bool_(above && enough);
}

// ---------------------------------------------------------------- split search (node by node)

py::object distinct(py::object column) { return sp::builtin("list")(pd("unique")(column)); }

py::object find_best_split(py::object self) { return algorithms::walker::walk_issue(self); }

// Scores every valid segment once for each column of the table, so the cost is the number of
// segments times the number of features.
py::object issue_segments_by_feature(py::object self) {
    py::dict segments = get_segments(self, false);
    py::object out = sp::cached_attr("collections", "defaultdict")(sp::builtin("list"));
    long count = sp::cast<long>(self.attr("number_of_features"), "number_of_features");
    py::object x = self.attr("x");
    for (auto item : segments)
        for (long c = 0; c < count; ++c) {
            py::object score = self.attr("score_segment")(py::int_(c), item.second);
            // Reading a missing key of the defaultdict creates its list, so a feature appears in
            // the result only once a segment has passed the threshold for it.
            if (sp::compare(score, self.attr("threshold"), Py_GT))
                out[column_name(x, py::int_(c))].attr("append")(item.first);
        }
    return out;
}

// ---------------------------------------------------------------- concrete trees (node by node)

py::object select(py::object values, py::object mask) { return values[as_bool_array(mask)]; }
// One side of a split as a plain numpy mask, with one entry for each row of `column`; here that
// column is usually cut to the node's rows.
py::object side_mask(py::object column, py::handle value, int op) {
    return as_bool_array(sp::rich_compare(column, value, op));
}
long long count_of(py::object mask) { return sp::cast<long long>(count_true(mask), "count"); }
using sp::compare;

// Proxy: |measure| of the score feature against y, feature first for a categorical feature.
py::object proxy_strength(py::object self, py::object feature_values, py::object y_values, py::handle feature_name) {
    // The names in `categorical` decide the order of the arguments, which matters to a measure
    // that expects its groups first. The sign is dropped at the end, so a relation of -0.8 counts
    // as much as one of 0.8.
    py::object measure = self.attr("score_measure");
    bool feature_first = in_list(self, "categorical", feature_name);
    py::object v = feature_first ? measure_value(measure, feature_values, y_values) : measure_value(measure, y_values, feature_values);
    return absolute(v);
}

py::object proxy_feature(py::object self) {
    py::list names = sp::builtin("list")(column_names(self.attr("x")));
    // Python's list search raises ValueError if the score feature is not a column of the table.
    return names.attr("index")(self.attr("score_feature"));
}

py::object proxy_children_score(py::object self, const std::vector<py::object> &masks) {
    // Also the result when no side qualifies, which build_decision_tree reads as no split.
    py::object best = py::float_(0.0);
    py::object idx = proxy_feature(self);
    // Cut to the node's rows, so the masks passed in must have one entry per row of the node and
    // not of the table.
    py::object feature = column_at(self.attr("x_mask"), idx), y = self.attr("y_mask");
    py::object name = self.attr("score_feature");
    for (const py::object &m : masks) {
        // A side needs more than min_samples rows: with min_samples 2, a side of 2 rows is passed
        // over and one of 3 is scored. The correlation score below already accepts a side of
        // exactly min_samples.
        if (!compare(py::int_(count_of(m)), self.attr("min_samples"), Py_GT)) continue;
        py::object s = proxy_strength(self, select(feature, m), select(y, m), name);
        // A measure can give NaN, for example on a constant column. Such a side is passed over and
        // the best of the others stands.
        if (!is_nan(s)) best = larger(s, best);
    }
    return best;
}

// Correlation: |measure(privileged rows) - measure(unprivileged rows)|, target first unless the
// score feature is categorical.
py::object corr_diff(py::object self, py::object m1, py::object m2) {
    // Reads the node's rows only, so both masks must be as long as the node. For 0.7 in one group
    // and -0.2 in the other the result is 0.9.
    py::object feature = column_at(self.attr("x_mask"), self.attr("score_feature_idx"));
    py::object y = self.attr("y_mask");
    py::object measure = self.attr("score_measure");
    py::object name = column_name(self.attr("x"), self.attr("score_feature_idx"));
    bool feature_first = in_list(self, "categorical", name);
    auto value = [&](py::object m) {
        py::object f = select(feature, m), t = select(y, m);
        return feature_first ? measure_value(measure, f, t) : measure_value(measure, t, f);
    };
    return absolute(value(m1) - value(m2));
}

// `isin` accepts a single value or a list of values, so a group may be made of several values of
// the protected column.
py::object group_mask(py::object self, py::object protected_values, const char *group) {
    return as_bool_array(np("isin")(protected_values, self.attr(group)));
}

py::object corr_children_score(py::object self, const std::vector<py::object> &masks) {
    py::object best = py::float_(0.0);
    py::object prot = np("asarray")(self.attr("x_mask")[self.attr("protected")]);
    // The group masks depend on the node and not on the split, so they are made once and then
    // intersected with each side.
    py::object priv = group_mask(self, prot, "privileged"), unpriv = group_mask(self, prot, "unprivileged");
    for (const py::object &m : masks) {
        py::object s = corr_diff(self, np("logical_and")(m, priv), np("logical_and")(m, unpriv));
        // The measure has already run on the side when its size is tested, so even a side that is
        // too small reaches the measure. Its score is simply not used.
        if (!is_nan(s) && compare(py::int_(count_of(m)), self.attr("min_samples"), Py_GE)) best = larger(s, best);
    }
    return best;
}

double skew_counts(py::object prot, py::object y, py::object select_mask, py::object self) {
    // All inputs have to cover the same rows: either the node's, as in skew_masked, or the whole
    // table's, as in score_segment.
    py::object priv = np("logical_and")(np("isin")(prot, self.attr("privileged")), select_mask);
    py::object unpriv = np("logical_and")(np("isin")(prot, self.attr("unprivileged")), select_mask);
    // Comparing with the positive class can give one single truth value; broadcasting turns it
    // into one per row, so it can be combined with the group masks.
    py::object positive = as_bool_array(np("broadcast_to")(sp::equals(np("asarray")(y), self.attr("positive_class")), py::len(y)));
    auto vol = [](py::object m) { return static_cast<double>(count_of(m)); };
    double vu_pos = vol(np("logical_and")(unpriv, positive)), vu = vol(unpriv);
    double vp_pos = vol(np("logical_and")(priv, positive)), vp = vol(priv);
    // A group with no selected rows has rate 0, which avoids a division by zero. With 1 positive
    // of 4 unprivileged rows and 4 of 5 privileged ones, the rates are 0.25 and 0.8 and the score
    // is 0.55.
    double u = vu > 0 ? vu_pos / vu : 0.0, p = vp > 0 ? vp_pos / vp : 0.0;
    return std::fabs(u - p);
}

py::object skew_masked(py::object self, py::object masked) {
    // Works on the rows of the node, so the mask has one entry per node row. score_segment
    // computes the same figure from masks over the whole table.
    py::object prot = np("asarray")(self.attr("x_mask")[self.attr("protected")]);
    return py::float_(skew_counts(prot, self.attr("y_mask"), as_bool_array(masked), self));
}

// The "==" masks of a categorical column and the "<="/">" masks of a threshold, over the node.
std::vector<py::object> level_masks(py::object self, py::object idx, py::list &items) {
    // Fills `items` and returns the masks in the same order, so masks[i] belongs to items[i]. A
    // NaN item equals nothing, itself included, and gets a mask of only false.
    py::object column = column_at(self.attr("x_mask"), idx);
    items = distinct(column);
    std::vector<py::object> masks;
    for (py::handle item : items) masks.push_back(side_mask(column, item, Py_EQ));
    return masks;
}

py::object score_split_categorical(py::object self, py::object idx) {
    py::list items;
    std::vector<py::object> masks = level_masks(self, idx, items);
    // Proxy and correlation trees share the masks but score them by different functions; what
    // follows after the two tests is the skew case.
    const char *kind = concrete_kind(self);
    if (std::string(kind) == "ProxyIssueDecisionTree") return proxy_children_score(self, masks);
    if (std::string(kind) == "CorrelationIssueDecisionTree") return corr_children_score(self, masks);
    py::object best = py::float_(0.0);
    py::object name = column_name(self.attr("x"), idx);
    for (size_t i = 0; i < masks.size(); ++i) {
        // Goes through the Python method, so a subclass that overrides the scoring of a masked
        // segment is respected here.
        py::object s = self.attr("_score_masked_segment")(masks[i]);
        debug(py::str("Scoring for split at feature " + text(name) + " at value " + text(items[i]) + " is " + text(s)));
        best = larger(s, best);
    }
    return best;
}

py::object score_split_continuous(py::object self, py::object value, py::object idx) {
    py::object column = column_at(self.attr("x_mask"), idx);
    // The left side comes first, which the counts below rely on. A row with NaN in the column is
    // in neither side.
    std::vector<py::object> sides{side_mask(column, value, Py_LE), side_mask(column, value, Py_GT)};
    std::string kind = concrete_kind(self);
    if (kind == "SkewIssueDecisionTree") {
        // The skew score is defined for a side of any size, so the row counts below are not asked
        // for.
        py::object best = py::float_(0.0);
        py::object name = column_name(self.attr("x"), idx);
        for (auto &m : sides) {
            py::object s = self.attr("_score_masked_segment")(m);
            debug(py::str("Scoring for split at feature " + text(name) + " at value " + text(value) + " is " + text(s)));
            best = larger(s, best);
        }
        return best;
    }
    long long nl = count_of(sides[0]), nr = count_of(sides[1]);
    if (kind == "ProxyIssueDecisionTree")
        debug(py::str("LHS Split count = " + std::to_string(nl) + ", RHS Split count = " + std::to_string(nr)));
    // Proxy and correlation trees need two rows on both sides, or the whole threshold scores zero.
    // With 1 row on the left and 9 on the right the result is 0.0, even if the 9 rows alone would
    // score high.
    if (nl < 2 || nr < 2) return py::float_(0.0);
    return kind == "ProxyIssueDecisionTree" ? proxy_children_score(self, sides) : corr_children_score(self, sides);
}

py::object calculate_score(py::object self) {
    std::string kind = concrete_kind(self);
    if (kind == "ProxyIssueDecisionTree") {
        py::object measure = self.attr("score_measure");
        // Raises the error Python gives when None is called, which is what a missing score feature
        // amounts to.
        if (measure.is_none()) sp::raise_type_error("'NoneType' object is not callable");
        py::object idx = proxy_feature(self);
        return proxy_strength(self, column_at(self.attr("x_mask"), idx), self.attr("y_mask"), self.attr("score_feature"));
    }
    if (kind == "CorrelationIssueDecisionTree") {
        py::object prot = np("asarray")(self.attr("x_mask")[self.attr("protected")]);
        // Called as a method, so an override of `corr_diff_abs` takes effect. Its masks cover the
        // node's rows.
        return self.attr("corr_diff_abs")(group_mask(self, prot, "privileged"), group_mask(self, prot, "unprivileged"));
    }
    // The skew rule does not look at the column argument, so 0 is a filler. The mask covers the
    // table, as score_segment expects.
    return self.attr("score_segment")(0, self.attr("mask"));
}

// Scores an arbitrary set of table rows: unlike the functions for splits it reads `x` and `y`
// whole, so `segment` must have one entry per table row. That makes it usable with the masks from
// get_segments.
py::object score_segment(py::object self, py::object acol, py::object segment) {
    std::string kind = concrete_kind(self);
    py::object x = self.attr("x"), y = self.attr("y");
    py::object seg = as_bool_array(segment);
    if (kind == "SkewIssueDecisionTree") {
        py::object prot = np("asarray")(x[self.attr("protected")]);
        return py::float_(skew_counts(prot, y, seg, self));
    }
    py::object measure = self.attr("score_measure");
    py::object values = select(column_at(x, acol), seg);
    py::object target = select(np("asarray")(y), seg);
    // The column given by `acol` is measured against the target here, not the tree's score
    // feature.
    if (kind == "ProxyIssueDecisionTree") return proxy_strength(self, values, target, column_name(x, acol));
    py::object prot = np("asarray")(x[self.attr("protected")]);
    // Only correlation trees get this far. Each group is cut to the segment before the measure is
    // asked for either of them.
    py::object priv = np("logical_and")(seg, group_mask(self, prot, "privileged"));
    py::object unpriv = np("logical_and")(seg, group_mask(self, prot, "unprivileged"));
    py::object feature = column_at(x, acol), ya = np("asarray")(y);
    bool feature_first = in_list(self, "categorical", column_name(x, self.attr("score_feature_idx")));
    auto value = [&](py::object m) {
        py::object f = select(feature, m), t = select(ya, m);
        return feature_first ? measure_value(measure, f, t) : measure_value(measure, t, f);
    };
    return absolute(value(priv) - value(unpriv));
}

py::object distinct_count(py::object self) {
    py::object y = self.attr("y");
    // pandas counts a missing value as a value of its own, so a target of 0, 1 and NaN has three
    // distinct values and is not treated as binary.
    return once_per_table(self.attr("x"), "distinct count", py::none(), {y},
                          [&] { return py::object(py::int_(py::len(pd("unique")(np("asarray")(y))))); });
}

py::object proxy_get_measure(py::object self, py::object col) {
    py::object name = column_name(self.attr("x"), col);
    // Here the target plays the part of the categories: two distinct values call for the binary
    // measure, more for the general one. A feature found in neither list ends at the last line,
    // with the measure for two continuous variables.
    if (in_list(self, "continuous", name))
        return distinct_count(self).cast<long>() == 2 ? self.attr("binary_cont_measure") : self.attr("cat_cont_measure");
    if (in_list(self, "categorical", name)) return self.attr("cat_cat_measure");
    return self.attr("cont_cont_measure");
}

py::object corr_get_measure(py::object self, py::object col) {
    py::object name = column_name(self.attr("x"), col);
    bool target_continuous = truthy(self.attr("target_continuous"));
    // The two matching cases come first: both sides continuous, or both categorical.
    if (in_list(self, "continuous", name) && target_continuous) return self.attr("cont_cont_measure");
    if (in_list(self, "categorical", name) && !target_continuous) return self.attr("cat_cat_measure");
    // The feature is not listed as continuous while the target is, so the mixed measure applies.
    if (target_continuous) return self.attr("cat_cont_measure");
    // What remains is a target treated as categories against a feature not listed as categorical;
    // two distinct target values select the binary measure.
    if (distinct_count(self).cast<long>() == 2) return self.attr("binary_cont_measure");
    return self.attr("cat_cont_measure");
}

// ---------------------------------------------------------------- classes

// The default mask, an empty numpy array shared by every call (as a Python default is), made by
// the first call that leaves it out.
std::function<py::object()> empty_mask() {
    return sp::made_once([] { return np("array")(py::list()); });
}

std::vector<Param> init_params() {
    // The defaults describe a root: every row, depth 0 and no depth limit, since max_depth is -1.
    // A node needs at least 2 rows to be split.
    return {{"x"},
            {"y"},
            {"mask", sp::no_default(), Kind::positional_or_keyword, sp::no_default(), empty_mask()},
            {"depth", py::int_(0)},
            {"min_samples", py::int_(2)},
            {"max_depth", py::int_(-1)},
            {"build", py::bool_(true)},
            {"segment_name", py::str("")}};
}
// Collects every keyword the constructors do not name; ruko_init treats the collected dictionary
// as the tree's config.
Param kwargs_param() { return {"kwargs", sp::no_default(), Kind::var_keyword}; }
sp::Body self_only(py::object (*f)(py::object)) { return [f](const Args &a) { return f(a["self"]); }; }

void lazy_property(sp::ClassBuilder &c, const char *name, py::object (*get)(py::object)) {
    // The setter stores under the same underscore key that the getter looks up first. An assigned
    // value therefore replaces the lazy one, which is how set_node_fields installs its mask.
    std::string key = std::string("_") + name;
    c.settable(name, get, [key](py::object self, py::object value) { instance_dict(self)[key.c_str()] = value; });
}

}  // namespace

void TableColumns::forget(py::handle name) {
    // The matching keys are gathered first, because a dictionary must not lose entries while it is
    // being iterated.
    py::list gone;
    for (auto item : derived_) {
        py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
        // Position 1 of a key is the column name that once_per_table put there. Entries with None
        // in that place were made from other inputs, such as the target, and stay.
        if (!py::object(key[1]).is_none() && py::object(key[1]).equal(name)) gone.append(key);
    }
    for (py::handle key : gone)
        if (PyDict_DelItem(derived_.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

py::object make_tree(const char *kind, TableColumns &columns, const py::dict &arguments) {
    py::object klass = cls(kind);
    // Creates the object without its constructor, so the shared column state can be put in place
    // before `__init__` looks for it.
    py::object self = klass.attr("__new__")(klass);
    // The converted columns are valid for this one table object. A tree over any other `x`, even
    // an equal one, starts without them.
    if (arguments.contains("x") && py::object(arguments["x"]).is(columns.table()))
        instance_dict(self)["_native_state"] = algorithms::native::state_with_columns(columns.columns());
    // Sets `growing` for the constructor call and restores the earlier value on the way out, also
    // when an exception leaves the function. Restoring the old pointer, and not null, lets one
    // make_tree run inside another on the same thread.
    struct Growing {
        TableColumns *before = growing;
        explicit Growing(TableColumns &now) { growing = &now; }
        ~Growing() { growing = before; }
    } over(columns);
    try {
        klass.attr("__init__")(self, **arguments);
    } catch (...) {
        // The half-built object may live on, for example in a traceback, so the search state is
        // taken off it before the exception goes on.
        algorithms::native::drop_state(self);
        throw;
    }
    return self;
}

// The classes have to be made from the base downwards, as each one is passed as a base to the
// next. The two published entries are recorded right after their class is made.
void publish(py::module_ m) {
    auto returns_zero = [](const Args &) { return py::object(py::float_(0.0)); };
    auto returns_none = [](const Args &) { return py::none(); };

    sp::ClassBuilder base(kModule, "BaseDecisionTree");
    // The same parameter list serves both abstract classes. Correlation trees build their own
    // because they add one.
    std::vector<Param> params = init_params();
    params.push_back(kwargs_param());
    base.method("__init__", params, base_init);
    base.abstract_method("calculate_score", {}, returns_zero, "Returns a score for this node.");
    base.abstract_method("find_best_split", {}, returns_none,
                         "This should return tuple representing the split score, split column index and a list of the splits for\n"
                         "the best split (i.e. the split with the highest score).\n"
                         "Note that a single item in the split list indicates a binary split based on values > and <=\n"
                         "the sole value in the list.\n"
                         ":rtype: (float, int, List[Any])");
    base.abstract_method("initialize_score_measure", {}, returns_none);
    // For the bare base class a valid segment is simply a leaf; RukoBaseDecisionTree replaces this
    // by its rule on score and size.
    base.method("is_valid_segment", {}, [](const Args &a) { return a["self"].attr("isleaf")(); });
    base.method("isleaf", {}, self_only(base_isleaf),
                " If the data set passed on has only less than the minimum number of samples, the node is a leaf.");
    base.method("stop_split", {}, [](const Args &a) { return py::object(py::bool_(stop_split(a["self"]))); });
    base.method("build_decision_tree", {}, build_decision_tree);
    base.method("get_segments", {}, [](const Args &a) { return py::object(get_segments(a["self"], false)); });
    base.method("get_all_segments", {}, [](const Args &a) { return py::object(get_segments(a["self"], true)); });
    base.method("tree_traversal", {{"indent", py::int_(0)}}, [](const Args &a) {
        tree_traversal(a["self"], sp::cast<long>(a["indent"], "indent"));
        return py::none();
    }, " Traverse a tree and print out all the leaves");
    lazy_property(base, "mask", lazy_mask);
    lazy_property(base, "x_mask", lazy_x_mask);
    lazy_property(base, "y_mask", lazy_y_mask);
    py::object base_cls = base.make_abc(m, py::tuple(), "Abstract decision tree");
    // Taken from the class dictionary, because reading it as an attribute could bind the property
    // and return something else. Releasing the reference keeps the object alive for good, so the
    // plain handle stays usable for ValidityRule.
    published_mask = py::object(base_cls.attr("__dict__")["mask"]).release();

    sp::ClassBuilder ruko(kModule, "RukoBaseDecisionTree");
    ruko.method("__init__", params, ruko_init);
    ruko.method("initialize_score_measure", {}, [](const Args &a) {
        initialize_score_measure(a["self"]);
        return py::none();
    });
    ruko.method("isleaf", {}, self_only(ruko_isleaf));
    ruko.method("is_valid_segment", {}, self_only(ruko_is_valid));
    ruko.method("find_best_split", {}, self_only(find_best_split),
                "The best split maximizes entropy. All possible values across columns are tried.\n"
                "This returns a tuple consisting of the split score, split column index and a list of the splits for\n"
                "the best split (i.e. the split with the highest score).\n"
                ":rtype: (float, int, List[Any])");
    ruko.abstract_method("score_split_categorical", {{"split_col_idx"}}, returns_zero);
    ruko.abstract_method("score_split_continuous", {{"split_value"}, {"split_col_idx"}}, returns_zero);
    ruko.abstract_method("score_segment", {{"acol"}, {"segment"}}, returns_zero);
    ruko.method("get_issue_segments_by_feature", {}, self_only(issue_segments_by_feature));
    // A tree that does not define `get_measure` gets None as its measure; proxy and correlation
    // trees supply their own.
    ruko.method("get_measure", {{"col1"}}, returns_none);
    py::object ruko_cls = ruko.make_abc(m, py::make_tuple(base_cls), "Abstract decision tree for ruko segmentation");
    // Recorded like the mask above, so that a later replacement of the method can be recognised by
    // identity.
    published_is_valid = py::object(ruko_cls.attr("__dict__")["is_valid_segment"]).release();

    // The built-in score a tree declares: its kind (the kernel grows it when the measure allows).
    auto declares = [](const char *kind) { return [kind](const Args &) { return py::object(py::make_tuple(kind, py::none())); }; };
    const char *proxy_doc = "We score by the split by the feature with the maximum correlation coefficient over all the "
                            "features (excluding the split feature)\nagainst the target";
    auto categorical_split = [](const Args &a) { return score_split_categorical(a["self"], a["split_col_idx"]); };
    // `first` is the Python name of the column parameter. The skew class publishes it as "_", so
    // the body has to be told which one to read.
    auto score_segment_body = [](const char *first) {
        return [first](const Args &a) { return score_segment(a["self"], a[first], a["segment"]); };
    };

    sp::ClassBuilder proxy(kModule, "ProxyIssueDecisionTree");
    // This declaration opens the native route; declared_kind turns the name into the kernel's
    // kind.
    proxy.method("_native_split_score", {}, declares("proxy"));
    proxy.method("calculate_score", {}, self_only(calculate_score));
    proxy.method("score_segment", {{"acol"}, {"segment"}}, score_segment_body("acol"));
    proxy.method("score_split_categorical", {{"split_col_idx"}}, categorical_split, proxy_doc);
    proxy.method("score_split_continuous", {{"split_value"}, {"split_col_idx"}},
                 [](const Args &a) { return score_split_continuous(a["self"], a["split_value"], a["split_col_idx"]); }, proxy_doc);
    proxy.method("get_measure", {{"col1"}}, [](const Args &a) { return proxy_get_measure(a["self"], a["col1"]); });
    proxy.make_abc(m, py::make_tuple(ruko_cls), "Proxy issue decision tree class.");

    sp::ClassBuilder corr(kModule, "CorrelationIssueDecisionTree");
    std::vector<Param> corr_params = init_params();
    // Added before the keyword collector, which must come last. Being a named parameter, it stays
    // out of the config, so child_options has to pass it on separately.
    corr_params.push_back({"target_continuous", py::bool_(false)});
    corr_params.push_back(kwargs_param());
    corr.method("__init__", corr_params, [](const Args &a) {
        // Stored before ruko_init runs, because choosing the measure already reads it.
        instance_dict(a["self"])["target_continuous"] = a["target_continuous"];
        return ruko_init(a);
    });
    corr.method("_native_split_score", {}, declares("correlation"));
    corr.method("corr_diff_abs", {{"amask1"}, {"amask2"}},
                [](const Args &a) { return corr_diff(a["self"], a["amask1"], a["amask2"]); });
    corr.method("score_split_categorical", {{"split_col_idx"}}, categorical_split,
                "We score by the split by the feature with the maximum correlation coefficient\n"
                "over all the features (excluding the split feature)\nagainst the target");
    // This class calls the threshold parameter `row_value`, so the body reads it by that name.
    // Callers who pass it by keyword depend on it.
    corr.method("score_split_continuous", {{"row_value"}, {"split_col_idx"}},
                [](const Args &a) { return score_split_continuous(a["self"], a["row_value"], a["split_col_idx"]); }, proxy_doc);
    corr.method("score_segment", {{"acol"}, {"segment"}}, score_segment_body("acol"));
    corr.method("calculate_score", {}, self_only(calculate_score));
    corr.method("get_measure", {{"col1"}}, [](const Args &a) { return corr_get_measure(a["self"], a["col1"]); });
    corr.make_abc(m, py::make_tuple(ruko_cls), "Correlation Difference Decision Tree");

    sp::ClassBuilder skew(kModule, "SkewIssueDecisionTree");
    skew.method("_native_split_score", {}, declares("skew"));
    // The scoring functions for splits reach this through the instance, which makes it the one
    // place to override how a skew tree scores a side.
    skew.method("_score_masked_segment", {{"masked_segment"}},
                [](const Args &a) { return skew_masked(a["self"], a["masked_segment"]); });
    skew.method("score_split_categorical", {{"split_col_idx"}}, categorical_split,
                "Returns a score for the split. This is the maximum skew over the split on the selected\ncategorical feature.");
    skew.method("score_split_continuous", {{"split_value"}, {"split_col_idx"}},
                [](const Args &a) { return score_split_continuous(a["self"], a["split_value"], a["split_col_idx"]); },
                "Returns a score for the split. This is the maximum skew over the split over the split on the\n"
                "selected continuous feature for the specified value");
    skew.method("calculate_score", {}, self_only(calculate_score));
    skew.method("score_segment", {{"_"}, {"segment"}}, score_segment_body("_"));
    skew.make_abc(m, py::make_tuple(ruko_cls), "Skew issue decision tree class.");
}

}  // namespace ruko::decisiontree
