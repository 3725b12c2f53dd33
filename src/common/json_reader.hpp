// A JSON reader that hands out a text's tokens one at a time, each with where it
// starts and ends. It checks the whole grammar, so a caller that stops asking
// before End still knows the document was well formed up to there. Values the
// caller does not want are skipped: checked for their syntax, never stored. It
// keeps no recursion of its own: the depth of a document costs a byte of stack
// per open container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_errors.hpp"
#include "common/result.hpp"

namespace tarnwick::json_reader {

enum class Token : std::uint8_t {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Key,  // a member's name, its ':' read
    Null,
    True,
    False,
    Number,
    String,
    End,  // the document is complete, only white space after it
};

struct Options {
    // A value inside more containers than this is an error ("recursion limit exceeded").
    std::size_t max_depth = std::numeric_limits<std::size_t>::max();
    // Asked once every 65536 values; true ends the read with `stop_message`.
    bool (*stop_requested)() = nullptr;
    const char* stop_message = "interrupted";
    // Where reading begins (after a byte order mark the caller accepts).
    std::size_t start = 0;
};

class Reader {
public:
    explicit Reader(std::string_view text, Options options = {});

    // The next token. A syntax error ("expected `,` or `]` at line 3 column 7")
    // ends the read: every later call gives the same error.
    Result<Token> next() { return advance_token(true); }

    // Reads the next value whole and drops it.
    Status<> skip_value();
    // After BeginObject or BeginArray: reads up to and including the matching end.
    Status<> skip_rest();

    // The last Key or String with its escapes decoded, or the last Number's literal.
    std::string_view text() const { return number_ ? number_view_ : std::string_view(text_); }

    // Where the last token starts (its first byte) and ends (just past its last
    // byte; for a Key, just past its closing quote). Columns count bytes.
    json_errors::Position start() const { return start_; }
    json_errors::Position end() const { return end_; }
    std::size_t end_offset() const { return end_offset_; }

private:
    enum class State : std::uint8_t { Value, FirstItem, FirstKey, AfterValue, Done };

    Result<Token> advance_token(bool keep);
    Result<Token> value(bool keep);
    Result<Token> key(bool keep);
    Result<Token> after_value(bool keep);
    Result<Token> literal(std::string_view word, Token t);
    Result<Token> number();
    Status<> string(bool keep);
    bool hex4(std::uint32_t& v);

    json_errors::Position here() const { return {line_, i_ - line_begin_}; }
    void step() {
        if (s_[i_] == '\n') {
            ++line_;
            line_begin_ = i_ + 1;
        }
        ++i_;
    }
    void skip_ws();
    Error fail(std::string_view what);
    void mark_start() { start_ = here(); }
    Token finish(Token t);
    Token close(Token t);

    std::string_view s_;
    Options options_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_begin_ = 0;
    std::size_t values_ = 0;
    State state_ = State::Value;
    std::vector<char> open_;  // '{' or '[' per open container
    std::string text_;
    std::string_view number_view_;
    bool number_ = false;
    json_errors::Position start_, end_;
    std::size_t end_offset_ = 0;
    std::string error_;
};

}  // namespace tarnwick::json_reader
