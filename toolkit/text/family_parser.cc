/*
 * Parses a family list in two passes. lexer::run drives state functions that consume input_ from
 * the front, with pos_ marking the end of the current token, and it always ends the tokens with
 * tokenEnd unless unescaping fails. parser::parse then requires names separated by commas. Bare
 * names are trimmed of Unicode white space; quoted names pass through unescape.
 */
#include "toolkit/text/family_parser.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace toolkit::text {

namespace {

// Unicode White_Space (which holds U+00A0 and the other wide spaces), unlike
// base::IsAsciiSpace.
bool isWhiteSpaceRune(char32_t r) {
  return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE);
}

// s without the runes with the White_Space property at either end, read as
// base::DecodeRune reads them; a view into s. A byte that decodes as U+FFFD
// is not white space and stays.
std::string_view trimWhiteSpaceRunes(std::string_view s) {
  // first starts at s.size() to mean "not found yet". For "  a b ", first is 2 and end is 5,
  // giving "a b".
  size_t first = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (!isWhiteSpaceRune(d.rune)) {
      if (first == s.size()) first = i;
      end = i + static_cast<size_t>(d.size);
    }
    i += static_cast<size_t>(d.size);
  }
  // An empty or all-white-space s gives an empty view at its end.
  if (end == 0) return s.substr(s.size());
  return s.substr(first, end - first);
}

}  // namespace

std::string token::String() const {
  switch (kind) {
    case tokenKind::tokenName:
      return value;
    case tokenKind::tokenComma:
      return ",";
    case tokenKind::tokenEnd:
      return "EOF";
  }
  return "unknown";
}

char32_t lexer::next() {
  if (pos_ >= input_.size()) return kEnd;
  base::DecodedRune d = base::DecodeRune(input_.substr(pos_));
  pos_ += static_cast<size_t>(d.size);
  return d.rune;
}

void lexer::ignore() {
  // Dropping the consumed prefix lets the next token start at position 0.
  input_.remove_prefix(pos_);
  pos_ = 0;
}

void lexer::emit(tokenKind kind) {
  tokens_.push_back({kind, std::string(input_.substr(0, pos_))});
  ignore();
}

base::Error lexer::run(std::string_view input) {
  input_ = input;
  pos_ = 0;
  tokens_.clear();
  err_ = base::Error();
  // Each state returns the next one; a null function ends the loop. States report errors through
  // err_.
  for (stateFn state{lexText}; state.fn != nullptr;) state = state.fn(*this);
  return err_;
}

lexer::stateFn lexer::lexText(lexer& l) {
  for (;;) {
    char32_t r = l.next();
    if (r == kEnd) {
      l.ignore();
      l.tokens_.push_back({tokenKind::tokenEnd, {}});
      return {nullptr};
    }
    // Skipped white space stays before pos_. A comma or a quote discards it, and a bare name trims
    // it.
    if (isWhiteSpaceRune(r)) continue;
    switch (r) {
      case U',':
        l.ignore();
        l.tokens_.push_back({tokenKind::tokenComma, {}});
        continue;
      case U'"':
        l.ignore();
        return {lexDquote};
      case U'\'':
        l.ignore();
        return {lexSquote};
      default:
        // The name's first rune is already consumed; lexBareStr continues from pos_.
        return {lexBareStr};
    }
  }
}

lexer::stateFn lexer::lexBareStr(lexer& l) {
  // Stops before a ',' byte or at the end, leaving the comma for lexText. Quotes inside a bare
  // name stay in it.
  while (!(l.pos_ < l.input_.size() && l.input_[l.pos_] == ',')) {
    if (l.next() == kEnd) break;
  }
  l.tokens_.push_back(
      {tokenKind::tokenName, std::string(trimWhiteSpaceRunes(l.input_.substr(0, l.pos_)))});
  l.ignore();
  return {lexText};
}

lexer::stateFn lexer::lexDquote(lexer& l) { return lexQuote(l, U'"'); }
lexer::stateFn lexer::lexSquote(lexer& l) { return lexQuote(l, U'\''); }

lexer::stateFn lexer::lexQuote(lexer& l, char32_t quote) {
  bool escaped = false;
  for (;;) {
    // Only an unescaped quote byte ends the name. In "a\\" the second backslash is itself escaped,
    // so the quote that follows closes the name.
    if (!escaped && l.pos_ < l.input_.size() && static_cast<char32_t>(l.input_[l.pos_]) == quote) {
      // emitProcessed: the token is appended even when unescaping fails.
      std::string value;
      // The text excludes both quotes: the opening one was ignored in lexText, and the closing one
      // sits at pos_.
      base::Error err = unescape(l.input_.substr(0, l.pos_), quote, &value);
      l.tokens_.push_back({tokenKind::tokenName, std::move(value)});
      l.ignore();
      if (err) {
        l.err_ = err;
        return {nullptr};
      }
      // Consumes the closing quote, then drops it.
      l.next();
      l.ignore();
      return {lexText};
    }
    char32_t r = l.next();
    if (r == kEnd) {
      l.err_ =
          base::Errorf("unexpected EOF while parsing %c-quoted family", static_cast<char>(quote));
      // lexText then reaches the end, appends tokenEnd and stops, so run returns this error.
      return {lexText};
    }
    escaped = r == U'\\' && !escaped;
  }
}

base::Error unescape(std::string_view text, char32_t quote, std::string* out) {
  out->clear();
  std::string held;  // whitespace written only when more text follows it
  bool started = false, escape = false;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    i += static_cast<size_t>(d.size);
    char32_t r = d.rune;
    if (escape) {
      escape = false;
      if (r != U'\\' && r != quote) {
        std::string seq;
        base::AppendRune(seq, r);
        return base::Errorf("illegal escape sequence \\%s", seq.c_str());
      }
    } else if (r == U'\\') {
      escape = true;
      continue;
    } else if (isWhiteSpaceRune(r)) {
      // Leading white space is dropped while started is false. Inner white space waits in held
      // until a later rune appends it, so trailing white space is never written.
      if (started) base::AppendRune(held, r);
      continue;
    }
    started = true;
    out->append(held);
    held.clear();
    base::AppendRune(*out, r);
  }
  return {};
}

base::Error parser::parse(std::string_view typeface) {
  // A lexer error returns before faces_ is cleared, so earlier names remain.
  if (base::Error err = lexer_.run(typeface)) return err;
  faces_.clear();
  next_ = 0;
  return parseList();
}

base::Error parser::parseList() {
  const std::vector<token>& tokens = lexer_.tokens();
  for (;;) {
    // Empty input lexes as [tokenEnd]. So does "a," after its comma, and either reports "expected
    // family name, got EOF".
    if (next_ >= tokens.size()) return base::Error("expected family name, got EOF");
    const token& name = tokens[next_];
    if (name.kind != tokenKind::tokenName) {
      return base::Errorf("expected family name, got %s", name.String().c_str());
    }
    faces_.push_back(name.value);
    next_++;
    if (next_ >= tokens.size()) return {};
    const token& after = tokens[next_];
    switch (after.kind) {
      case tokenKind::tokenComma:
        next_++;
        continue;
      case tokenKind::tokenEnd:
        return {};
      case tokenKind::tokenName:
        // Two names in a row, as in "\"a\" b", lex as name a then bare name b, and are rejected
        // here.
        return base::Errorf("unexpected token %s", after.value.c_str());
    }
    return base::Errorf("unexpected token %s", after.String().c_str());
  }
}

}  // namespace toolkit::text
