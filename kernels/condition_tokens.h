// The tokens of a condition text: what the tokenizer hands the parser of kernels/condition.h.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/condition.h"

namespace ruko::kernels::condition {

enum class Tok : uint8_t {
    end, name, quoted_name, integer, floating, text, kw_and, kw_or, kw_not, kw_in, kw_true, kw_false,
    cmp, amp, pipe, tilde, minus, plus, lparen, rparen, lbracket, rbracket, comma, symbol
};

struct Token {
    Tok kind = Tok::end;
    size_t pos = 0;
    std::string text;  // names, texts, symbols and the operator spelling
    Op op = Op::eq;
    Whole w = 0;  // Tok::integer
    double f = 0.0;
};

// The tokens of `text`, the last one of kind Tok::end; throws ConditionError(syntax) for a
// malformed token.
std::vector<Token> tokenize(std::string_view text);
// Throws ConditionError(syntax) for `what` found at position `pos` of `text`.
[[noreturn]] void syntax_error(std::string_view text, const std::string &what, size_t pos);

}  // namespace ruko::kernels::condition
