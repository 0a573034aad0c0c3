// The scanner of the array language: hands out one token at a time.
//
// Two decisions depend on context, and the lexer keeps that context itself:
// - a quote is a transpose after a value (a name, a number, a closing bracket, another
//   transpose) and opens a text otherwise; inside [ ] a blank before the quote opens a text;
// - inside [ ] (and not inside parentheses within them) a blank between two values separates
//   elements: the lexer then hands out a comma of its own. [1 -2] is two elements, [1 - 2] one:
//   a sign after a blank starts a new element only when no blank follows it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace qm::expr {

// A text beyond the evaluator's limits: too long (kMaxTextLength) or nested too deeply
// (parser.h). Such a text is refused whatever it says, and its callers can tell the refusal
// from a fault of the text itself.
class LimitError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

enum class TokenKind {
    End, Number, Identifier, Text,
    Plus, Minus, Star, Slash, Backslash, Caret,
    DotStar, DotSlash, DotBackslash, DotCaret,
    Quote, DotQuote,  // postfix transposes
    Less, LessEqual, Greater, GreaterEqual, EqualEqual, NotEqual,
    Amp, Bar, AmpAmp, BarBar, Tilde, Colon,
    LParen, RParen, LBracket, RBracket,
    Comma, Semicolon,  // a newline counts as a semicolon
    Assign,            // '=' alone: no assignments exist, the parser reports it
};

struct Token {
    TokenKind kind = TokenKind::End;
    int column = 1;       // 1-based column of the first character
    double number = 0;    // Number
    std::string text;     // Identifier: the name; Text: the characters; others: the spelling
    bool implied = false; // a Comma that the lexer inserted between blank-separated elements
};

// Longest text the evaluator accepts; longer texts are refused before they are scanned.
constexpr std::size_t kMaxTextLength = 100'000;

class Lexer {
public:
    // `insideBrackets`: scan as the inside of a matrix literal (for str2num).
    // `tolerant`: skip characters that start no token and end an unterminated text at the end of
    // the text instead of raising (for symvar, which must read any text).
    explicit Lexer(std::string_view text, bool insideBrackets = false, bool tolerant = false);

    // The next token; RuntimeError for a character that starts no token or an unterminated
    // text (unless tolerant).
    Token next();

private:
    bool inBrackets() const { return !nesting_.empty() && nesting_.back() == '['; }
    bool previousEndsValue() const;
    bool valueStartsAt(std::size_t i) const;
    Token scanNumber();
    Token scanText();
    Token make(TokenKind kind, std::size_t length);
    char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

    std::string_view text_;
    std::size_t pos_ = 0;
    bool tolerant_ = false;
    bool sawBlank_ = false;           // blanks between the previous token and this one
    TokenKind previous_ = TokenKind::End;
    bool havePrevious_ = false;
    std::vector<char> nesting_;       // open '(' and '[' from outside in
};

bool isLetter(char c);
bool isDigit(char c);

// The decimal number at the start of `text` as the lexer reads it (digits, optional point and
// fraction, optional exponent): the nearest double, Inf beyond the largest double, 0 below the
// smallest. Returns the characters used, 0 when no number starts there.
std::size_t readNumber(std::string_view text, double& value);

}  // namespace qm::expr
