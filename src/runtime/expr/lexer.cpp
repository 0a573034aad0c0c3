/*
 * Cuts a text into tokens, one per call of next(). What a blank or a quote means depends on what
 * came before it, so the lexer carries the kind of the previous token and a stack of open brackets
 * from call to call, and tokens must be drawn strictly in order. Blanks between matrix elements
 * come out as implied commas, which spares the reader of the tokens from looking at blanks. In
 * tolerant mode malformed input yields tokens instead of errors; only the length limit still
 * raises one.
 */
#include "runtime/expr/lexer.h"

#include <charconv>
#include <limits>

#include "runtime/value.h"

namespace qm::expr {

// ASCII only, whatever the locale: bytes of accented letters start no name.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

namespace {

// The newline is left out because it becomes a token of its own; '\r' is in, so a CRLF line end
// reads like a plain newline.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool isNameChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }

std::string columnText(std::size_t index) { return "column " + std::to_string(index + 1); }

// A number too large or too small for a double: the sign of its decimal exponent decides
// between Inf and 0, since from_chars leaves the value alone in that case.
double outOfRange(std::string_view digits) {
    long long exponent = 0;
    const std::size_t e = digits.find_first_of("eE");
    if (e != std::string_view::npos) {
        bool negative = false;
        std::size_t i = e + 1;
        if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
        for (; i < digits.size(); ++i) {
            // Digits stop counting once the exponent reaches 1e9, which keeps a very long exponent
            // from overflowing the integer.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (digits[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    const std::string_view mantissa = digits.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // A zero mantissa is 0 whatever its exponent, as in 0e999.
    if (first == std::string_view::npos) return 0.0;
    // Decimal exponent of the leading digit.
    const long long lead = first < point ? static_cast<long long>(point - first - 1)
                                         : -static_cast<long long>(first - point);
    // For 0.001e400 the leading digit has exponent -3, and 400 - 3 = 397 gives Inf; for 1e-400 the
    // sum is -400 and gives 0.
    return exponent + lead >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

// Measures the longest number at the start of the text, then converts just that part. The result
// is its length, or 0 with value left untouched when no number starts there. A sign is not part of
// the number.
std::size_t readNumber(std::string_view text, double& value) {
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    while (isDigit(at(i))) ++i;
    const bool hadInteger = i > 0;
    if (at(i) == '.') {
        // "1.*2" is 1 .* 2 and "1.'" is a transpose of 1: the point belongs to the operator.
        const char after = at(i + 1);
        const bool operatorFollows =
            after == '*' || after == '/' || after == '\\' || after == '^' || after == '\'';
        if (!(hadInteger && operatorFollows)) {
            // A point needs a digit on at least one side: "5." and ".5" are numbers, "." is not.
            if (!hadInteger && !isDigit(after)) return 0;
            ++i;
            while (isDigit(at(i))) ++i;
        }
    }
    if (i == 0) return 0;
    if (at(i) == 'e' || at(i) == 'E') {
        std::size_t k = i + 1;
        if (at(k) == '+' || at(k) == '-') ++k;
        // The exponent counts only if it has a digit. In "1e+" the length stays 1 and the rest is
        // left to the caller.
        if (isDigit(at(k))) {
            while (isDigit(at(k))) ++k;
            i = k;
        }
    }
    const auto result = std::from_chars(text.data(), text.data() + i, value);
    if (result.ec == std::errc::result_out_of_range) value = outOfRange(text.substr(0, i));
    return i;
}

Lexer::Lexer(std::string_view text, bool insideBrackets, bool tolerant)
    : text_(text), tolerant_(tolerant) {
    if (text.size() > kMaxTextLength) {
        throw LimitError("The text is too long: " + std::to_string(text.size()) +
                         " characters, at most " + std::to_string(kMaxTextLength) +
                         " are accepted.");
    }
    // The text then reads as if a '[' stood before it, so blanks separate elements from the start.
    if (insideBrackets) nesting_.push_back('[');
}

// Tells a transpose from an opening quote, and a blank between elements from a meaningless one.
// Before the first token the answer is false, so a leading quote opens a text and leading blanks
// give no comma.
bool Lexer::previousEndsValue() const {
    if (!havePrevious_) return false;
    switch (previous_) {
        case TokenKind::Number:
        case TokenKind::Identifier:
        case TokenKind::Text:
        case TokenKind::RParen:
        case TokenKind::RBracket:
        case TokenKind::Quote:
        case TokenKind::DotQuote:
            return true;
        default:
            return false;
    }
}

// Inside brackets, after a blank: does a new element begin at i?
bool Lexer::valueStartsAt(std::size_t i) const {
    const char c = at(i);
    const char after = at(i + 1);
    if (isNameChar(c) || c == '\'' || c == '(' || c == '[') return true;
    if (c == '.') return isDigit(after);
    // "~=" is a comparison that continues the element, while a lone "~" begins a new one.
    if (c == '~') return after != '=';
    // A sign glued to what follows is a sign of a new element ([1 -2]); with a blank after it,
    // it is the binary operator ([1 - 2]).
    if (c == '+' || c == '-') return after != '\0' && !isBlank(after) && after != '\n';
    return false;
}

// The column and the text are taken at pos_ before it moves past the token, so the advance must
// stay last.
Token Lexer::make(TokenKind kind, std::size_t length) {
    Token t;
    t.kind = kind;
    t.column = static_cast<int>(pos_ + 1);
    t.text = std::string(text_.substr(pos_, length));
    pos_ += length;
    return t;
}

Token Lexer::scanNumber() {
    Token t;
    t.kind = TokenKind::Number;
    t.column = static_cast<int>(pos_ + 1);
    const std::size_t length = readNumber(text_.substr(pos_), t.number);
    t.text = std::string(text_.substr(pos_, length));
    const std::size_t start = pos_;
    pos_ += length;
    // "2x" or "1e" is not a number followed by a name: the language has no such juxtaposition.
    if (!tolerant_ && (isNameChar(at(pos_)) || (at(pos_) == '.' && isDigit(at(pos_ + 1))))) {
        // The message shows the whole run: "1.2.3" is read as 1.2, but reported entire.
        std::size_t end = pos_;
        while (isNameChar(at(end)) || at(end) == '.') ++end;
        throw RuntimeError("Malformed number '" + std::string(text_.substr(start, end - start)) +
                           "' at " + columnText(start) + ".");
    }
    return t;
}

Token Lexer::scanText() {
    Token t;
    t.kind = TokenKind::Text;
    t.column = static_cast<int>(pos_ + 1);
    const std::size_t open = pos_;
    std::size_t i = pos_ + 1;
    for (;;) {
        const char c = at(i);
        if (i >= text_.size() || c == '\n') {
            // The rest of the line becomes the text, and the newline stays unread for the
            // following call.
            if (tolerant_) {
                pos_ = i;
                return t;
            }
            throw RuntimeError("Unterminated text: ''' expected to close the text opened at " +
                               columnText(open) + ".");
        }
        if (c == '\'') {
            // A doubled quote stands for one quote inside the text: 'it''s' gives it's.
            if (at(i + 1) == '\'') {
                t.text += '\'';
                i += 2;
                continue;
            }
            pos_ = i + 1;
            return t;
        }
        t.text += c;
        ++i;
    }
}

Token Lexer::next() {
    sawBlank_ = false;
    while (pos_ < text_.size() && isBlank(text_[pos_])) {
        sawBlank_ = true;
        ++pos_;
    }
    // The implied comma consumes no characters. Recording it as the previous token stops the
    // following call from giving another: [1 -2] yields 1, a comma, a minus and 2.
    if (inBrackets() && sawBlank_ && previousEndsValue() && valueStartsAt(pos_)) {
        Token t;
        t.kind = TokenKind::Comma;
        t.column = static_cast<int>(pos_ + 1);
        t.text = ",";
        t.implied = true;
        previous_ = TokenKind::Comma;
        havePrevious_ = true;
        return t;
    }
    Token t = [&]() -> Token {
        if (pos_ >= text_.size()) {
            Token end;
            end.column = static_cast<int>(text_.size() + 1);
            return end;
        }
        const char c = text_[pos_];
        const char d = at(pos_ + 1);
        // Tested before the operators, so ".5" is a number while ".*" goes on to the switch.
        if (isDigit(c) || (c == '.' && isDigit(d))) return scanNumber();
        if (isLetter(c)) {
            std::size_t end = pos_;
            while (isNameChar(at(end))) ++end;
            return make(TokenKind::Identifier, end - pos_);
        }
        if (c == '\'') {
            // A quote after a value transposes it, as in x'. In brackets a blank before the quote
            // makes it open a text, so [x 'a'] has two elements.
            const bool transpose = previousEndsValue() && !(sawBlank_ && inBrackets());
            return transpose ? make(TokenKind::Quote, 1) : scanText();
        }
        switch (c) {
            case '+': return make(TokenKind::Plus, 1);
            case '-': return make(TokenKind::Minus, 1);
            case '*': return make(TokenKind::Star, 1);
            case '/': return make(TokenKind::Slash, 1);
            case '\\': return make(TokenKind::Backslash, 1);
            case '^': return make(TokenKind::Caret, 1);
            case ':': return make(TokenKind::Colon, 1);
            case ',': return make(TokenKind::Comma, 1);
            // A line break ends a row or statement just as a semicolon does.
            case ';':
            case '\n': return make(TokenKind::Semicolon, 1);
            case '(': nesting_.push_back('('); return make(TokenKind::LParen, 1);
            case '[': nesting_.push_back('['); return make(TokenKind::LBracket, 1);
            case ')':
            case ']':
                // The parser reports a mismatch; the lexer only keeps its context right.
                if (!nesting_.empty()) nesting_.pop_back();
                return make(c == ')' ? TokenKind::RParen : TokenKind::RBracket, 1);
            // The two-character operators are tried first; otherwise "<=" would split into "<" and
            // "=".
            case '<': return d == '=' ? make(TokenKind::LessEqual, 2) : make(TokenKind::Less, 1);
            case '>':
                return d == '=' ? make(TokenKind::GreaterEqual, 2) : make(TokenKind::Greater, 1);
            case '=':
                return d == '=' ? make(TokenKind::EqualEqual, 2) : make(TokenKind::Assign, 1);
            case '~': return d == '=' ? make(TokenKind::NotEqual, 2) : make(TokenKind::Tilde, 1);
            case '&': return d == '&' ? make(TokenKind::AmpAmp, 2) : make(TokenKind::Amp, 1);
            case '|': return d == '|' ? make(TokenKind::BarBar, 2) : make(TokenKind::Bar, 1);
            case '.':
                switch (d) {
                    case '*': return make(TokenKind::DotStar, 2);
                    case '/': return make(TokenKind::DotSlash, 2);
                    case '\\': return make(TokenKind::DotBackslash, 2);
                    case '^': return make(TokenKind::DotCaret, 2);
                    case '\'':
                        // Without a value before it, ".'" has nothing to transpose and is handled
                        // as an unexpected character.
                        if (previousEndsValue()) return make(TokenKind::DotQuote, 2);
                        break;
                    default: break;
                }
                break;
            default: break;
        }
        if (tolerant_) {
            // Stepping over the character guarantees progress, so a caller looping until the end
            // token finishes on arbitrary input.
            ++pos_;
            Token skip;
            skip.kind = TokenKind::Assign;  // a placeholder nobody reads as a name
            skip.column = static_cast<int>(pos_);
            return skip;
        }
        // A plain char may be signed: byte 200 would be shown as -56 without the cast.
        const unsigned char u = static_cast<unsigned char>(c);
        const std::string shown = u >= 32 && u < 127 ? std::string("'") + c + "'"
                                                     : "code " + std::to_string(u);
        throw RuntimeError("Unexpected character " + shown + " at " + columnText(pos_) + ".");
    }();
    // Set only after the token is complete, because the scan above still needs the kind of the
    // token before it.
    previous_ = t.kind;
    havePrevious_ = true;
    return t;
}

}  // namespace qm::expr
