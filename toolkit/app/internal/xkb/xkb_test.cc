/*
 * Tests of the keyboard Context and its two free functions. The KeyboardTest fixture makes a
 * Context under LC_ALL=C, installs a keymap (a named layout or keymap text) and optionally a
 * compose table from a buffer. It then feeds X key codes through DispatchKey and checks the key
 * events and edits that come back. Other tests cover reading the compose table from the locale,
 * convertKeysym's table and printable's filtering. Several tests change process environment
 * variables (LC_ALL, HOME, XCOMPOSEFILE), so they assume tests in this binary run one at a time.
 */
#include "toolkit/app/internal/xkb/xkb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace toolkit::app::internal::xkb {
namespace {

namespace key = io::key;

// X key codes of the evdev keycode set (the kernel's codes plus 8).
constexpr uint32_t kA = 38, kF = 41, kE = 26, kReturn = 36, kTab = 23, kApostrophe = 48,
                   kShiftL = 50, kLeft = 113, kKP7 = 79, kF5 = 71;
// Real modifier masks of the standard keymaps.
constexpr uint32_t kShiftMask = 1, kControlMask = 4;

class KeyboardTest : public ::testing::Test {
 protected:
  // Pinning LC_ALL before New makes the compose table that New reads independent of the
  // environment the tests run in.
  void SetUp() override {
    ::setenv("LC_ALL", "C", 1);
    auto c = Context::New();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // ctx_ is an optional because Context's default constructor is private; the moved-out result
    // is emplaced.
    ctx_.emplace(std::move(c).value());
  }

  void UseLayout(const char* layout, const char* variant = "") {
    xkb_rule_names names{
        .rules = "evdev", .model = "pc105", .layout = layout, .variant = variant, .options = ""};
    // A fatal ASSERT here returns only from this helper, not from the calling test; SetKeymap
    // takes the keymap and a fresh state, releasing any previous pair.
    xkb_keymap* km = xkb_keymap_new_from_names(ctx_->Ctx(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(km, nullptr) << layout;
    ctx_->SetKeymap(km, xkb_state_new(km));
  }

  void UseKeymapText(const std::string& text) {
    xkb_keymap* km = xkb_keymap_new_from_string(
        ctx_->Ctx(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(km, nullptr);
    ctx_->SetKeymap(km, xkb_state_new(km));
  }

  void UseCompose(const std::string& table) {
    xkb_compose_table* t =
        xkb_compose_table_new_from_buffer(ctx_->Ctx(), table.data(), table.size(), "C",
                                          XKB_COMPOSE_FORMAT_TEXT_V1, XKB_COMPOSE_COMPILE_NO_FLAGS);
    ASSERT_NE(t, nullptr);
    // SetComposeTable owns the table from here on, whether or not it fails; the assertion checks
    // that no error came back.
    ASSERT_FALSE(ctx_->SetComposeTable(t));
  }

  // Only depressed modifiers are set; latched and locked ones and all groups go to zero, so a lock
  // such as NumLock is cleared, which is why keypad 7 reads as Home below.
  void Hold(uint32_t mods) { ctx_->UpdateMask(mods, 0, 0, 0, 0, 0); }

  // Press and release; the text typed by the press.
  std::string Type(uint32_t keycode) {
    std::string text;
    // Only edits from the press count as typed text; key events are ignored here.
    for (const Event& e : ctx_->DispatchKey(keycode, key::Press)) {
      if (auto* edit = std::get_if<key::EditEvent>(&e)) text += edit->Text;
    }
    // Feeding the release also matters for compose tests, because DispatchKey must not pass
    // releases to the compose state.
    for (const Event& e : ctx_->DispatchKey(keycode, key::Release)) {
      EXPECT_FALSE(std::holds_alternative<key::EditEvent>(e)) << "a release typed text";
    }
    return text;
  }

  std::optional<Context> ctx_;
};

TEST_F(KeyboardTest, KeysOnTheUSLayout) {
  UseLayout("us");
  struct Case {
    const char* name;
    uint32_t mods;
    uint32_t keycode;
    key::State state;
    // The key name comes from convertKeysym, so both a and Shift+a name "A" (lowercase keysyms are
    // shifted down by 32) while their texts differ.
    std::optional<std::string> keyName;  // nullopt: no key event
    key::Modifiers keyMods;
    std::string text;  // empty: no edit
  } cases[] = {
      {"a", 0, kA, key::Press, "A", {}, "a"},
      {"Shift+a", kShiftMask, kA, key::Press, "A", key::ModShift, "A"},
      {"Ctrl+a types nothing", kControlMask, kA, key::Press, "A", key::ModCtrl, ""},
      {"release never types", 0, kA, key::Release, "A", {}, ""},
      {"Return is a key, its control text is dropped", 0, kReturn, key::Press, "⏎", {}, ""},
      {"Tab", 0, kTab, key::Press, "Tab", {}, ""},
      {"Shift+Tab is ISO_Left_Tab", kShiftMask, kTab, key::Press, "Tab", key::ModShift, ""},
      {"arrow", 0, kLeft, key::Press, "←", {}, ""},
      {"keypad 7 without NumLock is Home", 0, kKP7, key::Press, "⇱", {}, ""},
      {"F5", 0, kF5, key::Press, "F5", {}, ""},
      {"the modifier key itself", 0, kShiftL, key::Press, "Shift", {}, ""},
  };
  // Cases share one key state, so each sets its own modifiers first; a case dropping Hold would
  // inherit the previous mask.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hold(c.mods);
    std::vector<Event> evs = ctx_->DispatchKey(c.keycode, c.state);
    // i walks the expected events in DispatchKey's order, key event first and then edit; the final
    // check rejects any extra event.
    size_t i = 0;
    if (c.keyName) {
      ASSERT_GT(evs.size(), i);
      auto* k = std::get_if<key::Event>(&evs[i++]);
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(k->Name, *c.keyName);
      EXPECT_EQ(k->Modifiers, c.keyMods);
      EXPECT_EQ(k->State, c.state);
    }
    if (!c.text.empty()) {
      ASSERT_GT(evs.size(), i);
      auto* e = std::get_if<key::EditEvent>(&evs[i++]);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Text, c.text);
      EXPECT_EQ(e->Range, key::Range{});
    }
    EXPECT_EQ(evs.size(), i);
  }
}

TEST_F(KeyboardTest, ModifiersFollowTheServerState) {
  // Before any keymap is set, both calls fall back to their no-state results.
  EXPECT_EQ(ctx_->Modifiers(), key::Modifiers{}) << "no key state";
  EXPECT_TRUE(ctx_->DispatchKey(kA, key::Press).empty()) << "no key state";
  UseLayout("us");
  // Bits 3 and 6 are the X Mod1 and Mod4 masks, which the standard keymaps bind to Alt and Super.
  Hold(kShiftMask | kControlMask | (1u << 3) | (1u << 6));
  EXPECT_EQ(ctx_->Modifiers(), key::ModCtrl | key::ModShift | key::ModAlt | key::ModSuper);
  Hold(0);
  EXPECT_EQ(ctx_->Modifiers(), key::Modifiers{});
}

TEST_F(KeyboardTest, CyrillicLettersTypeTextWithoutAKeyEvent) {
  // Cyrillic keysyms have no entry in convertKeysym, so a press yields only an edit and no key
  // event.
  UseLayout("ru");
  std::vector<Event> evs = ctx_->DispatchKey(kF, key::Press);
  ASSERT_EQ(evs.size(), 1u);
  auto* e = std::get_if<key::EditEvent>(&evs[0]);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Text, "а");
  Hold(kShiftMask);
  EXPECT_EQ(Type(kA), "Ф");
}

// A keymap change that fails to load keeps the keymap in use; one that
// loads replaces it.
TEST_F(KeyboardTest, AKeymapThatFailsToLoadLeavesTheOldOne) {
  // Builds a loader for a named layout, mirroring how a window-side loader reports the step that
  // failed.
  auto layout = [](const char* name) -> KeymapLoader {
    return [name](xkb_context* ctx) -> base::Result<Keymap> {
      xkb_rule_names names{
          .rules = "evdev", .model = "pc105", .layout = name, .variant = "", .options = ""};
      Keymap km;
      km.keymap.reset(xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
      if (!km.keymap) return base::Error("no keymap");
      km.state.reset(xkb_state_new(km.keymap.get()));
      return km;
    };
  };
  const KeymapLoader failing = [](xkb_context*) -> base::Result<Keymap> {
    return base::Error("x11: xkb_x11_keymap_new_from_device failed");
  };
  // The loader's error is returned unchanged, and with no keymap yet the Context stays without a
  // key state.
  EXPECT_EQ(ctx_->LoadKeymap(failing).Message(), "x11: xkb_x11_keymap_new_from_device failed");
  EXPECT_EQ(Type(kA), "") << "no keymap before the first that loads";
  struct Step {
    const char* name;
    KeymapLoader load;
    bool loads;
    std::string typedByA;
  } steps[] = {
      {"the first keymap", layout("us"), true, "a"},
      {"a change that fails", failing, false, "a"},
      {"a change to another layout", layout("ru"), true, "ф"},
      {"another change that fails", failing, false, "ф"},
  };
  // Steps run in order and each depends on the keymap the previous one left in place.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(ctx_->LoadKeymap(s.load).ok(), s.loads);
    EXPECT_EQ(Type(kA), s.typedByA);
  }
}

TEST_F(KeyboardTest, BackTabWithoutShiftReadsAsShiftTab) {
  // The Tab key's only symbol is ISO_Left_Tab, so no Shift is held yet DispatchKey must add
  // ModShift; its control text is dropped by printable, leaving a single event.
  UseKeymapText(R"(xkb_keymap {
    xkb_keycodes { include "evdev" };
    xkb_types { include "complete" };
    xkb_compat { include "complete" };
    xkb_symbols { key <TAB> { [ ISO_Left_Tab ] }; };
  };)");
  std::vector<Event> evs = ctx_->DispatchKey(kTab, key::Press);
  ASSERT_EQ(evs.size(), 1u);
  auto* k = std::get_if<key::Event>(&evs[0]);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Name, "Tab");
  EXPECT_EQ(k->Modifiers, key::ModShift);
}

TEST_F(KeyboardTest, ComposeSequencesSpanReleases) {
  // The international layout's apostrophe key is a dead acute.
  UseLayout("us", "intl");
  UseCompose(
      "<dead_acute> <e> : \"é\" eacute\n"
      "<dead_acute> <dead_acute> : \"´\" acute\n"
      "<dead_acute> <a> : \"привет, мир\"\n");
  // The dead acute leaves the compose state COMPOSING, so the press returns early with no edit.
  EXPECT_EQ(Type(kApostrophe), "") << "the dead key starts a sequence";
  EXPECT_EQ(Type(kE), "é") << "the dead key's release must not end the sequence";
  // A plain e after a completed sequence types "e" only because DispatchKey reset the compose
  // state after reading the composed text.
  EXPECT_EQ(Type(kE), "e") << "the compose state is reset after a sequence";
  Type(kApostrophe);
  // The long result needs more bytes than utf8Buf_ holds, so readUTF8 must grow the buffer and
  // read a second time.
  EXPECT_EQ(Type(kA), "привет, мир") << "a long text grows the buffer and comes whole";
  Type(kApostrophe);
  // There is no dead_acute f sequence, so the status is CANCELLED and f's own text is swallowed;
  // the next f types normally.
  EXPECT_EQ(Type(kF), "") << "a cancelled sequence types nothing";
  EXPECT_EQ(Type(kF), "f");
}

// The compose table comes from the locale; a locale without one (missing
// from the X compose directory, no ~/.XCompose) still gives a keyboard, one
// that does not compose.
TEST(KeyboardLocale, MissingComposeTableMeansNoComposing) {
  // A fresh HOME without .XCompose, and no XCOMPOSEFILE, leave the locale's system table as the
  // only source.
  std::string home = ::testing::TempDir() + "xkb-home";
  (void)std::system(("mkdir -p '" + home + "'").c_str());
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome != nullptr ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XCOMPOSEFILE");
  struct Case {
    const char* locale;
    // Without a table the dead key types nothing printable, so only a plain e arrives.
    std::string acuteThenE;  // dead acute, then e, on the international layout
  } cases[] = {
      {"en_US.UTF8", "e"},
      {"en_GB", "e"},
      {"en_IN", "e"},
      {"en_US.UTF-8", "é"},
  };
  // The table read with the context, or by a reader of its own (started
  // before the context is made, as the window does) and handed over.
  for (bool own : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.locale << (own ? ", own reader" : ""));
      ::setenv("LC_ALL", c.locale, 1);
      std::optional<ComposeTableReader> reader;
      if (own) reader.emplace();
      auto ctx = Context::New(!own);
      ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
      if (reader) {
        if (xkb_compose_table* t = reader->Take()) {
          ASSERT_FALSE(ctx->SetComposeTable(t));
        }
        // Take hands the table over once; a second call finds the pointer already exchanged to
        // null.
        EXPECT_EQ(reader->Take(), nullptr);
      }
      xkb_rule_names names{
          .rules = "evdev", .model = "pc105", .layout = "us", .variant = "intl", .options = ""};
      xkb_keymap* km = xkb_keymap_new_from_names(ctx->Ctx(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
      ASSERT_NE(km, nullptr);
      ctx->SetKeymap(km, xkb_state_new(km));
      std::string text;
      for (uint32_t code : {kApostrophe, kE}) {
        for (const Event& e : ctx->DispatchKey(code, key::Press)) {
          if (auto* edit = std::get_if<key::EditEvent>(&e)) text += edit->Text;
        }
        (void)ctx->DispatchKey(code, key::Release);
      }
      EXPECT_EQ(text, c.acuteThenE);
      // Destroy releases each part before the next iteration makes a new Context.
      ctx->Destroy();
    }
  }
  ::setenv("LC_ALL", "C", 1);
  // LC_ALL goes back to the value SetUp uses; HOME is restored only when it was set before.
  if (oldHome != nullptr) ::setenv("HOME", savedHome.c_str(), 1);
}

// The cases sit on range edges: grave ends the 0x21..0x60 run, z is the last lowercase letter,
// asciitilde ends 0x7b..0x7e, F13 lies past F12, and KP_Prior, Insert and Caps_Lock fall through
// the switch.
TEST(ConvertKeysym, Table) {
  struct Case {
    xkb_keysym_t sym;
    std::optional<std::string> name;
    // clang-format off
  } cases[] = {
      {XKB_KEY_space, "Space"},       {XKB_KEY_exclam, "!"},        {XKB_KEY_grave, "`"},
      {XKB_KEY_z, "Z"},               {XKB_KEY_asciitilde, "~"},    {XKB_KEY_BackSpace, "⌫"},
      {XKB_KEY_Escape, "⎋"},          {XKB_KEY_Next, "⇟"},          {XKB_KEY_KP_Enter, "⌤"},
      {XKB_KEY_KP_F4, "F4"},          {XKB_KEY_KP_Begin, "⇱"},      {XKB_KEY_KP_Delete, "⌦"},
      {XKB_KEY_KP_Subtract, "-"},     {XKB_KEY_KP_9, "9"},          {XKB_KEY_KP_Equal, "="},
      {XKB_KEY_F12, "F12"},           {XKB_KEY_Super_R, "Super"},   {XKB_KEY_Delete, "⌦"},
      {XKB_KEY_F13, std::nullopt},    {XKB_KEY_KP_Prior, std::nullopt},
      {XKB_KEY_Insert, std::nullopt}, {XKB_KEY_Caps_Lock, std::nullopt},
      {XKB_KEY_eacute, std::nullopt}, {XKB_KEY_Cyrillic_a, std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sym);
    EXPECT_EQ(convertKeysym(c.sym), c.name);
  }
}

// Each malformed case checks that the bad bytes are dropped while the following q survives; a
// U+FFFD written out takes three bytes and so is kept.
TEST(Printable, Table) {
  const struct {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"letters, digits, punctuation, space", "a1, Я", "a1, Я"},
      {"marks and symbols", "e\u0301\u20ac", "e\u0301\u20ac"},
      {"control characters", "\r\t\x1bq\n", "q"},
      {"cut three-byte sequence", "\xE2\x82q", "q"},
      {"cut four-byte sequence at the end", "q\xF0\x9F\x98", "q"},
      {"stray continuation bytes", "\x80\xBFq", "q"},
      {"overlong encoding", "\xC0\xAFq", "q"},
      {"surrogate", "\xED\xA0\x80q", "q"},
      {"past U+10FFFF", "\xF4\x90\x80\x80q", "q"},
      {"U+FFFD written out stays", "\uFFFD", "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.text), c.want);
  }
}

}  // namespace
}  // namespace toolkit::app::internal::xkb
