#include "ruko/algorithms/tree_common.h"

#include "kernels/root_cause_scores.h"
#include "kernels/sorting.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/support/arrays.h"
#include "ruko/datasets/pandas/detail/scan_values.h"
#include "ruko/support/rule_values.h"
#include "ruko/support/text_codes.h"
#include "ruko/support/real_values.h"
#include "ruko/support/values.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ruko::algorithms::common {
namespace sp = ruko::support;

// A cut stands where the rest of the name is whole column tokens, whole text literals (whose
// escaped characters, \" among them, do not end them) and other characters, a backslash with the
// character it escapes: outside both, from whichever side the rest is read.
const char *const kAndPattern = R"(\s*and\s*(?=(?:[^"`\\]|\\.|"(?:[^"\\]|\\.)*"|`[^`]*`)*$))";
const char *const kWhitespacePattern = R"(\s+(?=(?:[^"`\\]|\\.|"(?:[^"\\]|\\.)*"|`[^`]*`)*$))";

namespace {

using sp::truthy;

// A list member as the interpreter prints a text: characters it does not print (a no-break
// space, a format character) as their escapes, which read back as the same characters.
py::object printed_member(py::handle token) {
    py::str text = py::reinterpret_borrow<py::str>(token);
    if (truthy(text.attr("isprintable")())) return text;
    std::string out;
    for (py::handle ch : text) {
        if (truthy(ch.attr("isprintable")())) {
            out += py::str(ch).cast<std::string>();
            continue;
        }
        auto code = sp::cast<long>(sp::builtin("ord")(ch));
        const char *form = code < 0x100 ? "\\x{:02x}" : code < 0x10000 ? "\\u{:04x}" : "\\U{:08x}";
        out += py::str(form).format(code).cast<std::string>();
    }
    return py::str(out);
}

// "[...]" of the value tokens sorted, each as it stands in the name (a literal keeps its quotes
// and escapes, so the list reads back as the same values).
py::object list_text(py::handle texts) {
    py::list members;
    for (py::handle token : sp::builtin("sorted")(texts)) members.append(printed_member(token));
    return py::str("[{}]").format(py::str(", ").attr("join")(members));
}

py::object text_of(py::handle value) { return sp::builtin("format")(value, ""); }

// Value tokens of the statements on `acat` with operator `op`, in clause order.
py::list tokens_for(const std::vector<py::object> &statements, py::handle acat, const char *op) {
    py::list found;
    for (const auto &s : statements) {
        if (!item(s, 0).attr("strip")().equal(acat)) continue;
        if (!item(s, 1).equal(py::str(op))) continue;
        found.append(item(s, 2));
    }
    return found;
}

// The texts of a column's category set, made once per tree and set: every segment name with a
// "!=" clause on the column is simplified against them, and a column of one value per row holds
// as many texts as rows. Made again when the tree's set is replaced or changes size. None when
// the set holds anything but numbers and booleans (a missing value, a text): the rest of such a
// set is no rule the evaluator reads as the excluded rows' complement (a missing value's text
// names no row, a text would be left bare), so no complement is taken.
py::object category_texts(py::handle self, py::handle categories, py::handle column) {
    py::dict kept = native::category_texts(self);
    if (kept.contains(column)) {
        py::tuple held = kept[column];
        if (py::object(held[0]).is(categories) && sp::cast<size_t>(held[1]) == py::len(categories)) return held[2];
    }
    py::object texts = py::set();
    py::object booleans = boolean_features(self);
    for (py::handle v : categories) {
        if (!sp::is_bare_value(v) || sp::is_missing_value(v)) {
            texts = py::none();
            break;
        }
        // Spelled as the rules spell the value, so that the excluded ones are taken out.
        auto boolean = sp::boolean_rule_value(booleans, column, v);
        texts.attr("add")(boolean ? py::object(*boolean) : py::object(sp::builtin("str")(v)));
    }
    kept[column] = py::make_tuple(categories, py::len(categories), texts);
    return texts;
}

py::object categorical_clause(py::handle self, const std::vector<py::object> &statements, py::str acat) {
    py::list eq = tokens_for(statements, acat, "==");
    if (py::len(eq) > 0) return acat + py::str("  == ") + py::str(eq[0]);
    py::set neq(tokens_for(statements, acat, "!="));
    py::object clause = py::str("");
    if (py::len(neq) > 1) clause = py::str("not ") + acat + py::str(" in ") + list_text(neq);
    else if (py::len(neq) == 1) clause = acat + py::str(" != ") + py::str(*neq.begin());
    py::object bare = sp::unquote_column(acat);
    py::object cat_sets = self.attr("cat_sets");
    if (!cat_sets.contains(bare)) return clause;
    py::object left = category_texts(self, cat_sets[bare], bare);
    if (left.is_none()) return clause;
    py::object simp = left.attr("difference")(neq);
    size_t n = py::len(simp);
    if (n == 1) return acat + py::str(" == ") + py::str(*py::iter(simp));
    if (n < py::len(neq)) return acat + py::str(" in ") + list_text(simp);
    return clause;
}

// Column `feature` of `table` when it holds date-times (naive or zone-aware); None for any other
// column, a name that is no column, or no table.
py::object datetime_column_of(py::handle table, py::handle feature) {
    if (table.is_none() || !py::hasattr(table, "dtypes")) return py::none();
    py::list columns = sp::builtin("list")(table.attr("columns"));
    if (!columns.contains(feature)) return py::none();
    py::object column = table.attr("iloc").attr("__getitem__")(
        py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns.attr("index")(feature)));
    if (!sp::truthy(sp::cached_attr("pandas.api.types", "is_datetime64_any_dtype")(column.attr("dtype"))))
        return py::none();
    return column;
}

// The date-time column `feature` of a table tree's base table (None as above).
py::object datetime_column(py::handle self, py::handle feature) {
    return datetime_column_of(py::getattr(self, "_x_table", py::none()), feature);
}

// A bound on a date-time column as its value token reads: the timestamp of a double-quoted text
// (an int of nanoseconds since 1970, UTC for a text with an offset), else the number.
py::object datetime_bound(py::handle token) {
    py::str text = py::reinterpret_borrow<py::str>(token);
    if (!sp::truthy(text.attr("startswith")("\""))) return sp::builtin("float")(text);
    return sp::cached_attr("pandas", "Timestamp")(text.attr("strip")("\"")).attr("value");
}

// The largest tick at or below `reach` of the rows whose float ticks equal `threshold` (the rows
// that rounding can take down to it), found in the value order of the column the tree's native
// search converted: of both tables where it searched them pooled (`comparison` None: the base
// table alone). The smallest int64 where no such row is; nothing without the converted column.
std::optional<std::int64_t> largest_rounded_down(py::handle self, py::handle feature, py::handle base,
                                                 py::handle comparison, double threshold, std::int64_t reach) {
    if (self.is_none()) return std::nullopt;
    py::object columns = py::getattr(self, "x_columns", py::none());
    if (!native::has_state(self) || columns.is_none() || !columns.contains(feature)) return std::nullopt;
    py::object j = columns.attr("index")(feature);
    py::object key = py::make_tuple("pooled", j);
    bool pooled = native::converted(self, key, false);
    if (!pooled) {
        if (!comparison.is_none() || !native::converted(self, j, false)) return std::nullopt;
        key = j;
    }
    native::Column c = native::column(self, key, py::none(), false);
    auto base_ticks = sp::as_contiguous<std::int64_t>(base.attr("array").attr("asi8"));
    sp::Contiguous<std::int64_t> other_ticks;
    if (pooled) other_ticks = sp::as_contiguous<std::int64_t>(comparison.attr("array").attr("asi8"));
    const kernels::SplitColumn &v = c.view;
    auto value_at = [&](size_t k) { return v.sorted ? v.sorted[k] : v.values[v.order[k]]; };
    auto x_rows = static_cast<size_t>(base_ticks.size());
    size_t first = 0;  // the first place in value order whose value is not below the threshold
    for (size_t n = v.non_missing; n > 0;) {
        size_t half = n / 2;
        if (value_at(first + half) < threshold) {
            first += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (size_t k = first; k < v.non_missing && value_at(k) == threshold; ++k) {
        size_t row = v.order[k];
        std::int64_t tick = row < x_rows ? base_ticks.data()[row] : other_ticks.data()[row - x_rows];
        if (tick <= reach) largest = std::max(largest, tick);
    }
    return largest;
}

// The ticks (of the column's unit) of a threshold on a date-time column that the tree reads as
// float ticks, none when no time stands for it. A row goes left where its ticks, rounded to a
// double, are at or below `threshold`: at most `threshold`'s floor, or beyond 2**53 ticks also
// above it by up to half the doubles' spacing there, where rounding takes them down to it. The
// floor is written unless rows of the tree's tables (`column` and `comparison`, None for none) lie
// in that reach: then the largest of their times, which keeps them on the left as the tree does.
// `self` (None: no tree) finds them in the tree's converted column where it has one.
std::optional<std::int64_t> threshold_ticks(py::handle self, py::handle feature, py::handle column,
                                            py::handle comparison, double threshold) {
    constexpr double kTicksLimit = 0x1p63;
    double below = std::floor(threshold);
    // The smallest int64 is NaT: no time stands for a threshold at or below it.
    if (!(below > -kTicksLimit && below < kTicksLimit)) return std::nullopt;
    auto floor_ticks = static_cast<std::int64_t>(below);
    if (std::fabs(threshold) < 0x1p53) return floor_ticks;
    // Integer-valued here; the ticks in (threshold, threshold + spacing / 2] round to it or tie.
    auto half = static_cast<std::int64_t>((std::nextafter(threshold, INFINITY) - threshold) / 2);
    std::int64_t reach = floor_ticks + half;
    if (static_cast<double>(reach) > threshold) --reach;
    if (auto found = largest_rounded_down(self, feature, column, comparison, threshold, reach))
        return std::max(floor_ticks, *found);
    // Without the tree's converted column: every row of both tables is looked at.
    std::int64_t written = floor_ticks;
    for (py::handle c : {column, py::handle(comparison)}) {
        if (c.is_none()) continue;
        auto ticks = sp::as_contiguous<std::int64_t>(c.attr("array").attr("asi8"));
        const std::int64_t *t = ticks.data();
        auto n = static_cast<size_t>(ticks.size());
        // The largest tick at or below the reach (a branch-free maximum).
        std::int64_t largest = sp::without_gil([&] {
            std::int64_t m = std::numeric_limits<std::int64_t>::min();
            for (size_t i = 0; i < n; ++i) m = std::max(m, t[i] <= reach ? t[i] : m);
            return m;
        });
        written = std::max(written, largest);
    }
    return written;
}

// The double-quoted time of `ticks` of date-time column `column`'s unit, with the fraction digits
// it needs and, for a zone-aware column, the zone's offset, which the condition evaluator reads as
// that time.
py::str time_literal(py::handle column, std::int64_t ticks) {
    py::object dt = column.attr("dt");
    py::object stamp = sp::cached_attr("pandas", "Timestamp")(ticks, py::arg("unit") = dt.attr("unit"),
                                                              py::arg("tz") = dt.attr("tz"));
    std::string text = py::str(stamp.attr("isoformat")(py::arg("sep") = " "));
    // isoformat writes six or nine fraction digits: the trailing zeros go.
    size_t point = text.find('.', 19);
    if (point != std::string::npos) {
        size_t end = point + 1;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        size_t last = end;
        while (last > point + 1 && text[last - 1] == '0') --last;
        if (last == point + 1) last = point;
        text.erase(last, end - last);
    }
    return sp::text_literal(py::str(text));
}

// A threshold `value` on date-time column `column` (and `comparison`) as a rule writes it: the
// time of its ticks (threshold_ticks). None for a value that is no finite number, or no time.
std::optional<py::str> time_threshold(py::handle self, py::handle feature, py::handle column,
                                      py::handle comparison, py::handle value) {
    if (!sp::is_plain_number(value)) return std::nullopt;
    double threshold = sp::as_double(value);
    if (!std::isfinite(threshold)) return std::nullopt;
    std::optional<std::int64_t> ticks = threshold_ticks(self, feature, column, comparison, threshold);
    if (!ticks) return std::nullopt;
    return time_literal(column, *ticks);
}

// A threshold on a date-time column of a table tree's tables as its rules write it; None for
// another column or value.
std::optional<py::str> datetime_threshold(py::handle self, py::handle feature, py::handle value) {
    if (!sp::is_plain_number(value)) return std::nullopt;
    py::object column = datetime_column(self, feature);
    if (column.is_none()) return std::nullopt;
    py::object comparison = datetime_column_of(py::getattr(self, "_y_table", py::none()), feature);
    return time_threshold(self, feature, column, comparison, value);
}

// The tightest of a column's bound tokens (`lowest`: the smallest), as written: the float text of
// the number, or for a date-time column the token of the latest / earliest time.
py::object tightest_bound(const py::list &tokens, bool lowest, bool times) {
    if (!times) {
        py::list found;
        for (py::handle t : tokens) found.append(sp::builtin("float")(t));
        return sp::builtin("repr")(sp::builtin(lowest ? "min" : "max")(found));
    }
    py::object best, best_at;
    for (py::handle t : tokens) {
        py::object at = datetime_bound(t);
        if (!best || compare(at, best_at, lowest ? Py_LT : Py_GT)) {
            best = py::reinterpret_borrow<py::object>(t);
            best_at = at;
        }
    }
    return best;
}

py::object continuous_clause(py::handle self, const std::vector<py::object> &statements, py::str acat) {
    py::list leq = tokens_for(statements, acat, "<="), gr = tokens_for(statements, acat, ">");
    // Date-time bounds are time texts (a number's token is never quoted).
    bool times = false;
    for (const py::list &tokens : {leq, gr})
        for (py::handle t : tokens) times = times || sp::truthy(py::str(t).attr("startswith")("\""));
    if (times && datetime_column(self, sp::unquote_column(acat)).is_none()) times = false;
    bool has_upper = py::len(leq) > 0, has_lower = py::len(gr) > 0;
    py::str upper = has_upper ? py::str(tightest_bound(leq, true, times)) : py::str("");
    py::str lower = has_lower ? py::str(tightest_bound(gr, false, times)) : py::str("");
    if (has_upper && has_lower) return lower + py::str(" < ") + acat + py::str(" <= ") + upper;
    if (has_upper) return acat + py::str(" <= ") + upper;
    if (has_lower) return acat + py::str(" > ") + lower;
    return py::str("");
}

py::set tokens_of(py::handle names) {
    py::set tokens;
    for (py::handle n : names) tokens.add(sp::quote_column(n));
    return tokens;
}

}  // namespace

py::object compile(const char *pattern) { return sp::import("re").attr("compile")(pattern); }

py::object datetime_float_ticks(py::handle series) {
    py::module_ np = sp::numpy();
    py::object values = np.attr("ascontiguousarray")(series.attr("array").attr("asi8"), py::arg("dtype") = "float64");
    values.attr("__setitem__")(series.attr("isna")().attr("to_numpy")(), np.attr("nan"));
    return values;
}

std::optional<py::str> datetime_threshold_text(py::handle column, py::handle value) {
    return time_threshold(py::none(), py::none(), column, py::none(), value);
}

py::object get_real_name(py::handle self, py::handle afeature, py::handle avalue) {
    py::object text = text_of(avalue);
    py::object config = self.attr("config");
    if (config.contains("encoders")) {
        py::object encoders = config["encoders"];
        if (truthy(encoders) && encoders.contains(afeature)) {
            py::list codes;
            codes.append(sp::builtin("int")(avalue));
            py::object decoded = item(encoders[afeature].attr("inverse_transform")(codes), 0);
            return sp::text_literal(text_of(decoded));
        }
    }
    // A boolean the scan reads as float 0/1 is a number to the tree but True / False to its table.
    if (auto boolean = sp::boolean_rule_value(boolean_features(self), afeature, avalue)) return *boolean;
    if (self.attr("num_dtypes").contains(afeature)) return text;
    // A date-time column is split on its float ticks; its rules name the time.
    if (auto time = datetime_threshold(self, afeature, avalue)) return *time;
    return sp::rule_value(avalue);
}

py::object simplify_segment_name(py::handle self, py::handle name, py::handle categorical, py::handle continuous,
                                 bool both_kinds) {
    py::object whitespace = self.attr("whitespace_splitter");
    std::vector<py::object> statements;
    py::set columns;
    for (py::handle clause : self.attr("and_splitter").attr("split")(name)) {
        py::object words = whitespace.attr("split")(clause.attr("strip")());
        statements.push_back(words);
        columns.add(item(words, 0));
    }
    py::set cat_tokens = tokens_of(categorical), cont_tokens = tokens_of(continuous);
    py::str translated("");
    for (py::handle token : sp::builtin("sorted")(columns)) {
        py::str acat = py::reinterpret_borrow<py::str>(token);
        bool is_cat = cat_tokens.contains(acat), is_cont = cont_tokens.contains(acat);
        std::vector<py::object> parts;
        if (is_cat) parts.push_back(categorical_clause(self, statements, acat));
        if (is_cont && (both_kinds || !is_cat)) parts.push_back(continuous_clause(self, statements, acat));
        for (const auto &p : parts) {
            if (py::len(p) == 0) continue;
            translated = py::len(translated) == 0 ? py::str(p) : py::str(translated + py::str(" and ") + p);
        }
    }
    return translated;
}

py::dict segments(py::handle self, bool simplify, bool valid_only, bool include_below_min, bool with_masks) {
    py::dict result;
    py::object nodes = self.attr("nodes");
    if (py::len(nodes) == 0) return result;
    py::object summary = sp::cached_attr("ruko.algorithms.segment_types", "SegmentSummary");
    py::object total = self.attr("number_of_samples");
    py::object min_samples = self.attr("min_samples");
    std::vector<py::object> stack{item(nodes, 0)};
    while (!stack.empty()) {
        py::object node = stack.back();
        stack.pop_back();
        bool report = valid_only ? truthy(self.attr("is_node_segment_valid")(node))
                                 : include_below_min || compare(node.attr("number_of_samples"), min_samples, Py_GT);
        if (report) {
            py::object raw = node.attr("segment_name");
            py::object key;
            if (raw.is_none() || !truthy(raw)) key = py::str("all");
            else if (simplify) key = self.attr("simplify_segment_name")(raw);
            else key = raw;
            py::object parent_index = node.attr("parent_index");
            py::object parent = py::none();
            if (!compare(parent_index, py::int_(0), Py_LT)) parent = item(nodes, sp::cast<size_t>(parent_index, "parent_index")).attr("segment_name");
            result[key] = summary(py::arg("business_rule_or_mask") = with_masks ? py::object(node.attr("x_mask")) : py::object(py::none()),
                                  py::arg("raw_business_rule") = raw, py::arg("score") = node.attr("score"),
                                  py::arg("number_of_samples") = node.attr("number_of_samples"),
                                  py::arg("total_number_of_samples") = total,
                                  py::arg("parent_business_rule") = parent);
        }
        if (report || valid_only)
            for (py::handle i : node.attr("child_indices")) stack.push_back(nodes[i]);
    }
    return result;
}

bool has_valid_children(py::handle self, py::handle anode) {
    if (truthy(anode.attr("isleaf")())) return false;
    py::object nodes = self.attr("nodes");
    std::vector<py::object> stack;
    for (py::handle i : anode.attr("child_indices")) stack.push_back(nodes[i]);
    while (!stack.empty()) {
        py::object node = stack.back();
        stack.pop_back();
        if (truthy(self.attr("exceeds_threshold")(node))) return true;
        for (py::handle i : node.attr("child_indices")) stack.push_back(nodes[i]);
    }
    return false;
}

py::object as_dot(py::handle self, DotStyle style) {
    auto escape = [](py::handle text) { return py::str(text).attr("replace")("\"", "\\\""); };
    py::object title = escape(self.attr("get_title")());
    py::object nodes = self.attr("nodes");
    py::object min_samples = self.attr("min_samples");
    std::string body = "labelloc=\"t\"\n label=\"" + std::string(py::str(title)) + "\"\n";
    std::vector<std::pair<py::object, py::object>> stack;
    if (py::len(nodes) > 0) stack.emplace_back(py::int_(0), item(nodes, 0));
    while (!stack.empty()) {
        auto [number, node] = stack.back();
        stack.pop_back();
        std::string id = py::str(number);
        const char *colour = truthy(self.attr("exceeds_threshold")(node)) ? "red" : "blue";
        py::object count = node.attr("number_of_samples");
        const char *shape = compare(count, min_samples, Py_LT) ? "square" : "circle";
        py::object score = node.attr("score");
        std::string size = py::str(count);
        std::string score_text = score.is_none() ? "None" : std::string(py::str(sp::builtin("format")(score, ".4f")));
        if (style == DotStyle::dataset)
            body += id + " [label = \"score = " + score_text + "\nsize = " + size + "\", color = " + colour +
                    ", shape=" + shape + "]\n";
        else if (score.is_none())
            body += id + " [label = \"score = None\n size = " + size + "\", color = " + colour + ",shape=" + shape +
                    "]\n";
        else
            body += id + " [label = \"score = " + score_text + "\nsize = " + size + "\", color=" + colour +
                    ", shape=" + shape + "]\n";
        for (py::handle i : node.attr("child_indices")) {
            py::object child = nodes[i];
            py::object pieces = py::str(child.attr("segment_name")).attr("split")(" and ");
            py::object rule = escape(item(pieces, py::len(pieces) - 1).attr("strip")());
            body += id + " -> " + std::string(py::str(i)) + " [label = \"" + std::string(py::str(rule)) + "\"]\n";
            stack.emplace_back(py::reinterpret_borrow<py::object>(i), child);
        }
    }
    return py::str("digraph {\n " + body + "\n}");
}

bool past_threshold(py::handle self, py::handle score) {
    py::object threshold = self.attr("threshold");
    return compare(score, threshold, truthy(self.attr("maximize")) ? Py_GT : Py_LT);
}

bool exceeds_threshold(py::handle self, py::handle anode) {
    py::object score = anode.attr("score");
    if (score.is_none()) return false;
    return past_threshold(self, score) && compare(anode.attr("number_of_samples"), self.attr("min_samples"), Py_GE);
}

namespace {
// value as a double for real numbers; nothing for other values.
std::optional<double> real(py::handle value) {
    if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value) ||
                                              py::isinstance(value, sp::cached_attr("numpy", "number"))))
        return std::nullopt;
    try {
        return sp::as_double(value);
    } catch (py::error_already_set &) {
        return std::nullopt;  // an int beyond the double range
    }
}
}  // namespace

bool is_nan(py::handle value) {
    auto d = real(value);
    return d && std::isnan(*d);
}

bool is_positive_infinity(py::handle value) {
    auto d = real(value);
    return d && std::isinf(*d) && *d > 0;
}

int compare_scores(py::handle a, py::handle b, bool maximize) {
    if (a.is_none() || is_nan(a)) return 0;
    if (b.is_none() || is_nan(b)) return 1;
    if (compare(a, b, Py_EQ)) return -1;
    return compare(a, b, maximize ? Py_GT : Py_LT);
}

bool debug_enabled(py::handle logger) { return truthy(logger.attr("isEnabledFor")(10)); }

py::str join(std::initializer_list<py::object> parts) {
    std::string s;
    for (const auto &p : parts) s += std::string(py::str(p));
    return py::str(s);
}

py::object condition_literal(py::handle value) {
    py::object text = sp::builtin("str")(value);
    if (py::isinstance(value, sp::cached_attr("numbers", "Number")) ||
        py::isinstance(value, sp::cached_attr("numpy", "bool_")))
        return text;
    return py::str("'{}'").format(text.attr("replace")("\\", "\\\\").attr("replace")("'", "\\'"));
}

py::object split_score(py::handle left, py::handle right, bool left_big, bool right_big, bool maximize) {
    if (left_big != right_big) return py::reinterpret_borrow<py::object>(left_big ? left : right);
    if (left.is_none()) return py::reinterpret_borrow<py::object>(right);
    if (right.is_none()) return py::reinterpret_borrow<py::object>(left);
    return py::reinterpret_borrow<py::object>(compare(right, left, maximize ? Py_GT : Py_LT) ? right : left);
}

void check_segment_value(py::handle value, py::handle metric, py::handle segment) {
    sp::check_real_value(value, true, [&] {
        py::object name = py::isinstance<py::str>(segment) ? py::reinterpret_borrow<py::object>(segment)
                                                           : py::getattr(segment, "segment_name", py::str(""));
        if (!sp::truthy(name)) name = py::str("all");
        return sp::ValueSource{"metric", py::reinterpret_borrow<py::object>(metric), "segment", name};
    });
}

}  // namespace ruko::algorithms::common

namespace ruko::algorithms::common {

py::object table_engine() { return sp::cached_attr("ruko.algorithms.abstract_decision_tree", "RukoBaseDecisionTree"); }
py::object dataset_engine() {
    return sp::cached_attr("ruko.algorithms.abstract_dataset_decision_tree", "RukoBaseDecisionTree");
}

py::object Kept::get(py::tuple key, const std::function<py::object()> &make) {
    bool same = value_ && py::len(key_) == py::len(key);
    for (size_t i = 0; same && i < py::len(key); ++i) same = key_[i].is(key[i]);
    if (same) return value_;
    value_ = make();
    key_ = std::move(key);
    return value_;
}

bool inherits(py::handle self, py::handle owner, std::initializer_list<const char *> names) {
    py::handle klass = py::type::of(self);
    for (const char *n : names)
        if (!klass.attr(n).is(owner.attr(n))) return false;
    return true;
}

std::vector<std::int64_t> pooled_rows(py::handle anode, std::size_t x_rows, py::handle x_keep, py::handle y_keep,
                                      bool with_y) {
    std::vector<std::int64_t> rows;
    auto add = [&](const char *field, py::handle keep, std::int64_t offset) {
        auto r = sp::as_contiguous<std::int64_t>(anode.attr(field));
        const std::uint8_t *k = nullptr;
        sp::Contiguous<std::uint8_t> flags;
        if (!keep.is_none()) {
            flags = sp::as_contiguous<std::uint8_t>(sp::numpy().attr("asarray")(keep, py::arg("dtype") = "bool").attr("view")("uint8"));
            if (flags.size() != r.size()) sp::raise_value_error("A side mask needs one value per row of the node");
            k = flags.data();
        }
        for (py::ssize_t i = 0; i < r.size(); ++i)
            if (!k || k[i]) rows.push_back(r.data()[i] + offset);
    };
    add("x_int_mask", x_keep, 0);
    if (with_y) add("y_int_mask", y_keep, static_cast<std::int64_t>(x_rows));
    return rows;
}

py::object table_column_values(py::handle self, py::handle name, bool comparison) {
    py::object j = self.attr(comparison ? "y_columns" : "x_columns").attr("index")(name);
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object d = self.attr("__dict__");
    const char *made = comparison ? "_y_array" : "_x_array";
    if (d.contains(made)) return d[made].attr("__getitem__")(py::make_tuple(all, j));
    py::object table = self.attr(comparison ? "_y_table" : "_x_table");
    // The whole table's array type comes from the column types alone, so an empty slice tells it.
    py::object dtype = table.attr("iloc").attr("__getitem__")(py::slice(0, 0, 1)).attr("to_numpy")().attr("dtype");
    py::object column = table.attr("iloc").attr("__getitem__")(py::make_tuple(all, j));
    return column.attr("to_numpy")(py::arg("dtype") = dtype);
}

namespace {
const char *const kScanCache = "_scan_cache";
}  // namespace

void share_scan_cache(py::handle tree, py::handle cache) { tree.attr("__dict__")[kScanCache] = cache; }

namespace {
const char *const kBooleanFeatures = "_boolean_features";
}  // namespace

void hand_boolean_features(py::handle tree, py::handle dataset) {
    py::object names = ruko::datasets::pandas::scan_values::boolean_features(dataset);
    if (!names.is_none()) tree.attr("__dict__")[kBooleanFeatures] = names;
}

py::object boolean_features(py::handle tree) {
    py::dict own = tree.attr("__dict__");
    return own.contains(kBooleanFeatures) ? py::object(own[kBooleanFeatures]) : py::object(py::none());
}

void pass_boolean_features(py::handle from, py::handle to) {
    py::object names = boolean_features(from);
    if (!names.is_none()) to.attr("__dict__")[kBooleanFeatures] = names;
}

py::object construct_sharing(py::handle cls, const py::dict &kwargs, py::handle cache) {
    py::object tree = cls.attr("__new__")(cls);
    share_scan_cache(tree, cache);
    tree.attr("__init__")(**kwargs);
    return tree;
}

py::object scan_part(py::handle self, const char *name) {
    py::object d = self.attr("__dict__");
    if (!d.contains(kScanCache)) return py::none();
    py::object cache = d[kScanCache];
    if (!py::isinstance<py::dict>(cache)) return py::none();
    py::dict parts = py::reinterpret_borrow<py::dict>(cache);
    if (!parts.contains(name)) parts[name] = py::dict();
    return parts[name];
}

py::object rank_codes(py::handle pooled) {
    py::array values = sp::as_array(pooled);
    std::optional<sp::Doubles> numbers;
    if (sp::is_real_vector(values)) numbers = sp::as_doubles(values);
    else numbers = sp::object_numbers(values);
    if (numbers) {
        auto n = static_cast<size_t>(numbers->size());
        py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(n));
        const double *v = numbers->data();
        std::int32_t *out = codes.mutable_data();
        sp::without_gil([&] {
            std::vector<std::uint32_t> order = kernels::argsort_values(v, n);  // NaN last
            std::int32_t code = -1;
            for (size_t i = 0; i < n; ++i) {
                double value = v[order[i]];
                if (std::isnan(value)) out[order[i]] = -1;
                else out[order[i]] = i > 0 && value == v[order[i - 1]] ? code : ++code;
            }
            return 0;
        });
        return codes;
    }
    if (auto texts = sp::text_ranks(values)) return texts->codes;
    return py::none();
}

namespace {
// The categories of pooled general objects that are texts and missing values, as the default
// binning's count meets them: a text by its value, None, pandas' NA and every float NaN each one
// category; codes in order of first appearance. Nothing for other values, or without a missing
// value.
std::optional<py::array_t<std::int32_t>> texts_with_missing_objects(const py::array &pooled) {
    if (pooled.ndim() != 1 || sp::dtype_kind(pooled) != 'O') return std::nullopt;
    std::optional<sp::TextCodes> text = sp::text_codes_with_missing(pooled);
    if (!text || !text->has_missing) return std::nullopt;
    py::array objects = sp::as_c_contiguous(pooled);
    auto *const *values = static_cast<PyObject *const *>(objects.data());
    const std::int32_t *from = text->codes.data();
    auto n = static_cast<size_t>(text->codes.size());
    py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(n));
    std::int32_t *to = codes.mutable_data();
    auto next = static_cast<std::int32_t>(py::len(text->uniques));
    std::unordered_map<const PyObject *, std::int32_t> missing;
    PyObject *first_nan = nullptr;
    for (size_t i = 0; i < n; ++i) {
        if (from[i] >= 0) {
            to[i] = from[i];
            continue;
        }
        // The missing values are None, pandas' NA and float NaNs, which all count as the first.
        PyObject *key = values[i];
        if (PyFloat_Check(key)) key = first_nan ? first_nan : (first_nan = key);
        auto [at, added] = missing.try_emplace(key, next);
        if (added) ++next;
        to[i] = at->second;
    }
    return codes;
}
}  // namespace

py::object category_codes(py::handle base, py::handle comparison, bool integer_objects) {
    py::array a = sp::as_array(base), b = sp::as_array(comparison);
    auto numbers = [](const py::array &v) { return sp::is_real_vector(v) && sp::exact_as_doubles(v); };
    auto texts = [](const py::array &v) {
        char kind = sp::dtype_kind(v);
        return v.ndim() == 1 && (kind == 'U' || kind == 'O');
    };
    bool by_number = numbers(a) && numbers(b);
    if (!by_number && !(texts(a) && texts(b))) return py::none();
    py::object pooled = sp::numpy().attr("concatenate")(py::make_tuple(a, b));
    // Texts with missing values: the count's categories (a missing object among them) summed in
    // the order the count meets them.
    if (!by_number)
        if (auto coded = texts_with_missing_objects(sp::as_array(pooled))) {
            std::int32_t top = -1;
            for (py::ssize_t i = 0; i < coded->size(); ++i) top = std::max(top, coded->data()[i]);
            return py::make_tuple(*coded, py::int_(top + 1), py::bool_(true));
        }
    // General objects are counted by the interpreter's equality and identity: each missing float
    // object is a category of its own there, None one category; codes follow only texts and
    // floats without a missing value, and with `integer_objects` ints or booleans (a number or bool
    // column of a table whose array holds general objects; True counts as 1, False as 0), which
    // that count meets in order of first appearance.
    std::string kind = by_number ? "" : sp::cached_attr("pandas.api.types", "infer_dtype")(pooled, py::arg("skipna") = false)
                                            .cast<std::string>();
    bool first_seen = integer_objects && (kind == "integer" || kind == "boolean");
    if (first_seen) {
        try {
            pooled = sp::numpy().attr("asarray")(pooled, py::arg("dtype") = "int64");
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_OverflowError)) throw;
            return py::none();
        }
        if (!sp::exact_as_doubles(sp::as_array(pooled))) return py::none();
    } else if (!by_number && kind != "string" && kind != "floating") {
        return py::none();
    }
    py::object codes = rank_codes(pooled);
    if (codes.is_none()) return py::none();
    auto c = sp::as_contiguous<std::int32_t>(codes);
    std::int32_t top = -1;
    bool missing = false;
    for (py::ssize_t i = 0; i < c.size(); ++i) {
        top = std::max(top, c.data()[i]);
        missing |= c.data()[i] < 0;
    }
    if (top < 0 || (missing && !by_number)) return py::none();
    return py::make_tuple(codes, py::int_(top + 1), py::bool_(first_seen));
}

py::object binned_drift_score(py::handle codes, std::size_t bins, std::size_t base_rows, bool psi, bool first_seen) {
    auto c = sp::as_contiguous<std::int32_t>(codes);
    auto made = std::make_unique<native::DeclaredModel>();
    const std::int32_t *data = c.data();
    auto rows = static_cast<size_t>(c.size());
    auto measure = psi ? kernels::DriftMeasure::psi : kernels::DriftMeasure::jensen_shannon;
    made->model = sp::without_gil(
        [&] { return std::make_unique<kernels::BinnedDriftSides>(data, rows, base_rows, bins, measure, first_seen); });
    made->rule = kernels::ScoreRule::two_table(base_rows, 2);
    return py::make_tuple(py::str("model"), native::model_capsule(std::move(made)));
}

py::object ranked_drift_score(py::handle codes, std::size_t base_rows) {
    auto c = sp::as_contiguous<std::int32_t>(codes);
    auto made = std::make_unique<native::DeclaredModel>();
    const std::int32_t *data = c.data();
    auto rows = static_cast<size_t>(c.size());
    made->model = sp::without_gil([&] { return std::make_unique<kernels::RankedDriftSides>(data, rows, base_rows); });
    made->rule = kernels::ScoreRule::two_table(base_rows, 2);
    return py::make_tuple(py::str("model"), native::model_capsule(std::move(made)));
}

void init_engine(py::handle engine, const sp::Args &a, std::initializer_list<const char *> names, py::dict more) {
    py::dict named;
    for (const char *k : names) named[k] = a[k];
    for (auto [k, v] : more) named[k] = v;
    py::dict extra = a["kwargs"];
    engine.attr("__init__")(a["self"], **named, **extra);
}

void init_table_engine(const sp::Args &a) {
    init_engine(table_engine(), a, {"x", "y", "continuous", "categorical", "threshold", "min_samples", "max_depth",
                                    "maximize", "find_most_granular", "split_on_features"});
}

py::object split_feature_unless(py::handle engine, py::handle self, py::handle column,
                                std::initializer_list<py::object> excluded) {
    py::object base = engine.attr("is_split_feature")(self, column);
    if (!truthy(base)) return base;
    for (const auto &e : excluded)
        if (compare(column, e, Py_EQ)) return py::bool_(false);
    return py::bool_(true);
}

bool TableSides::below_floor() const {
    py::int_ two(2);
    return compare(num_lhs, two, Py_LT) || compare(num_rhs, two, Py_LT);
}

TableSides table_sides(py::handle self, const char *view, py::handle anode, py::handle feature, py::handle function,
                       py::handle value) {
    py::object np = sp::numpy();
    TableSides s;
    s.lhs = np.attr("asarray")(function(self.attr(view)(anode, feature), value), py::arg("dtype") = "bool");
    s.rhs = np.attr("logical_not")(s.lhs);
    s.num_lhs = np.attr("count_nonzero")(s.lhs);
    s.num_rhs = np.attr("count_nonzero")(s.rhs);
    return s;
}

py::object finish_table_split(py::handle self, py::handle split, const TableSides &sides, py::handle left,
                              py::handle right, const SplitTexts &texts) {
    auto at = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    debug(self, [&] {
        return join({at(split), py::str(" = "), sides.num_lhs, py::str(texts.members), at(split), py::str(" = "),
                     sides.num_rhs, py::str(" members")});
    });
    debug(self, [&] { return join({texts.left_head, at(split), py::str(" is "), at(left)}); });
    debug(self, [&] { return join({texts.right_head, at(split), py::str(texts.right_close), at(right)}); });
    py::object m = self.attr("min_samples");
    return split_score(left, right, compare(sides.num_lhs, m, Py_GE), compare(sides.num_rhs, m, Py_GE),
                       truthy(self.attr("maximize")));
}

}  // namespace ruko::algorithms::common
