#include "toolkit/app/internal/xkb/xkb.h"

#include <unicode/uchar.h>

#include <cstdlib>
#include <utility>

#include "base/utf8.h"

namespace toolkit::app::internal::xkb {

namespace key = io::key;

namespace {

// The locale whose compose table applies: the first non-empty of the
// variables that name the character type, as the C library ranks them.
std::string composeLocale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C";
}

}  // namespace

std::string printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    std::string_view bytes = s.substr(i, static_cast<size_t>(d.size));
    i += bytes.size();
    // A byte that begins no well-formed sequence; a U+FFFD written out in
    // full is a symbol like any other.
    if (d.rune == base::kReplacementRune && bytes.size() == 1) continue;
    auto c = static_cast<UChar32>(d.rune);
    bool keep = c == ' ' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK |
                                                 U_GC_P_MASK | U_GC_S_MASK)) != 0;
    if (keep) out.append(bytes);
  }
  return out;
}

std::optional<std::string> convertKeysym(xkb_keysym_t sym) {
  if (sym == XKB_KEY_space) return std::string(key::NameSpace);
  if (sym >= 0x21 && sym <= 0x60) return std::string(1, static_cast<char>(sym));
  if (sym >= XKB_KEY_a && sym <= XKB_KEY_z) return std::string(1, static_cast<char>(sym - 32));
  if (sym >= 0x7b && sym <= 0x7e) return std::string(1, static_cast<char>(sym));
  if (sym >= XKB_KEY_KP_0 && sym <= XKB_KEY_KP_9) {
    return std::string(1, static_cast<char>('0' + (sym - XKB_KEY_KP_0)));
  }
  if (sym >= XKB_KEY_F1 && sym <= XKB_KEY_F12) return "F" + std::to_string(sym - XKB_KEY_F1 + 1);
  if (sym >= XKB_KEY_KP_F1 && sym <= XKB_KEY_KP_F4) {
    return "F" + std::to_string(sym - XKB_KEY_KP_F1 + 1);
  }
  std::string_view name;
  switch (sym) {
    case XKB_KEY_ISO_Left_Tab:
    case XKB_KEY_Tab:
    case XKB_KEY_KP_Tab:
      name = key::NameTab;
      break;
    case XKB_KEY_BackSpace:
      name = key::NameDeleteBackward;
      break;
    case XKB_KEY_Return:
      name = key::NameReturn;
      break;
    case XKB_KEY_Escape:
      name = key::NameEscape;
      break;
    case XKB_KEY_Home:
    case XKB_KEY_KP_Home:
    case XKB_KEY_KP_Begin:
      name = key::NameHome;
      break;
    case XKB_KEY_Left:
    case XKB_KEY_KP_Left:
      name = key::NameLeftArrow;
      break;
    case XKB_KEY_Up:
    case XKB_KEY_KP_Up:
      name = key::NameUpArrow;
      break;
    case XKB_KEY_Right:
    case XKB_KEY_KP_Right:
      name = key::NameRightArrow;
      break;
    case XKB_KEY_Down:
    case XKB_KEY_KP_Down:
      name = key::NameDownArrow;
      break;
    case XKB_KEY_Prior:
      name = key::NamePageUp;
      break;
    case XKB_KEY_Next:
      name = key::NamePageDown;
      break;
    case XKB_KEY_End:
    case XKB_KEY_KP_End:
      name = key::NameEnd;
      break;
    case XKB_KEY_KP_Space:
      name = key::NameSpace;
      break;
    case XKB_KEY_KP_Enter:
      name = key::NameEnter;
      break;
    case XKB_KEY_KP_Delete:
    case XKB_KEY_Delete:
      name = key::NameDeleteForward;
      break;
    case XKB_KEY_KP_Multiply:
      name = "*";
      break;
    case XKB_KEY_KP_Add:
      name = "+";
      break;
    case XKB_KEY_KP_Subtract:
      name = "-";
      break;
    case XKB_KEY_KP_Decimal:
      name = ".";
      break;
    case XKB_KEY_KP_Divide:
      name = "/";
      break;
    case XKB_KEY_KP_Equal:
      name = "=";
      break;
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R:
      name = key::NameShift;
      break;
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R:
      name = key::NameCtrl;
      break;
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
      name = key::NameAlt;
      break;
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R:
      name = key::NameSuper;
      break;
    default:
      return std::nullopt;
  }
  return std::string(name);
}

ComposeTableReader::ComposeTableReader() {
  // The locale is read here, on the caller's thread.
  thread_ = std::thread([this, locale = composeLocale()] {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (ctx == nullptr) return;
    // A locale without a compose table (one missing from the X compose
    // directory, with no ~/.XCompose) is common: the table only serves dead
    // keys and Multi_key, so the keyboard then works without composing, and
    // the library's complaint about the missing file is kept quiet.
    xkb_context_set_log_level(ctx, XKB_LOG_LEVEL_CRITICAL);
    table_ = xkb_compose_table_new_from_locale(ctx, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
    // The table holds the context as long as it needs it.
    xkb_context_unref(ctx);
  });
}

ComposeTableReader::~ComposeTableReader() {
  if (xkb_compose_table* t = Take()) xkb_compose_table_unref(t);
}

xkb_compose_table* ComposeTableReader::Take() {
  if (thread_.joinable()) thread_.join();
  return std::exchange(table_, nullptr);
}

base::Result<Context> Context::New(bool compose) {
  Context c;
  c.ctx_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!c.ctx_) return base::Error("newXKB: xkb_context_new failed");
  if (compose) {
    ComposeTableReader reader;
    if (xkb_compose_table* t = reader.Take()) {
      if (base::Error err = c.SetComposeTable(t)) return err;
    }
  }
  return c;
}

void Context::Destroy() {
  compState_.reset();
  compTable_.reset();
  DestroyKeymapState();
  ctx_.reset();
}

void Context::DestroyKeymapState() {
  state_.reset();
  keyMap_.reset();
}

void Context::SetKeymap(xkb_keymap* keymap, xkb_state* state) {
  DestroyKeymapState();
  keyMap_.reset(keymap);
  state_.reset(state);
}

base::Error Context::LoadKeymap(const KeymapLoader& load) {
  base::Result<Keymap> km = load(ctx_.get());
  if (!km.ok()) return km.error();
  DestroyKeymapState();
  keyMap_ = std::move(km->keymap);
  state_ = std::move(km->state);
  return {};
}

base::Error Context::SetComposeTable(xkb_compose_table* table) {
  std::unique_ptr<xkb_compose_table, ComposeTableFree> t(table);
  std::unique_ptr<xkb_compose_state, ComposeStateFree> s(
      xkb_compose_state_new(t.get(), XKB_COMPOSE_STATE_NO_FLAGS));
  if (!s) return base::Error("newXKB: xkb_compose_state_new failed");
  compState_ = std::move(s);
  compTable_ = std::move(t);
  return {};
}

void Context::UpdateMask(uint32_t depressedMods, uint32_t latchedMods, uint32_t lockedMods,
                         uint32_t depressedGroup, uint32_t latchedGroup, uint32_t lockedGroup) {
  if (!state_) return;
  xkb_state_update_mask(state_.get(), depressedMods, latchedMods, lockedMods, depressedGroup,
                        latchedGroup, lockedGroup);
}

key::Modifiers Context::Modifiers() const {
  key::Modifiers m{};
  if (!state_) return m;
  auto active = [&](const char* name) {
    return xkb_state_mod_name_is_active(state_.get(), name, XKB_STATE_MODS_EFFECTIVE) == 1;
  };
  if (active(XKB_MOD_NAME_CTRL)) m |= key::ModCtrl;
  if (active(XKB_MOD_NAME_SHIFT)) m |= key::ModShift;
  if (active(XKB_MOD_NAME_ALT)) m |= key::ModAlt;
  if (active(XKB_MOD_NAME_LOGO)) m |= key::ModSuper;
  return m;
}

template <class Reader>
std::string Context::readUTF8(Reader read) {
  if (utf8Buf_.empty()) utf8Buf_.resize(1);
  int n = read(utf8Buf_.data(), utf8Buf_.size());
  if (n <= 0) return {};
  // The reported length leaves out the terminating NUL: text of that length
  // or longer did not fit.
  if (static_cast<size_t>(n) >= utf8Buf_.size()) {
    utf8Buf_.assign(static_cast<size_t>(n) + 1, 0);
    n = read(utf8Buf_.data(), utf8Buf_.size());
    if (n <= 0) return {};
  }
  return std::string(utf8Buf_.data(), static_cast<size_t>(n));
}

std::vector<Event> Context::DispatchKey(uint32_t keycode, key::State state) {
  std::vector<Event> events;
  if (!state_) return events;
  xkb_keysym_t sym = xkb_state_key_get_one_sym(state_.get(), keycode);
  if (std::optional<std::string> name = convertKeysym(sym)) {
    key::Modifiers mods = Modifiers();
    // A back-tab key reads as Shift+Tab whatever is held.
    if (sym == XKB_KEY_ISO_Left_Tab) mods |= key::ModShift;
    events.push_back(key::Event{.Name = *name, .Modifiers = mods, .State = state});
  }
  // Releases never type, and they are not fed to the compose state either:
  // feeding the release of a dead key would take it as the sequence's next
  // symbol and throw the sequence away (or complete it on the release, where
  // its text is dropped).
  if (state != key::Press) return events;
  std::string text;
  if (compState_) xkb_compose_state_feed(compState_.get(), sym);
  switch (compState_ ? xkb_compose_state_get_status(compState_.get()) : XKB_COMPOSE_NOTHING) {
    case XKB_COMPOSE_COMPOSING:
    case XKB_COMPOSE_CANCELLED:
      return events;
    case XKB_COMPOSE_COMPOSED:
      text = readUTF8([&](char* buf, size_t size) {
        return xkb_compose_state_get_utf8(compState_.get(), buf, size);
      });
      xkb_compose_state_reset(compState_.get());
      break;
    case XKB_COMPOSE_NOTHING: {
      key::Modifiers mods = Modifiers();
      if ((mods & (key::ModCtrl | key::ModAlt | key::ModSuper)) == key::Modifiers{}) {
        text = readUTF8([&](char* buf, size_t size) {
          return xkb_state_key_get_utf8(state_.get(), keycode, buf, size);
        });
      }
      break;
    }
  }
  text = printable(text);
  if (!text.empty()) events.push_back(key::EditEvent{.Range = {}, .Text = std::move(text)});
  return events;
}

}  // namespace toolkit::app::internal::xkb
