// The interface texts in Russian and English.
#pragma once

#include <string>
#include <string_view>

namespace kmconverter {

// The interface language. Any value other than LangEN selects Russian.
enum Lang : int {
  LangRU = 0,
  LangEN = 1,
};

// Every text the interface shows, in one language. The views take the record
// once per frame from tr, after the frame's clicks, so a language switch shows
// in the same frame. The texts are static: the views point at them freely.
struct UIStrings {
  std::string_view AppTitle;
  std::string_view Start;
  std::string_view Stop;
  std::string_view AddFiles;
  std::string_view ClearList;
  std::string_view Menu;
  std::string_view Language;
  std::string_view Russian;
  std::string_view English;
  std::string_view AspectRatio;
  std::string_view AspectOriginal;
  std::string_view Aspect43;
  std::string_view Aspect169;
  std::string_view G711Filter;
  std::string_view FilterOn;
  std::string_view DarkTheme;
  std::string_view SavePath;
  std::string_view Choose;
  std::string_view About;
  std::string_view ColName;
  std::string_view ColSize;
  std::string_view ColStatus;
  std::string_view LabelReady;
  std::string_view LabelError;
  std::string_view LabelWaiting;
  std::string_view LabelConverting;
  std::string_view LabelDone;
  std::string_view EmptyList;
  std::string_view DropHint;
  // Nine lines; the first "%s" takes appVersion, the second buildDate (see
  // aboutText).
  std::string_view AboutText;
  std::string_view SelectFiles;
  std::string_view MsgDone;
  std::string_view MsgFailed;
  std::string_view MsgConverting;
};

// The English texts for LangEN, the Russian ones for any other value.
UIStrings tr(Lang lang);

// The version texts of the about box.
inline constexpr std::string_view appVersion = "2.5";
inline constexpr std::string_view buildDate = "2026-07-21";

// AboutText of s with its two "%s" replaced by appVersion and buildDate. The
// text is filled by substitution, not used as a printf format.
std::string aboutText(const UIStrings& s);

}  // namespace kmconverter
