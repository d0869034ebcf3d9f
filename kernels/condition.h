// Condition texts over table columns: a tokenizer, a small expression grammar and the evaluation
// of a parsed condition into a row mask over typed column views.
//
// Grammar (what the segment trees, the bias datasets and users write):
//   expr       := and_expr (("or" | "|") and_expr)*
//   and_expr   := not_expr (("and" | "&") not_expr)*
//   not_expr   := ("not" | "~") not_expr | comparison
//   comparison := operand (cmp_op operand)*          chained: a < b <= c  is  a < b and b <= c
//   cmp_op     := "==" | "!=" | "<" | "<=" | ">" | ">=" | "in" | "not" "in"
//   operand    := "(" expr ")" | name | `back quoted name` | literal | list
//                 (inside back quotes a doubled back quote stands for one: `a``b` names a`b)
//   literal    := ["-" | "+"] number | 'text' | "text" | True | False
//   list       := "[" literal ("," literal)* [","] "]"  |  "(" literal "," ... ")"
// Plain names that are not columns may be the constants nan, NaN, inf, Inf.
//
// Values compare as pandas compares them: a missing value is false under every operator but "!="
// (true there), "not" inverts a clause's mask, "in" never matches a missing value. Columns with
// pandas' NA (nullable numbers, booleans and texts) follow three-valued logic instead: a missing
// value compares unknown, "not" keeps it unknown, "and"/"or" combine it as pandas' Kleene logic
// does, and an unknown row is not selected. "==" and "!=" with a text value are membership tests
// there, as in pandas, so they stay false (true for "!=") on missing values; "!=" with any other
// value is true on a missing value too, as for NaN, so that a rule's "!=" side holds the missing rows.
//
// Pure C++: no Python headers. Errors are thrown as ConditionError with a kind the binding maps
// to the interpreter's exception types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ruko::kernels::condition {

// `text` with each NUL written as the escape \x00: a message read as a C text (what()) would end
// at the first NUL and drop the rest of the condition it quotes.
std::string without_nul(std::string_view text);

// A text value as the tokenizer reads it back: double-quoted, with backslashes, double quotes and
// control characters (C0, DEL, C1) escaped; every other character, non-ASCII included, as it is.
std::string text_literal(std::string_view utf8);

class ConditionError : public std::runtime_error {
  public:
    enum class Kind { syntax, unknown_name, type };
    ConditionError(Kind kind, const std::string &message, std::string name = {})
        : std::runtime_error(without_nul(message)), kind_(kind), name_(std::move(name)) {}
    Kind kind() const { return kind_; }
    // The unknown name, for Kind::unknown_name.
    const std::string &name() const { return name_; }

  private:
    Kind kind_;
    std::string name_;
};

// An exact integer of a condition: wide enough for int64 and uint64 columns and for Python ints
// up to 2**127 in magnitude.
using Whole = __int128;

// The decimal digits of `v`, with a minus sign when negative.
std::string whole_text(Whole v);

// A literal of the condition text, or one label of a coded column. An integer beyond int64 is
// `wide` and held exactly in `w`.
struct Value {
    enum class Kind : uint8_t { integer, floating, boolean, text, other, wide };
    Kind kind = Kind::other;
    int64_t i = 0;
    double f = 0.0;
    std::string s;
    Whole w = 0;

    static Value integer(int64_t v) { Value x; x.kind = Kind::integer; x.i = v; return x; }
    // An integer of any size the type holds: `integer` within int64, `wide` beyond.
    static Value whole(Whole v) {
        if (v >= INT64_MIN && v <= INT64_MAX) return integer(static_cast<int64_t>(v));
        Value x;
        x.kind = Kind::wide;
        x.w = v;
        return x;
    }
    static Value floating(double v) { Value x; x.kind = Kind::floating; x.f = v; return x; }
    static Value boolean(bool v) { Value x; x.kind = Kind::boolean; x.i = v; return x; }
    static Value text(std::string v) { Value x; x.kind = Kind::text; x.s = std::move(v); return x; }
    static Value other() { return Value(); }
    bool integral() const { return kind == Kind::integer || kind == Kind::boolean || kind == Kind::wide; }
    bool numeric() const { return integral() || kind == Kind::floating; }
    double as_double() const {
        if (kind == Kind::floating) return f;
        return kind == Kind::wide ? static_cast<double>(w) : static_cast<double>(i);
    }
    Whole as_whole() const { return kind == Kind::wide ? w : i; }
    // A stable text key (kind tag and exact value) for cache keys.
    std::string key() const;
};

// A column name as condition texts write it: in back quotes, each back quote inside doubled.
std::string quote_name(std::string_view name);
// The column name of a back-quoted token ("`a``b`" gives "a`b"). Text that is not one back-quoted
// token loses every back quote.
std::string unquote_name(std::string_view token);

enum class Op : uint8_t { eq, ne, lt, le, gt, ge, in, not_in };
const char *op_text(Op op);

// How one column is stored. Numeric columns are read in place; text, categorical and other
// columns arrive as integer codes (-1 for missing) with one label per code.
enum class Storage : uint8_t { boolean, int64, uint64, float32, float64, codes8, codes16, codes32, codes64 };

struct ColumnView {
    Storage storage = Storage::float64;
    const void *data = nullptr;  // length elements of the storage type
    size_t length = 0;
    const uint8_t *valid = nullptr;  // optional: 0 marks a missing value (nullable numeric columns)
    std::vector<Value> labels;       // coded columns: the value of each code
    bool categorical = false;        // coded column with a category type
    bool ordered = false;            // ordered categories compare by category position
    bool nullable = false;           // missing values are pandas' NA: comparisons give unknown
    bool coded() const { return storage >= Storage::codes8; }
};

// ---------------------------------------------------------------- parsed conditions

struct Operand {
    enum class Kind : uint8_t { name, literal, list, expr };
    Kind kind = Kind::literal;
    std::string name;            // Kind::name (quoted or plain)
    bool quoted = false;         // written in back quotes: always a column
    Value value;                 // Kind::literal
    std::vector<Value> items;    // Kind::list
    int expr = -1;               // Kind::expr: node index of a parenthesised boolean expression
};

struct Node {
    enum class Kind : uint8_t { conj, disj, negation, compare, truth };
    Kind kind = Kind::truth;
    std::vector<int> children;   // conj, disj: two or more; negation: one
    Operand left, right;         // compare: left op right; truth: left (a boolean column)
    Op op = Op::eq;
};

class Condition {
  public:
    // Parses a condition text; throws ConditionError(syntax) for text outside the grammar.
    static std::shared_ptr<const Condition> parse(std::string_view text);
    const std::vector<Node> &nodes() const { return nodes_; }
    int root() const { return root_; }
    // Plain and quoted names the text mentions, each once, in text order.
    const std::vector<std::string> &names() const { return names_; }

  private:
    friend class Parser;
    std::vector<Node> nodes_;
    int root_ = -1;
    std::vector<std::string> names_;
};

// ---------------------------------------------------------------- evaluation

// A bounded least-recently-used map from text keys to shared values.
template <typename V> class LruCache {
  public:
    explicit LruCache(size_t capacity) : capacity_(capacity) {}
    std::shared_ptr<const V> find(const std::string &key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    void store(const std::string &key, std::shared_ptr<const V> value) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        order_.emplace_front(key, std::move(value));
        index_[key] = order_.begin();
        while (order_.size() > capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }
    void clear() { order_.clear(); index_.clear(); }
    size_t size() const { return order_.size(); }

  private:
    size_t capacity_;
    std::list<std::pair<std::string, std::shared_ptr<const V>>> order_;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, std::shared_ptr<const V>>>::iterator>
        index_;
};

// One 0/1 byte per row; left uninitialised on creation (every evaluation writes all of it).
struct Mask {
    explicit Mask(size_t n) : bytes(new uint8_t[n ? n : 1]), size(n) {}
    uint8_t *data() { return bytes.get(); }
    const uint8_t *data() const { return bytes.get(); }
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

// Resolves the names of a condition: a column view, or nullptr when the table has no such column.
struct Columns {
    virtual ~Columns() = default;
    virtual const ColumnView *find(const std::string &name) const = 0;
    // The value a literal takes when compared with column `name` (date columns read texts as
    // timestamps), or nullptr to compare the literal as written.
    virtual const Value *literal(const std::string &name, const Value &v) const {
        (void)name;
        (void)v;
        return nullptr;
    }
};

// Evaluates `condition` over `rows` rows into `out` (one 0/1 byte per row; unknown rows are 0). Per-clause masks are
// looked up in and stored to `clause_cache` when it is given. Throws ConditionError for names
// that are neither columns nor constants and for comparisons the values do not allow.
void evaluate(const Condition &condition, const Columns &columns, size_t rows, uint8_t *out,
              LruCache<Mask> *clause_cache = nullptr);

// Number of set bytes of a mask.
size_t count(const uint8_t *mask, size_t n);

}  // namespace ruko::kernels::condition
