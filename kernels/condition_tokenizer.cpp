// The tokenizer of condition texts: names (plain and in back quotes), literals with the
// interpreter's escapes, keywords and operators.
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

// Doubles each back quote inside the name, so a`b is written `a``b`. The tokenizer and
// unquote_name() turn the pair back into one.
std::string quote_name(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    return out + "`";
}

// A properly quoted token loses its outer quotes and has its pairs halved: `a``b` gives a`b.
// Anything else falls through to the end, where every back quote is dropped: `a`b` gives ab.
std::string unquote_name(std::string_view token) {
    if (token.size() >= 2 && token.front() == '`' && token.back() == '`') {
        std::string out;
        size_t i = 1, end = token.size() - 1;
        for (; i < end; ++i) {
            if (token[i] == '`') {
                if (i + 1 == end || token[i + 1] != '`') break;  // a lone back quote ends the token early
                ++i;
            }
            out += token[i];
        }
        // Reached with i equal to end only if the loop met no lone back quote, since the break
        // leaves i short of it.
        if (i == end) return out;
    }
    std::string out;
    for (char c : token)
        if (c != '`') out += c;
    return out;
}

// ================================================================ tokenizer

namespace {

// Every byte from 0x80 up counts as a letter, so UTF-8 names need no decoding. The unsigned
// parameter matters: a negative char passed to std::isalpha is undefined behaviour.
bool is_name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Writes one code point as one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 is C3 and
// 0x80 | 0x29 is A9. There is no upper limit here, so the caller must keep cp at or below
// 0x10FFFF.
void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Walks the text once. Each read method starts with pos_ on the first character of its token,
// fills in the token and leaves pos_ just past it; run() relies on that to advance.
class Tokenizer {
  public:
    explicit Tokenizer(std::string_view text) : text_(text) {}

    std::vector<Token> run() {
        std::vector<Token> tokens;
        while (true) {
            skip_blanks();
            Token t;
            t.pos = pos_;
            // The closing token keeps its default kind and carries just a position, the length of
            // the text. It is pushed even for an empty text, so the result is never empty.
            if (pos_ >= text_.size()) {
                tokens.push_back(t);
                return tokens;
            }
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '`') {
                read_quoted_name(t);
            } else if (c == '\'' || c == '"') {
                // A dot starts a number only when a digit follows, as in ".5"; any other dot goes
                // on to read_symbol().
                read_text(t);
            } else if (std::isdigit(c) || (c == '.' && pos_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
                read_number(t);
            } else if (is_name_start(c)) {
                read_name(t);
            } else {
                read_symbol(t);
            }
            tokens.push_back(std::move(t));
        }
    }

    [[noreturn]] void fail(const std::string &what, size_t pos) const { syntax_error(text_, what, pos); }

  private:
    void skip_blanks() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    // A doubled back quote inside the name stands for one back quote.
    void read_quoted_name(Token &t) {
        std::string name;
        size_t p = pos_ + 1;
        while (true) {
            size_t close = text_.find('`', p);
            if (close == std::string_view::npos) fail("unterminated back quote", pos_);
            name.append(text_.substr(p, close - p));
            // For `a``b` the first search stops at index 2 and sees a second quote at 3, so one
            // quote is added and the search resumes at 4. The quote at 5 stands alone and closes
            // the name.
            if (close + 1 < text_.size() && text_[close + 1] == '`') {
                name += '`';
                p = close + 2;
                continue;
            }
            p = close + 1;
            break;
        }
        // An empty pair of back quotes names no column, so it is refused instead of giving an
        // empty name.
        if (name.empty()) fail("empty column name", pos_);
        t.kind = Tok::quoted_name;
        t.text = std::move(name);
        pos_ = p;
    }

    int hex_digit(char c) const {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly the given number of digits and moves p past them. Eight digits just fill the
    // 32 bits. Errors point at start, the opening quote, not at the escape.
    uint32_t read_hex(size_t &p, int digits, size_t start) const {
        uint32_t v = 0;
        for (int k = 0; k < digits; ++k) {
            int d = p < text_.size() ? hex_digit(text_[p]) : -1;
            if (d < 0) fail("truncated escape in text", start);
            v = v * 16 + static_cast<uint32_t>(d);
            ++p;
        }
        return v;
    }

    // A text literal in single or double quotes with the interpreter's escapes.
    void read_text(Token &t) {
        char quote = text_[pos_];
        size_t start = pos_;
        size_t p = pos_ + 1;
        std::string out;
        while (true) {
            if (p >= text_.size()) fail("unterminated text", start);
            char c = text_[p];
            // Only the quote that opened the text closes it, so the other kind may stand inside
            // unescaped.
            if (c == quote) {
                ++p;
                break;
            }
            if (c != '\\') {
                out += c;
                ++p;
                continue;
            }
            if (p + 1 >= text_.size()) fail("unterminated text", start);
            char e = text_[p + 1];
            // Steps over the backslash and the letter first, because read_hex() and the octal loop
            // expect p on their first digit.
            p += 2;
            switch (e) {
                case '\\': out += '\\'; break;
                case '\'': out += '\''; break;
                case '"': out += '"'; break;
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'v': out += '\v'; break;
                // A backslash before a line break joins the lines and adds nothing.
                case '\n': break;
                // The two digits name a code point, not a raw byte: "\xe9" adds the two bytes C3
                // A9.
                case 'x': append_utf8(out, read_hex(p, 2, start)); break;
                case 'u': append_utf8(out, read_hex(p, 4, start)); break;
                case 'U': {
                    uint32_t cp = read_hex(p, 8, start);
                    // Eight digits can name values past the last Unicode code point, which
                    // append_utf8() would not refuse.
                    if (cp > 0x10FFFF) fail("invalid escape in text", start);
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // Octal escapes take up to three digits, the first already read: "\101" is 65,
                    // the letter A, and in "\1018" the 8 is ordinary text.
                    if (e >= '0' && e <= '7') {
                        uint32_t v = static_cast<uint32_t>(e - '0');
                        for (int k = 0; k < 2 && p < text_.size() && text_[p] >= '0' && text_[p] <= '7'; ++k, ++p)
                            v = v * 8 + static_cast<uint32_t>(text_[p] - '0');
                        append_utf8(out, v);
                    } else {
                        // The interpreter keeps unknown escapes as written.
                        out += '\\';
                        out += e;
                    }
            }
        }
        t.kind = Tok::text;
        t.text = std::move(out);
        pos_ = p;
    }

    // Decimal integers and floats in the interpreter's syntax ("3", "1_000", "2.5", ".5", "1e-05").
    void read_number(Token &t) {
        size_t start = pos_;
        // Gathers the number without underscores and with a lower-case "e", the form that
        // from_chars and the "e-" search below depend on.
        std::string digits;
        bool is_float = false;
        // Returns how many real digits were taken; underscores are passed over and not counted.
        auto take_digits = [&] {
            size_t n = 0;
            while (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
                if (text_[pos_] != '_') digits += text_[pos_], ++n;
                ++pos_;
            }
            return n;
        };
        take_digits();
        if (pos_ < text_.size() && text_[pos_] == '.') {
            is_float = true;
            digits += '.';
            ++pos_;
            take_digits();
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            is_float = true;
            digits += 'e';
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) digits += text_[pos_++];
            // An exponent needs at least one digit, so "1e" and "1e+" are refused.
            if (take_digits() == 0) fail("invalid number", start);
        }
        // A number may not run into a name: "3abc" is refused instead of splitting in two, and so
        // is "0x10".
        if (pos_ < text_.size() && is_name_char(static_cast<unsigned char>(text_[pos_]))) fail("invalid number", start);
        if (!is_float) {
            // Exact up to 2**127; integers beyond compare as floats.
            constexpr Whole most = static_cast<Whole>(~static_cast<unsigned __int128>(0) >> 1);
            Whole v = 0;
            bool fits = !digits.empty();
            for (char c : digits) {
                int d = c - '0';
                // Tests before multiplying, so v never overflows. With a limit of 127, v = 12 and
                // d = 7 pass, as (127 - 7) / 10 is 12, while d = 8 gives 11 and is refused.
                if (v > (most - d) / 10) {
                    fits = false;
                    break;
                }
                v = v * 10 + d;
            }
            if (fits) {
                t.kind = Tok::integer;
                t.w = v;
                return;
            }
        }
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.f);
        // from_chars leaves t.f untouched when the value is out of range, so one is chosen here:
        // "1e-999" becomes 0 and "1e999" infinity.
        if (ec == std::errc::result_out_of_range) {
            t.f = digits.find("e-") != std::string::npos ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc() || end != digits.data() + digits.size()) {
            fail("invalid number", start);
        }
        t.kind = Tok::floating;
    }

    // Keywords match by exact case, so "True" is a literal and "true" a column name. The text is
    // kept for keywords too, since the parser's messages show it. nan and inf stay plain names,
    // and the parser decides where they are values.
    void read_name(Token &t) {
        size_t start = pos_;
        while (pos_ < text_.size() && is_name_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        t.text = std::string(text_.substr(start, pos_ - start));
        if (t.text == "and") t.kind = Tok::kw_and;
        else if (t.text == "or") t.kind = Tok::kw_or;
        else if (t.text == "not") t.kind = Tok::kw_not;
        else if (t.text == "in") t.kind = Tok::kw_in;
        else if (t.text == "True") t.kind = Tok::kw_true;
        else if (t.text == "False") t.kind = Tok::kw_false;
        else t.kind = Tok::name;
    }

    void read_symbol(Token &t) {
        char c = text_[pos_];
        char n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
        auto two = [&](Op op, const char *spelling) {
            t.kind = Tok::cmp;
            t.op = op;
            t.text = spelling;
            pos_ += 2;
        };
        auto one = [&](Tok kind) {
            t.kind = kind;
            t.text = std::string(1, c);
            pos_ += 1;
        };
        // The two-character operators must be tried before "<" and ">", or "<=" would split into
        // "<" and a stray "=". At the end of the text n is a NUL, which matches none of them.
        if (c == '=' && n == '=') return two(Op::eq, "==");
        if (c == '!' && n == '=') return two(Op::ne, "!=");
        if (c == '<' && n == '=') return two(Op::le, "<=");
        if (c == '>' && n == '=') return two(Op::ge, ">=");
        if (c == '<' || c == '>') {
            t.kind = Tok::cmp;
            t.op = c == '<' ? Op::lt : Op::gt;
            t.text = std::string(1, c);
            pos_ += 1;
            return;
        }
        // A lone "=" or "!" matches no case and becomes a symbol, which the parser reports as an
        // unknown operator when it follows an operand.
        switch (c) {
            case '&': return one(Tok::amp);
            case '|': return one(Tok::pipe);
            case '~': return one(Tok::tilde);
            case '-': return one(Tok::minus);
            case '+': return one(Tok::plus);
            case '(': return one(Tok::lparen);
            case ')': return one(Tok::rparen);
            case '[': return one(Tok::lbracket);
            case ']': return one(Tok::rbracket);
            case ',': return one(Tok::comma);
            default: break;
        }
        // Any other character: one symbol (a whole UTF-8 sequence for non-ASCII characters).
        size_t len = 1;
        while (pos_ + len < text_.size() && (static_cast<unsigned char>(text_[pos_ + len]) & 0xC0) == 0x80) ++len;
        t.kind = Tok::symbol;
        t.text = std::string(text_.substr(pos_, len));
        pos_ += len;
    }

    std::string_view text_;
    // Counts bytes, not characters, so positions in error messages shift after non-ASCII text.
    size_t pos_ = 0;
};

}  // namespace

std::vector<Token> tokenize(std::string_view text) { return Tokenizer(text).run(); }

// Writes each NUL as the four characters \x00, so the result can be read as a C string without
// being cut short.
std::string without_nul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0') out += "\\x00";
        else out += c;
    }
    return out;
}

// Produces a double-quoted literal that the tokenizer reads back to the same text. Single quotes
// and printable UTF-8 pass through unchanged.
std::string text_literal(std::string_view utf8) {
    static const char *const hex = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(utf8.size() + 2);
    // Always two digits, the number read_hex() takes for "\x", so a hex letter after the escape is
    // not swallowed.
    auto escape_byte = [&](unsigned v) {
        out += "\\x";
        out += hex[v >> 4];
        out += hex[v & 0xF];
    };
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        // The continue statements act on the for loop, so a character escaped here skips the byte
        // checks below.
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        // Control bytes become hex escapes, such as \x07. The pair C2 85 becomes \x85, which
        // append_utf8() turns back into C2 85.
        if (c < 0x20 || c == 0x7F) {
            escape_byte(c);
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            // U+0080..U+009F, two bytes in UTF-8: the escape names the code point.
            escape_byte(static_cast<unsigned char>(utf8[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Does not return: parser and tokenizer both depend on the throw to stop. The message quotes the
// whole condition and gives the position counted from zero.
void syntax_error(std::string_view text, const std::string &what, size_t pos) {
    throw ConditionError(ConditionError::Kind::syntax,
                         "Invalid condition '" + std::string(text) + "': " + what + " at position " + std::to_string(pos));
}

}  // namespace ruko::kernels::condition
