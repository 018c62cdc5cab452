// The bidirectional algorithm (UAX #9), the script of each character and
// its emoji presentation, from ICU.
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>

#include <array>

#include "toolkit/text/platform.h"

namespace toolkit::text::platform {

Bidi::Bidi() : para_(ubidi_open()) {}
Bidi::~Bidi() { ubidi_close(para_); }

base::Error Bidi::Runs(std::span<const char32_t> text, int start, int end, bool rtl,
                       std::vector<BidiRun>* out) {
  out->clear();
  // Text without any character from the right-to-left blocks onwards is one
  // left-to-right run in a left-to-right paragraph; ICU is not needed.
  bool simple = !rtl;
  for (int i = start; simple && i < end; i++) simple = text[i] < 0x0590;
  if (simple) {
    out->push_back({start, end, 0});
    return {};
  }
  u16_.clear();
  runeAt_.clear();
  for (int i = start; i < end; i++) {
    char32_t r = text[i];
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r >= 0x10000) {
      u16_.push_back(U16_LEAD(r));
      u16_.push_back(U16_TRAIL(r));
      runeAt_.push_back(i);
      runeAt_.push_back(i);
    } else {
      u16_.push_back(static_cast<UChar>(r));
      runeAt_.push_back(i);
    }
  }
  runeAt_.push_back(end);
  UErrorCode err = U_ZERO_ERROR;
  ubidi_setPara(para_, u16_.data(), static_cast<int32_t>(u16_.size()),
                rtl ? UBIDI_DEFAULT_RTL : UBIDI_DEFAULT_LTR, nullptr, &err);
  if (U_FAILURE(err)) return base::Errorf("bidi: %s", u_errorName(err));
  for (int32_t pos = 0, len = static_cast<int32_t>(u16_.size()); pos < len;) {
    int32_t limit = 0;
    UBiDiLevel level = 0;
    ubidi_getLogicalRun(para_, pos, &limit, &level);
    if (limit <= pos) return base::Error("bidi: empty level run");
    out->push_back({runeAt_[pos], runeAt_[limit], level});
    pos = limit;
  }
  return {};
}

hb_script_t ScriptOf(char32_t rune) {
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode code = uscript_getScript(static_cast<UChar32>(rune), &err);
  if (U_FAILURE(err)) return HB_SCRIPT_UNKNOWN;
  if (code == USCRIPT_COMMON) return HB_SCRIPT_COMMON;
  if (code == USCRIPT_INHERITED) return HB_SCRIPT_INHERITED;
  // ICU's short names are ISO 15924 codes, which HarfBuzz reads; the table
  // is filled on first use of each script (single task per shaper; a race
  // writes the same value).
  static std::array<hb_script_t, USCRIPT_CODE_LIMIT> table{};
  if (code < 0 || code >= USCRIPT_CODE_LIMIT) return HB_SCRIPT_UNKNOWN;
  hb_script_t s = __atomic_load_n(&table[code], __ATOMIC_RELAXED);
  if (s == 0) {
    s = hb_script_from_string(uscript_getShortName(code), -1);
    __atomic_store_n(&table[code], s, __ATOMIC_RELAXED);
  }
  return s;
}

bool EmojiPresentation(char32_t rune) {
  return u_hasBinaryProperty(static_cast<UChar32>(rune), UCHAR_EMOJI_PRESENTATION) != 0;
}

}  // namespace toolkit::text::platform
