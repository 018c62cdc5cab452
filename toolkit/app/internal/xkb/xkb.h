// The keyboard: turns X key codes into the toolkit's key events and typed text
// with libxkbcommon. It keeps a keymap and a key state (loaded from the X
// server's core keyboard by the window), the compose table of the user's
// locale with its compose state, and the table from key symbols to key names.
//
// A Context is used by the UI thread only.
#pragma once

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "toolkit/io/key/key.h"

namespace toolkit::app::internal::xkb {

// What one key press or release yields, in order: at most one key event and,
// for presses, at most one text edit.
using Event = std::variant<io::key::Event, io::key::EditEvent>;

// The key name of a key symbol, or nullopt for symbols without one (their
// text, if any, still arrives as an edit).
std::optional<std::string> convertKeysym(xkb_keysym_t sym);

// The runes of s that print: letters, marks, numbers, punctuation, symbols
// and the ASCII space. Control characters (the text of Return, Tab, Escape)
// and the bytes of malformed UTF-8, each read as base::DecodeRune reads it,
// are dropped.
std::string printable(std::string_view s);

// Reads the compose table of the locale named by the first non-empty of
// LC_ALL, LC_CTYPE and LANG ("C" when none is), on a thread of its own with
// an xkbcommon context of its own, so that the reading overlaps other work.
class ComposeTableReader {
 public:
  ComposeTableReader();
  ~ComposeTableReader();
  ComposeTableReader(const ComposeTableReader&) = delete;
  ComposeTableReader& operator=(const ComposeTableReader&) = delete;

  // Waits for the table and hands it over (the caller unrefs it); null when
  // the locale has none, and on every call after the first.
  xkb_compose_table* Take();

 private:
  std::thread thread_;
  xkb_compose_table* table_ = nullptr;
};

struct KeymapFree {
  void operator()(xkb_keymap* p) const { xkb_keymap_unref(p); }
};
struct StateFree {
  void operator()(xkb_state* p) const { xkb_state_unref(p); }
};

// A keymap and the key state made from it, each with its one owner.
struct Keymap {
  std::unique_ptr<xkb_keymap, KeymapFree> keymap;
  std::unique_ptr<xkb_state, StateFree> state;
};

// Makes a keymap and its key state with the given xkbcommon context (the
// window reads them from the X server's core keyboard); an error names the
// step that failed.
using KeymapLoader = std::function<base::Result<Keymap>(xkb_context*)>;

class Context {
 public:
  // An xkbcommon context and, with compose, the compose table of the
  // locale (ComposeTableReader says which); when the locale has no table,
  // keys are not composed. The keymap and key state come later, through
  // LoadKeymap or SetKeymap; without compose, the table may come through
  // SetComposeTable.
  static base::Result<Context> New(bool compose = true);

  Context(Context&&) = default;
  Context& operator=(Context&&) = default;

  // Releases everything; each part once.
  void Destroy();
  // Releases the key state, then the keymap.
  void DestroyKeymapState();
  // Takes ownership of keymap and state (made from that keymap), releasing
  // the current ones.
  void SetKeymap(xkb_keymap* keymap, xkb_state* state);
  // Replaces the keymap and key state with the loader's. When the loader
  // fails, the current ones stay (keys go on as they did, or yield nothing
  // when there were none yet) and its error is returned.
  base::Error LoadKeymap(const KeymapLoader& load);
  // Replaces the compose table (taking ownership) and starts a fresh compose
  // state over it; a failure leaves the current table in place.
  base::Error SetComposeTable(xkb_compose_table* table);
  // The X server's state notification. Does nothing without a key state.
  void UpdateMask(uint32_t depressedMods, uint32_t latchedMods, uint32_t lockedMods,
                  uint32_t depressedGroup, uint32_t latchedGroup, uint32_t lockedGroup);
  // Ctrl, Shift, Alt (Mod1) and Super (Mod4) as they are in effect now; none
  // without a key state.
  io::key::Modifiers Modifiers() const;
  // The events of one key press or release of the X key code. Nothing
  // without a key state.
  std::vector<Event> DispatchKey(uint32_t keycode, io::key::State state);

  xkb_context* Ctx() const { return ctx_.get(); }

 private:
  Context() = default;
  // Reads text with the reader into utf8Buf_, growing it when the text does
  // not fit, and returns it.
  template <class Reader>
  std::string readUTF8(Reader read);

  struct ContextFree {
    void operator()(xkb_context* p) const { xkb_context_unref(p); }
  };
  struct ComposeTableFree {
    void operator()(xkb_compose_table* p) const { xkb_compose_table_unref(p); }
  };
  struct ComposeStateFree {
    void operator()(xkb_compose_state* p) const { xkb_compose_state_unref(p); }
  };

  // Member order is release order in reverse: the compose state before its
  // table, the key state before its keymap, all before the context.
  std::unique_ptr<xkb_context, ContextFree> ctx_;
  std::unique_ptr<xkb_keymap, KeymapFree> keyMap_;
  std::unique_ptr<xkb_state, StateFree> state_;
  std::unique_ptr<xkb_compose_table, ComposeTableFree> compTable_;
  std::unique_ptr<xkb_compose_state, ComposeStateFree> compState_;
  // Holds text results; at least one byte, grown on demand and reused.
  std::vector<char> utf8Buf_ = std::vector<char>(1);
};

}  // namespace toolkit::app::internal::xkb
