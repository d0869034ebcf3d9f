// The parser of condition texts: tokens to the tree of a Condition, refusing what the grammar
// does not hold.
#include "kernels/condition_tokens.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>

namespace ruko::kernels::condition {

// ================================================================ parser

class Parser {
  public:
    // The whole text becomes tokens before any parsing, so an unterminated quote at the far end is
    // reported ahead of a grammar error near the start. Only a view of the text is kept, so the
    // caller's text must outlive the parser.
    explicit Parser(std::string_view text) : text_(text), tokens_(tokenize(text)) {}

    // The raw pointer is set before expr() because add() and note_name() write through it. expr()
    // stops at the first token it cannot use, so the check after it is what refuses leftovers such
    // as the last ")" in "(`a` > 1))".
    std::shared_ptr<const Condition> run() {
        auto condition = std::make_shared<Condition>();
        out_ = condition.get();
        if (peek().kind == Tok::end) syntax_error(text_, "empty condition", 0);
        out_->root_ = expr();
        if (peek().kind != Tok::end) unexpected(peek());
        return condition;
    }

  private:
    // Looking past the end gives the last token again, which tokenize() makes the end token.
    // Lookahead such as peek(1) therefore needs no bounds check.
    const Token &peek(size_t ahead = 0) const { return tokens_[std::min(at_ + ahead, tokens_.size() - 1)]; }
    // The reference stays valid across later calls, because tokens_ does not change after
    // construction. Callers rely on this when they read a token after moving on.
    const Token &next() { return tokens_[std::min(at_++, tokens_.size() - 1)]; }

    [[noreturn]] void unexpected(const Token &t) const {
        if (t.kind == Tok::end) syntax_error(text_, "unexpected end", t.pos);
        // Quoted names are shown with their back quotes restored. Number tokens carry no text of
        // their own, so the next step gives them a fixed word.
        std::string shown = t.kind == Tok::text ? "text" : t.kind == Tok::quoted_name ? quote_name(t.text) : t.text;
        if (t.kind == Tok::integer || t.kind == Tok::floating) shown = "number";
        syntax_error(text_, "unexpected " + shown, t.pos);
    }

    // Nodes refer to each other by index, which survives the vector's growth where a pointer would
    // not. Children are added before their parent, so a child's index is the smaller one.
    int add(Node node) {
        out_->nodes_.push_back(std::move(node));
        return static_cast<int>(out_->nodes_.size() - 1);
    }

    // Keeps names in order of first appearance, each once: "`b` > 1 and `a` < `b`" gives b, a.
    void note_name(const std::string &name) {
        if (seen_names_.insert(name).second) out_->names_.push_back(name);
    }

    // Parentheses and negations recurse; their depth is capped so that no text, however deep,
    // can exhaust the stack (real conditions nest a handful of levels).
    static constexpr int kMaxNesting = 200;
    // Counts one level for as long as the object lives, so every return path gives the level back.
    // Level 200 passes and level 201 throws. "~(" holds two levels at once, one for the sign and
    // one for the parenthesis.
    struct Nesting {
        explicit Nesting(Parser &p) : parser(p) {
            if (++parser.depth_ > kMaxNesting)
                throw ConditionError(ConditionError::Kind::syntax,
                                     "The condition is nested too deeply (more than " + std::to_string(kMaxNesting) +
                                         " levels of parentheses or negations)");
        }
        ~Nesting() { --parser.depth_; }
        Parser &parser;
    };

    // The loosest level of the grammar. "or" and "|" are interchangeable here, so "`a` > 1 | `b` >
    // 2" needs no parentheses. A lone operand is returned without a wrapper node.
    int expr() {
        int first = conjunction();
        if (peek().kind != Tok::kw_or && peek().kind != Tok::pipe) return first;
        Node node;
        node.kind = Node::Kind::disj;
        node.children.push_back(first);
        // A run of alternatives becomes one flat node: "x or y or z" has three children, not a
        // pair within a pair.
        while (peek().kind == Tok::kw_or || peek().kind == Tok::pipe) {
            next();
            node.children.push_back(conjunction());
        }
        return add(std::move(node));
    }

    // Binds tighter than expr(), so "x or y and z" becomes a disjunction of x and the conjunction
    // of y and z.
    int conjunction() {
        int first = negation();
        if (peek().kind != Tok::kw_and && peek().kind != Tok::amp) return first;
        Node node;
        node.kind = Node::Kind::conj;
        node.children.push_back(first);
        while (peek().kind == Tok::kw_and || peek().kind == Tok::amp) {
            next();
            node.children.push_back(negation());
        }
        return add(std::move(node));
    }

    // "not" takes in the whole comparison after it: "not `a` > 1" negates the result of `a` > 1.
    // "~" takes a single operand and so has its own method.
    int negation() {
        if (peek().kind == Tok::tilde) return tilde();
        if (peek().kind == Tok::kw_not) {
            // Held across the recursive call below, so a long run of "not not not" meets the depth
            // cap as parentheses do.
            Nesting nesting(*this);
            next();
            Node node;
            node.kind = Node::Kind::negation;
            node.children.push_back(negation());
            return add(std::move(node));
        }
        return comparison();
    }

    // "~" binds to the operand right after it, as in pandas: a condition in parentheses or a
    // column of booleans. "~`x` > 1" would compare the inverted bits of `x`, which no mask gives.
    int tilde() {
        Nesting nesting(*this);
        const size_t pos = next().pos;
        const char *what = "\"~\" negates a condition in parentheses or a column of booleans; write \"not\" before a comparison";
        int inner;
        if (peek().kind == Tok::tilde) {
            inner = tilde();
        } else {
            // For a parenthesis, operand() has already parsed the inner condition and gives its
            // node index. A bare name still needs a truth node, and a literal or list is refused.
            Operand o = operand();
            if (o.kind == Operand::Kind::expr) {
                inner = o.expr;
            } else if (o.kind == Operand::Kind::name) {
                Node truth;
                truth.kind = Node::Kind::truth;
                truth.left = std::move(o);
                inner = add(std::move(truth));
            } else {
                syntax_error(text_, what, pos);
            }
        }
        // An operator here means the writer expected "~" to cover the comparison, as in "~`x` >
        // 1". Without this check the caller would report just an unexpected token, with no advice
        // to write "not".
        if (at_comparison_op()) syntax_error(text_, what, pos);
        Node node;
        node.kind = Node::Kind::negation;
        node.children.push_back(inner);
        return add(std::move(node));
    }

    // "not" counts only when "in" follows it, which takes one token of lookahead. Nothing is
    // consumed.
    bool at_comparison_op() const {
        const Token &t = peek();
        return t.kind == Tok::cmp || t.kind == Tok::kw_in || (t.kind == Tok::kw_not && peek(1).kind == Tok::kw_in);
    }

    // Parses an operand and any chain of comparisons after it. "1 < `a` <= 5" becomes two compare
    // nodes, 1 < `a` and `a` <= 5, under one conjunction.
    int comparison() {
        Operand first = operand();
        if (!at_comparison_op()) {
            const Token &t = peek();
            // Arithmetic and stray symbols get their own message: "`a` * 2" and "`a` = 1" both end
            // here, since a single "=" is tokenized as a plain symbol.
            if (t.kind == Tok::symbol || t.kind == Tok::minus || t.kind == Tok::plus || t.kind == Tok::tilde)
                throw ConditionError(ConditionError::Kind::syntax, "Unknown operator \"" + t.text + "\"");
            // A parenthesised condition is already in the tree, so its index is passed up and the
            // parentheses leave no node.
            if (first.kind == Operand::Kind::expr) return first.expr;
            if (first.kind == Operand::Kind::name) {
                Node node;
                node.kind = Node::Kind::truth;
                node.left = std::move(first);
                return add(std::move(node));
            }
            syntax_error(text_, "a value without a comparison", t.pos);
        }
        std::vector<int> compares;
        Operand left = std::move(first);
        while (at_comparison_op()) {
            const Token &t = next();
            Op op = t.op;
            if (t.kind == Tok::kw_in) {
                // The tokenizer sets no operator on the words "in" and "not", so it is filled in
                // here. "not in" is two tokens, and the second is consumed below.
                op = Op::in;
            } else if (t.kind == Tok::kw_not) {
                next();
                op = Op::not_in;
            }
            if (left.kind == Operand::Kind::expr) syntax_error(text_, "a parenthesised condition cannot be compared", t.pos);
            Operand right = operand();
            if (right.kind == Operand::Kind::expr) syntax_error(text_, "a parenthesised condition cannot be compared", t.pos);
            if ((op == Op::in || op == Op::not_in) && right.kind != Operand::Kind::list)
                syntax_error(text_, "\"" + std::string(op_text(op)) + "\" needs a list of values", t.pos);
            // Equality with a list means membership: "`a` == [1, 2]" is stored as "in" and "!=" as
            // "not in". Ordering operators have no such reading and are refused.
            if (right.kind == Operand::Kind::list && op != Op::in && op != Op::not_in) {
                if (op == Op::eq) op = Op::in;
                else if (op == Op::ne) op = Op::not_in;
                else syntax_error(text_, "a list compares only with ==, !=, in and not in", t.pos);
            }
            // Also stops a chain from running on past a list: in "`a` in [1, 2] == `b`" the list
            // becomes the left side of the second link.
            if (left.kind == Operand::Kind::list) syntax_error(text_, "a list of values on the left of a comparison", t.pos);
            Node node;
            node.kind = Node::Kind::compare;
            node.left = left;
            node.op = op;
            // Copied, not moved, because the same operand becomes the left side of the next link.
            node.right = right;
            compares.push_back(add(std::move(node)));
            left = std::move(right);
        }
        {
            // The same check as before the loop, now for what follows the last operand, as in "`a`
            // > 1 + 2".
            const Token &t = peek();
            if (t.kind == Tok::symbol || t.kind == Tok::minus || t.kind == Tok::plus || t.kind == Tok::tilde)
                throw ConditionError(ConditionError::Kind::syntax, "Unknown operator \"" + t.text + "\"");
        }
        if (compares.size() == 1) return compares[0];
        Node node;
        node.kind = Node::Kind::conj;
        node.children = std::move(compares);
        return add(std::move(node));
    }

    // A sign counts as the start of a literal, while the words nan and inf do not, being name
    // tokens.
    bool literal_ahead() const {
        Tok k = peek().kind;
        return k == Tok::integer || k == Tok::floating || k == Tok::text || k == Tok::kw_true || k == Tok::kw_false ||
               k == Tok::minus || k == Tok::plus;
    }

    Value literal() {
        const Token &t = next();
        switch (t.kind) {
            case Tok::integer: return Value::whole(t.w);
            case Tok::floating: return Value::floating(t.f);
            case Tok::text: return Value::text(t.text);
            case Tok::kw_true: return Value::boolean(true);
            case Tok::kw_false: return Value::boolean(false);
            case Tok::minus:
            case Tok::plus: {
                bool negative = t.kind == Tok::minus;
                // Exactly one sign is accepted: in "- -3" the second sign lands here and is
                // refused. Negation cannot overflow, since the tokenizer keeps integers at or
                // below 2**127 - 1.
                const Token &n = next();
                if (n.kind == Tok::integer) {
                    return Value::whole(negative ? -n.w : n.w);
                }
                if (n.kind == Tok::floating) return Value::floating(negative ? -n.f : n.f);
                if (n.kind == Tok::name && (n.text == "inf" || n.text == "Inf"))
                    return Value::floating(negative ? -std::numeric_limits<double>::infinity()
                                                    : std::numeric_limits<double>::infinity());
                syntax_error(text_, "a sign without a number", t.pos);
            }
            default: unexpected(t);
        }
    }

    // Items up to the closing token; a trailing comma is allowed.
    std::vector<Value> items(Tok close) {
        // Expects the opening token to be consumed already, and consumes the closing one itself.
        // An empty pair gives an empty vector.
        std::vector<Value> values;
        while (peek().kind != close) {
            if (!literal_ahead()) {
                const Token &t = peek();
                // Only inside a list is a bare nan a value; elsewhere operand() takes it as a
                // column name.
                if (t.kind == Tok::name && (t.text == "nan" || t.text == "NaN")) {
                    next();
                    values.push_back(Value::floating(std::numeric_limits<double>::quiet_NaN()));
                } else {
                    syntax_error(text_, "a list holds only literal values", t.pos);
                }
            } else {
                values.push_back(literal());
            }
            // Either a comma or the closing token must follow an item, so "[1 2]" is refused at
            // the 2.
            if (peek().kind == Tok::comma) next();
            else if (peek().kind != close) unexpected(peek());
        }
        next();
        return values;
    }

    Operand operand() {
        const Token &t = peek();
        Operand o;
        switch (t.kind) {
            case Tok::name:
            case Tok::quoted_name:
                next();
                o.kind = Operand::Kind::name;
                o.name = t.text;
                o.quoted = t.kind == Tok::quoted_name;
                // Plain and quoted spellings are noted alike, so `a` and a count as one name.
                note_name(o.name);
                return o;
            case Tok::lbracket:
                next();
                o.kind = Operand::Kind::list;
                o.items = items(Tok::rbracket);
                return o;
            case Tok::lparen: {
                // A tuple of literals, "()" included, or a parenthesised condition.
                bool tuple = peek(1).kind == Tok::rparen;
                // A comma right after the first literal marks a tuple. "(-1, 2)" is one, with the
                // sign skipped and the comma at the fourth token, while "(1 < `a`)" is a
                // condition. "(5)" has no comma either, so it is parsed as a condition and refused
                // as a value without a comparison.
                if (!tuple) {
                    size_t k = 1;
                    if (peek(k).kind == Tok::minus || peek(k).kind == Tok::plus) ++k;
                    Tok first = peek(k).kind;
                    bool lit = first == Tok::integer || first == Tok::floating || first == Tok::text ||
                               first == Tok::kw_true || first == Tok::kw_false ||
                               (first == Tok::name && (peek(k).text == "nan" || peek(k).text == "NaN" ||
                                                       peek(k).text == "inf" || peek(k).text == "Inf"));
                    tuple = lit && peek(k + 1).kind == Tok::comma;
                }
                next();
                if (tuple) {
                    o.kind = Operand::Kind::list;
                    o.items = items(Tok::rparen);
                    return o;
                }
                o.kind = Operand::Kind::expr;
                // Stays alive until the return, so the level covers the whole inner condition.
                Nesting nesting(*this);
                o.expr = expr();
                if (peek().kind != Tok::rparen) unexpected(peek());
                next();
                return o;
            }
            default:
                if (literal_ahead()) {
                    o.kind = Operand::Kind::literal;
                    o.value = literal();
                    return o;
                }
                unexpected(t);
        }
    }

    std::string_view text_;
    std::vector<Token> tokens_;
    // Index of the next unread token. It may run past the last one, which peek() and next() allow
    // for.
    size_t at_ = 0;
    // Not owned: the shared pointer in run() keeps the condition alive while it is filled.
    Condition *out_ = nullptr;
    int depth_ = 0;
    std::unordered_set<std::string> seen_names_;
};

std::shared_ptr<const Condition> Condition::parse(std::string_view text) { return Parser(text).run(); }

}  // namespace ruko::kernels::condition
