#include "toolkit/text/family_parser.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/utf8.h"

namespace toolkit::text {

namespace {

bool isSpace(char32_t r) { return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE); }

std::string_view trimSpace(std::string_view s) {
  // Trims whole UTF-8 characters with the White_Space property at each end.
  while (!s.empty()) {
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    if (c < 0 || !isSpace(static_cast<char32_t>(c))) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    int32_t i = static_cast<int32_t>(s.size());
    UChar32 c;
    U8_PREV(s.data(), 0, i, c);
    if (c < 0 || !isSpace(static_cast<char32_t>(c))) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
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
  int32_t i = static_cast<int32_t>(pos_);
  UChar32 c;
  U8_NEXT(input_.data(), i, static_cast<int32_t>(input_.size()), c);
  pos_ = static_cast<size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void lexer::ignore() {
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
    if (isSpace(r)) continue;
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
        return {lexBareStr};
    }
  }
}

lexer::stateFn lexer::lexBareStr(lexer& l) {
  while (!(l.pos_ < l.input_.size() && l.input_[l.pos_] == ',')) {
    if (l.next() == kEnd) break;
  }
  l.tokens_.push_back({tokenKind::tokenName, std::string(trimSpace(l.input_.substr(0, l.pos_)))});
  l.ignore();
  return {lexText};
}

lexer::stateFn lexer::lexDquote(lexer& l) { return lexQuote(l, U'"'); }
lexer::stateFn lexer::lexSquote(lexer& l) { return lexQuote(l, U'\''); }

lexer::stateFn lexer::lexQuote(lexer& l, char32_t quote) {
  bool escaped = false;
  for (;;) {
    if (!escaped && l.pos_ < l.input_.size() && static_cast<char32_t>(l.input_[l.pos_]) == quote) {
      // emitProcessed: the token is appended even when unescaping fails.
      std::string value;
      base::Error err = unescape(l.input_.substr(0, l.pos_), quote, &value);
      l.tokens_.push_back({tokenKind::tokenName, std::move(value)});
      l.ignore();
      if (err) {
        l.err_ = err;
        return {nullptr};
      }
      l.next();
      l.ignore();
      return {lexText};
    }
    char32_t r = l.next();
    if (r == kEnd) {
      l.err_ =
          base::Errorf("unexpected EOF while parsing %c-quoted family", static_cast<char>(quote));
      return {lexText};
    }
    escaped = r == U'\\' && !escaped;
  }
}

base::Error unescape(std::string_view text, char32_t quote, std::string* out) {
  out->clear();
  std::string held;  // whitespace written only when more text follows it
  bool started = false, escape = false;
  for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    char32_t r = c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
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
    } else if (isSpace(r)) {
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
  if (base::Error err = lexer_.run(typeface)) return err;
  faces_.clear();
  next_ = 0;
  return parseList();
}

base::Error parser::parseList() {
  const std::vector<token>& tokens = lexer_.tokens();
  for (;;) {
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
        return base::Errorf("unexpected token %s", after.value.c_str());
    }
    return base::Errorf("unexpected token %s", after.String().c_str());
  }
}

}  // namespace toolkit::text
