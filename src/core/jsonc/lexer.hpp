#pragma once
// JSON5 tokens over UTF-8 text. Every byte of the text belongs to exactly one
// token, so whitespace and comments can be kept and written back as they were.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace kavex::jsonc {

enum class TokenKind : std::uint8_t {
    LeftBrace,
    RightBrace,
    LeftBracket,
    RightBracket,
    Comma,
    Colon,
    Identifier,
    SingleString,
    DoubleString,
    BlockComment,
    LineComment,
    Whitespace,
    True,
    False,
    Null,
    Integer,   // 12
    Float,     // 1.5, .5, 5.
    Infinity,
    NaN,
    Exponent,  // 1e3, 1.5E-3
    Hex,       // 0x1F
    Plus,
    Minus,
    End,
};

struct Token {
    TokenKind kind;
    std::size_t start;  // byte offsets into the text
    std::size_t end;
};

[[nodiscard]] constexpr bool is_gap_token(TokenKind k) noexcept {
    return k == TokenKind::Whitespace || k == TokenKind::BlockComment || k == TokenKind::LineComment;
}
// Numbers and the two number keywords: what a sign may stand before.
[[nodiscard]] constexpr bool is_number_token(TokenKind k) noexcept {
    return k == TokenKind::Integer || k == TokenKind::Float || k == TokenKind::Exponent || k == TokenKind::Hex ||
           k == TokenKind::Infinity || k == TokenKind::NaN;
}
// Tokens that can name a member: identifiers (keywords included, as JSON5 allows) and strings.
[[nodiscard]] constexpr bool is_name_token(TokenKind k) noexcept {
    return k == TokenKind::Identifier || k == TokenKind::SingleString || k == TokenKind::DoubleString ||
           k == TokenKind::True || k == TokenKind::False || k == TokenKind::Null || k == TokenKind::Infinity ||
           k == TokenKind::NaN;
}

// Pulls one token at a time, so a large text never needs a token list. Comment
// tokens always cover the whole comment ("*/" included) and every token ends
// on a character boundary. Text that is not UTF-8 is refused at the first call.
class Lexer {
public:
    explicit Lexer(std::string_view text) noexcept;

    // The next token; End (empty, at the end of the text) once everything is read.
    Result<Token> next();

private:
    Result<Token> string_token(std::size_t start);
    Result<Token> number_token(std::size_t start);
    Result<Token> identifier_token(std::size_t start);
    Result<Token> comment_token(std::size_t start);
    Token whitespace_token(std::size_t start);

    std::string_view text_;
    std::size_t pos_ = 0;
    bool valid_utf8_;
};

// The whole text as tokens, End included.
Result<std::vector<Token>> tokenize_json5(std::string_view text);

// The text of a string token (quotes included) with its escapes resolved.
Result<std::string> decode_json5_string(std::string_view token);
// The name an identifier token stands for, \uXXXX escapes resolved.
Result<std::string> decode_json5_identifier(std::string_view token);
// The value of a number token with its optional sign ('+', '-' or 0). Integers
// that fit are unsigned when not negative and signed when negative, as the JSON
// reader has them; Infinity and NaN have no JSON form and read as null.
Result<json::Value> json5_number_value(char sign, TokenKind kind, std::string_view text);

}  // namespace kavex::jsonc
