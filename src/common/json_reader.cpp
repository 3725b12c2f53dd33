/*
 * Walks the text with a small state machine. advance_token dispatches on state_ to value, key or
 * after_value; each of these reads one token and sets the next state. open_ keeps one bracket per
 * open container, which decides the closer and the error texts that apply. fail stores the first
 * error and moves to Done, so every later call repeats that error. Decoded strings are kept in
 * text_, which is reused for each token, while numbers stay as views into the caller's text, which
 * must outlive them.
 */
#include "common/json_reader.hpp"

#include "common/text.hpp"

namespace tarnwick::json_reader {

Reader::Reader(std::string_view text, Options options) : s_(text), options_(options) {
    // A start past the end is clamped, so the first read sees an empty rest and reports EOF.
    i_ = options_.start < s_.size() ? options_.start : s_.size();
}

// Goes through step, so line feeds in white space advance the line count that positions use.
void Reader::skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) step();
}

Error Reader::fail(std::string_view what) {
    // The position is always appended, so error_ is non-empty after any failure, and that is how
    // advance_token detects one.
    error_.assign(what);
    error_ += ' ';
    error_ += json_errors::at(here());
    state_ = State::Done;
    return Error{error_};
}

Token Reader::finish(Token t) {
    end_ = here();
    end_offset_ = i_;
    number_ = false;
    return t;
}

// The closing bracket of the innermost container (the next character).
Token Reader::close(Token t) {
    mark_start();
    step();
    open_.pop_back();
    state_ = State::AfterValue;
    return finish(t);
}

Result<Token> Reader::advance_token(bool keep) {
    if (!error_.empty()) return Error{error_};
    switch (state_) {
        case State::Value: return value(keep);
        case State::FirstItem:
        case State::FirstKey: {
            skip_ws();
            const bool array = state_ == State::FirstItem;
            // Only here, right after the opener, may a closer come. After a comma, value and key
            // are called directly, so "[1,]" fails with "expected value".
            if (i_ < s_.size() && s_[i_] == (array ? ']' : '}'))
                return close(array ? Token::EndArray : Token::EndObject);
            return array ? value(keep) : key(keep);
        }
        case State::AfterValue: return after_value(keep);
        case State::Done: break;
    }
    mark_start();
    return finish(Token::End);
}

Result<Token> Reader::after_value(bool keep) {
    skip_ws();
    if (open_.empty()) {
        if (i_ < s_.size()) return fail("trailing characters");
        state_ = State::Done;
        mark_start();
        return finish(Token::End);
    }
    const bool array = open_.back() == '[';
    if (i_ >= s_.size()) return fail(array ? "EOF while parsing a list" : "EOF while parsing an object");
    const char c = s_[i_];
    if (c == ',') {
        step();
        return array ? value(keep) : key(keep);
    }
    if (c == (array ? ']' : '}')) return close(array ? Token::EndArray : Token::EndObject);
    // Steps past the offending byte first, so the error's column points just after it.
    step();
    return fail(array ? "expected `,` or `]`" : "expected `,` or `}`");
}

Result<Token> Reader::key(bool keep) {
    // Past white space, `c` comes next; else the error, past the character read instead.
    auto expect = [this](char c, std::string_view mismatch) -> Status<> {
        skip_ws();
        if (i_ >= s_.size()) return fail("EOF while parsing an object");
        if (s_[i_] == c) return Unit{};
        step();
        return fail(mismatch);
    };
    if (auto e = expect('"', "key must be a string"); !e) return e.error();
    mark_start();
    if (auto e = string(keep); !e) return e.error();
    // Taken before the colon and its white space are read, so the key's end lies just past its
    // closing quote.
    const json_errors::Position key_end = here();
    const std::size_t key_end_offset = i_;
    if (auto e = expect(':', "expected `:`"); !e) return e.error();
    step();
    state_ = State::Value;
    end_ = key_end;
    end_offset_ = key_end_offset;
    number_ = false;
    return Token::Key;
}

Result<Token> Reader::value(bool keep) {
    skip_ws();
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    // Counts the containers around this value: with max_depth 1, "[[]]" passes and "[[[]]]" fails
    // at its third bracket.
    if (open_.size() > options_.max_depth) return fail("recursion limit exceeded");
    // The low 16 bits of the counter are zero once every 65536 values, so the callback is asked
    // rarely.
    if ((++values_ & 0xFFFF) == 0 && options_.stop_requested && options_.stop_requested())
        return fail(options_.stop_message);
    mark_start();
    state_ = State::AfterValue;
    switch (s_[i_]) {
        case '{':
        case '[':
            open_.push_back(s_[i_]);
            state_ = s_[i_] == '{' ? State::FirstKey : State::FirstItem;
            step();
            return finish(open_.back() == '{' ? Token::BeginObject : Token::BeginArray);
        case '"':
            if (auto e = string(keep); !e) return e.error();
            return finish(Token::String);
        case 't': return literal("true", Token::True);
        case 'f': return literal("false", Token::False);
        case 'n': return literal("null", Token::Null);
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': return number();
        default: step(); return fail("expected value");
    }
}

// Compares byte by byte with ++i_, since no letter of the word is a line feed: "nul" at the end
// fails with EOF, "nulx" with expected ident.
Result<Token> Reader::literal(std::string_view word, Token t) {
    for (char w : word) {
        if (i_ >= s_.size()) return fail("EOF while parsing a value");
        if (s_[i_] != w) {
            step();
            return fail("expected ident");
        }
        ++i_;
    }
    return finish(t);
}

Result<Token> Reader::number() {
    const std::size_t first = i_;
    if (s_[i_] == '-') ++i_;
    auto digits = [&] {
        const std::size_t from = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ - from;
    };
    // A leading 0 stands alone: in "01" the number is "0", and the 1 then fails as trailing
    // characters or as a missing comma.
    if (i_ < s_.size() && s_[i_] == '0')
        ++i_;
    else if (digits() == 0)
        return fail("invalid number");
    if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        if (digits() == 0) return fail("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        // The exponent takes an optional sign and then needs at least one digit, so "1e" and "1e+"
        // are invalid.
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (digits() == 0) return fail("invalid number");
    }
    // finish clears number_, so the literal is set after it. The number is never converted: text()
    // gives the bytes as written.
    finish(Token::Number);
    number_view_ = s_.substr(first, i_ - first);
    number_ = true;
    return Token::Number;
}

// Reads exactly four hex digits, most significant first, so "00e9" gives 0xE9. On a bad or missing
// digit it returns false, with i_ past the digits already read.
bool Reader::hex4(std::uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        const int d = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
        ++i_;
    }
    return true;
}

// A string (the next character is its opening quote); its value goes to text_
// when keep is set.
Status<> Reader::string(bool keep) {
    // With keep off, text_ is left as it is, so skipped strings cost no copy.
    if (keep) text_.clear();
    ++i_;  // opening quote
    for (;;) {
        if (i_ >= s_.size()) return fail("EOF while parsing a string");
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return Unit{};
        }
        if (c < 0x20) {
            step();
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c != '\\') {
            // Plain bytes up to the next quote, escape or control character in one step
            // (no line break among them).
            std::size_t j = i_ + 1;
            while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20) ++j;
            if (keep) text_.append(s_.data() + i_, j - i_);
            i_ = j;
            continue;
        }
        ++i_;
        if (i_ >= s_.size()) return fail("EOF while parsing a string");
        const char e = s_[i_];
        step();
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp)) return fail("invalid escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t lo = 0;
                    if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                        return fail("lone leading surrogate in hex escape");
                    }
                    i_ += 2;
                    if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("lone trailing surrogate in hex escape");
                }
                if (keep) append_utf8(text_, static_cast<char32_t>(cp));
                continue;
            }
            default: return fail("invalid escape");
        }
        if (keep) text_ += plain;
    }
}

Status<> Reader::skip_value() {
    // keep is false, so strings are not decoded and text() still shows the last token that was
    // kept.
    auto t = advance_token(false);
    if (!t) return t.error();
    if (*t == Token::BeginObject || *t == Token::BeginArray) return skip_rest();
    return Unit{};
}

Status<> Reader::skip_rest() {
    // The depth including the container just opened. After the first "[" of "[1,[2]]", the size
    // rises to 2 at the inner "[" and the loop ends when the outer "]" brings it to 0.
    const std::size_t depth = open_.size();
    while (open_.size() >= depth) {
        auto t = advance_token(false);
        if (!t) return t.error();
    }
    return Unit{};
}

}  // namespace tarnwick::json_reader
