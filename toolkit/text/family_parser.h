// The family list of a Typeface: comma-separated names, each bare or in
// single or double quotes (a backslash escapes a backslash or the quote).
// A small lexer driven by state functions, then a list parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace toolkit::text {

enum class tokenKind : uint8_t { tokenName = 0, tokenComma = 1, tokenEnd = 2 };

struct token {
  tokenKind kind;
  std::string value;  // the family name for tokenName, empty otherwise
  // The value for a name, "," for a comma, "EOF" at the end, "unknown" else.
  std::string String() const;
};

class lexer {
 public:
  // Turns input into tokens, ending in a tokenEnd; returns the error that
  // stopped it, if any. The token list keeps its storage between runs.
  base::Error run(std::string_view input);
  const std::vector<token>& tokens() const { return tokens_; }

 private:
  struct stateFn {
    stateFn (*fn)(lexer&);
  };
  static stateFn lexText(lexer& l);
  static stateFn lexBareStr(lexer& l);
  static stateFn lexDquote(lexer& l);
  static stateFn lexSquote(lexer& l);
  static stateFn lexQuote(lexer& l, char32_t quote);

  // The next character at pos (advancing past it), or kEnd at the end.
  char32_t next();
  void ignore();
  void emit(tokenKind kind);

  static constexpr char32_t kEnd = 0xFFFFFFFF;
  std::string_view input_;
  size_t pos_ = 0;
  std::vector<token> tokens_;
  base::Error err_;
};

// The quoted text with its escapes resolved and its outer whitespace
// dropped.
base::Error unescape(std::string_view text, char32_t quote, std::string* out);

class parser {
 public:
  // Parses a family list. On success faces() holds the names in the order
  // written (case kept, duplicates kept, empty quoted names allowed); on
  // failure faces() is unspecified.
  base::Error parse(std::string_view typeface);
  const std::vector<std::string>& faces() const { return faces_; }

 private:
  base::Error parseList();

  std::vector<std::string> faces_;
  lexer lexer_;
  size_t next_ = 0;  // the first token still to be parsed
};

}  // namespace toolkit::text
