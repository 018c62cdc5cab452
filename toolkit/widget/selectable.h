// A read-only text the user can select with the mouse, by touch or with the
// keyboard, and copy to the clipboard.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/font/font.h"
#include "toolkit/gesture/gesture.h"
#include "toolkit/layout/layout.h"
#include "toolkit/op/op.h"
#include "toolkit/text/shaper.h"
#include "toolkit/text/text.h"
#include "toolkit/unit/unit.h"
#include "toolkit/widget/textview.h"

namespace toolkit::widget {

// Its address is its handler tag: it must not move while in use.
class Selectable {
 public:
  // Copied into the text view at every layout.
  text::Alignment Alignment = text::Start;
  int MaxLines = 0;
  std::string Truncator;
  text::WrapPolicy WrapPolicy = text::WrapWordsFirst;
  unit::Sp LineHeight;
  float LineHeightScale = 0;

  Selectable() = default;
  Selectable(const Selectable&) = delete;
  Selectable& operator=(const Selectable&) = delete;

  // Sets the content; the same text keeps the caret and selection.
  void SetText(std::string_view s);
  std::string Text();
  // Handles pending input; returns whether the selection changed.
  bool Update(const layout::Context& gtx);
  // Handles input, lays the text out and paints it (the selection only while
  // focused) with the two materials (calls that set the paint).
  layout::Dimensions Layout(const layout::Context& gtx, text::Shaper& shaper,
                            const font::Font& font, unit::Sp size, const op::CallOp& textMaterial,
                            const op::CallOp& selectionMaterial);

  // The caret's two ends, in runes (start moves).
  std::pair<int, int> Selection() const { return text_.Selection(); }
  void SetCaret(int start, int end) {
    init();
    text_.SetCaret(start, end);
  }
  std::string SelectedText() {
    init();
    return text_.SelectedText();
  }
  bool Focused() const { return focused_; }

 private:
  void init();
  void handlePointer(const layout::Context& gtx);
  void handleKeys(const layout::Context& gtx);

  bool initialized_ = false;
  stringSource source_{""};
  std::string lastValue_;
  textView text_;
  bool focused_ = false;
  bool dragging_ = false;
  gesture::Drag dragger_;
  gesture::Click clicker_;
};

}  // namespace toolkit::widget
