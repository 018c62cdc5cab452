// The window's views without a window: frames laid out through a real
// router, read back as the labels they recorded.
#include "kmconverter/ui.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "base/utf8.h"
#include "kmconverter/test_util.h"
#include "toolkit/io/key/key.h"
#include "toolkit/io/pointer/pointer.h"
#include "toolkit/layout/testing.h"

namespace kmconverter {
namespace {

namespace fs = std::filesystem;
namespace key = toolkit::io::key;
namespace lt = toolkit::layout::testing;

class UITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = newUI(nullptr);
    ui_->m.configFile = (dir_ / "config.ini").string();
    ui_->m.setOutputDir((dir_ / "out").string());
  }

  void addRows(std::initializer_list<const char*> names) {
    std::vector<std::string> paths;
    for (const char* n : names) {
      std::ofstream(dir_ / n) << "x";
      paths.push_back((dir_ / n).string());
    }
    ui_->m.addFiles(paths);
  }

  // Rows "r0.avi" to "r<n-1>.avi", enough to scroll the list.
  void addNumberedRows(int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; i++) {
      paths.push_back((dir_ / ("r" + std::to_string(i) + ".avi")).string());
      std::ofstream(paths.back()) << "x";
    }
    ui_->m.addFiles(paths);
  }

  // A pointer event at x 300 (over the rows), pressed with the primary
  // button for a press.
  static toolkit::io::input::Event pointerAt(toolkit::io::pointer::Kind k, float y,
                                             float scroll = 0) {
    namespace pointer = toolkit::io::pointer;
    pointer::Event e;
    e.Kind = k;
    e.Position = {300, y};
    e.Scroll = {0, scroll};
    e.Buttons = k == pointer::Press ? pointer::ButtonPrimary : pointer::Buttons{};
    return toolkit::io::input::Event(e);
  }
  // One frame as the loop runs it, after queueing events; the labels drawn.
  std::vector<lt::WalkedOp> frame(std::initializer_list<toolkit::io::input::Event> events = {}) {
    for (const auto& e : events) f_.Router.Queue(e);
    ui_->frame(f_.Context(layout::Exact({760, 520})));
    f_.Submit();
    return lt::Walk(f_.Ops);
  }

  base::testing::TempDir folder_{"kmui-"};
  fs::path dir_ = folder_.path();
  std::unique_ptr<UI> ui_;
  lt::Frame f_;
};

TEST_F(UITest, MenuChecksExactlyTheCurrentChoices) {
  const UIStrings s = tr(LangEN);
  struct Case {
    Lang lang;
    std::string aspect;
    bool dark, filter;
    std::vector<bool> want;  // RU, EN, dark, original, 4:3, 16:9, G711
  } cases[] = {
      {LangRU, "", false, false, {1, 0, 0, 1, 0, 0, 0}},
      {LangEN, "4:3", true, false, {0, 1, 1, 0, 1, 0, 0}},
      {LangEN, "16:9", false, true, {0, 1, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aspect);
    ui_->m.applySettings({c.lang, c.dark, c.aspect, c.filter, ""});
    const std::vector<menuItem> rows = ui_->menuItems(s);
    ASSERT_EQ(rows.size(), 15u);
    std::vector<bool> got;
    for (size_t i : {1, 2, 4, 6, 7, 8, 10}) got.push_back(rows[i].checked);
    EXPECT_EQ(got, c.want);
    // The theme's and the filter's "On" are different entries.
    EXPECT_EQ(rows[4].btn, &ui_->mnDark);
    EXPECT_EQ(rows[10].btn, &ui_->mnG711);
    EXPECT_TRUE(rows[13].header);
  }
}

TEST_F(UITest, ListShowsHintWhenEmptyAndRowsInTheCurrentLanguage) {
  auto walk = frame();
  EXPECT_TRUE(lt::Has(walk, std::string(tr(LangRU).EmptyList)));
  EXPECT_TRUE(lt::Has(walk, "Пуск"));

  addRows({"a.avi", "b.h264"});
  ui_->m.setLang(LangEN);
  walk = frame();
  EXPECT_FALSE(lt::Has(walk, std::string(tr(LangEN).EmptyList)));
  EXPECT_TRUE(lt::Has(walk, "a.avi"));
  EXPECT_TRUE(lt::Has(walk, "b.h264"));
  EXPECT_TRUE(lt::Has(walk, "1 B"));
  EXPECT_TRUE(lt::Has(walk, "Start"));
  EXPECT_TRUE(lt::Has(walk, "File name"));
  // The second row lies one row height below the first.
  EXPECT_EQ(lt::OffsetOf(walk, "b.h264").Y - lt::OffsetOf(walk, "a.avi").Y, 34);

  // The menu and the about box draw on top when open.
  ui_->menuOpen = true;
  ui_->m.setOutputDir("/home/u/Videos");
  walk = frame();
  EXPECT_TRUE(lt::Has(walk, "…/u/Videos"));
  EXPECT_TRUE(lt::Has(walk, "16:9"));
  // The folder text, kept from frame to frame, follows a new folder.
  ui_->m.setOutputDir("/srv/rec/day1");
  walk = frame();
  EXPECT_TRUE(lt::Has(walk, "…/rec/day1"));
  EXPECT_FALSE(lt::Has(walk, "…/u/Videos"));
  ui_->menuOpen = false;
  ui_->aboutOpen = true;
  walk = frame();
  EXPECT_TRUE(lt::Has(walk, "OK"));
  EXPECT_TRUE(lt::Has(walk, aboutText(tr(LangEN))));
  // So does the about text (and the folder's placeholder) a new language.
  ui_->m.setLang(LangRU);
  walk = frame();
  EXPECT_TRUE(lt::Has(walk, aboutText(tr(LangRU))));
  EXPECT_FALSE(lt::Has(walk, aboutText(tr(LangEN))));
  ui_->m.setOutputDir("");
  ui_->aboutOpen = false;
  ui_->menuOpen = true;
  EXPECT_TRUE(lt::Has(frame(), std::string(tr(LangRU).Choose)));
}

// However long the output folder, its menu entry keeps to one line, cut in
// the middle, so that the entries below stay where they are.
TEST_F(UITest, ALongOutputFolderTakesOneMenuLineCutInTheMiddle) {
  auto labelY = [](const std::vector<lt::WalkedOp>& walk, const std::string& name) {
    return lt::OffsetOf(walk, name).Y;
  };
  ui_->menuOpen = true;
  int aboutY[2];
  for (Lang lang : {LangRU, LangEN}) {
    ui_->m.setLang(lang);
    ui_->m.setOutputDir("/home/u/Videos");
    aboutY[lang == LangEN] = labelY(frame(), std::string(tr(lang).About));
  }
  std::string cyrillic;
  for (int i = 0; i < 60; i++) cyrillic += "ж";
  struct Case {
    const char* name;
    Lang lang;
    std::string folder;
    bool fits;
  } cases[] = {
      {"short", LangEN, "/home/u/Videos", true},
      {"120 characters", LangEN, "/srv/" + std::string(60, 'a') + "/" + std::string(54, 'b'),
       false},
      {"120 characters, Russian", LangRU,
       "/srv/" + std::string(60, 'c') + "/" + std::string(54, 'd'), false},
      {"Cyrillic names", LangRU, "/home/" + cyrillic + "/" + cyrillic, false},
      {"one long name", LangEN, "/" + std::string(200, 'e'), false},
      {"words", LangEN, "/mnt/" + std::string(20, 'f') + "/a folder with many words in its name",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_->m.setLang(c.lang);
    ui_->m.setOutputDir(c.folder);
    const auto walk = frame();
    EXPECT_EQ(labelY(walk, std::string(tr(c.lang).About)), aboutY[c.lang == LangEN]);
    const std::string full = shortenPath(c.folder, tr(c.lang).Choose);
    int found = 0;
    for (const lt::WalkedOp& op : walk) {
      const std::string& l = op.Label;
      if (l == full) {
        EXPECT_TRUE(c.fits) << l;
        found++;
        continue;
      }
      const size_t cut = l.find("…", 1);
      if (l.empty() || cut == std::string::npos || l.size() >= full.size()) continue;
      found++;
      EXPECT_FALSE(c.fits) << l;
      EXPECT_TRUE(full.starts_with(l.substr(0, cut))) << l;
      EXPECT_TRUE(full.ends_with(l.substr(cut + 3))) << l;
      // Both halves kept, neither cut inside a character.
      EXPECT_GE(cut, 8u) << l;
      EXPECT_GE(l.size() - cut - 3, 8u) << l;
      const std::vector<char32_t> runes = base::DecodeUTF8(l);
      EXPECT_EQ(std::count(runes.begin(), runes.end(), base::kReplacementRune), 0) << l;
    }
    EXPECT_EQ(found, 1);
  }
}

TEST_F(UITest, DeleteAndBackspaceRemoveTheSelectedRowOnlyWhileIdle) {
  addRows({"a.avi", "b.avi", "c.avi"});
  frame();  // the key filters take effect in the frame that asks for them
  auto press = [](const char* name, key::State st = key::Press) {
    return toolkit::io::input::Event(key::Event{.Name = key::Name(name), .State = st});
  };
  ui_->m.selected = 2;
  frame({press(key::NameDeleteForward)});
  ASSERT_EQ(ui_->m.files.size(), 2u);
  EXPECT_EQ(ui_->m.selected, 1);  // moved to the new last row

  frame({press(key::NameDeleteBackward, key::Release)});
  EXPECT_EQ(ui_->m.files.size(), 2u);

  modelTesting::setRunning(ui_->m, true);
  frame({press(key::NameDeleteBackward)});
  EXPECT_EQ(ui_->m.files.size(), 2u);
  modelTesting::setRunning(ui_->m, false);

  frame({press(key::NameDeleteBackward)});
  ASSERT_EQ(ui_->m.files.size(), 1u);
  EXPECT_EQ(ui_->m.files[0].Name, "a.avi");
  // The row click states follow the list.
  EXPECT_EQ(ui_->rowClicks.size(), 1u);
}

TEST_F(UITest, ARowClickSelectsTheRowUnderThePointerWhereverTheListIsScrolled) {
  addNumberedRows(60);
  namespace pointer = toolkit::io::pointer;
  auto ptr = [](pointer::Kind k, float y, float scroll = 0) { return pointerAt(k, y, scroll); };
  frame();
  // The list's rows start at 78 px and are 34 px high.
  struct Case {
    const char* name;
    float scroll, y;
  } cases[] = {{"at the top", 0, 100},
               {"scrolled into the list", 900, 300},
               {"scrolled further", 600, 200},
               {"back up", -1200, 450}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scroll != 0) {
      frame({ptr(pointer::Move, c.y), ptr(pointer::Scroll, c.y, c.scroll)});
      frame();
    }
    const layout::Position& p = ui_->list.Position;
    const int want = p.First + (static_cast<int>(c.y) - 78 + p.Offset) / 34;
    frame({ptr(pointer::Move, c.y), ptr(pointer::Press, c.y), ptr(pointer::Release, c.y)});
    frame();
    EXPECT_EQ(ui_->m.selected, want);
    EXPECT_GT(want, c.scroll > 0 ? 10 : -1);
  }
}

// The second click of a double click on Start/Stop belongs to the first: it
// neither stops the batch just started nor starts one just stopped. Only a
// click after the double-click time acts again.
TEST_F(UITest, TheSecondClickOfADoubleClickOnStartIsNotAStop) {
  using namespace std::chrono_literals;
  namespace pointer = toolkit::io::pointer;
  addRows({"a.avi", "b.avi"});
  ui_->m.setLang(LangEN);
  // Each conversion waits for a token, so that the batch runs until let go.
  auto gate = std::make_shared<base::Queue<int>>(1);
  ui_->m.convert = [gate](const std::string&, const std::string&, const ConvertOptions&) {
    gate->Receive();
    return base::Error();
  };
  const toolkit::image::Point at = lt::OffsetOf(frame(), "Start").Add({4, 4});
  auto clickAfter = [&](std::chrono::milliseconds after) {
    f_.Now += after;
    auto ptr = [&](pointer::Kind k) {
      pointer::Event e;
      e.Kind = k;
      e.Position = {float(at.X), float(at.Y)};
      e.Buttons = k == pointer::Press ? pointer::ButtonPrimary : pointer::Buttons{};
      e.Time = f_.Now.time_since_epoch();
      return toolkit::io::input::Event(e);
    };
    frame({ptr(pointer::Move), ptr(pointer::Press), ptr(pointer::Release)});
    frame();
  };
  auto stopAsked = [&] { return ui_->m.stopRequested(); };
  // A stop acts between files: the worker must hold the first file before a
  // click can find the batch mid-file.
  auto awaitFirstFile = [&] {
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] {
          if (ui_->m.files[0].Status == StatusConverting) return true;
          frame();
          return false;
        },
        "the worker to hold the first file", 1s, 1ms));
    ASSERT_EQ(ui_->m.files[0].Status, StatusConverting);
  };
  // Lets the conversions go one token at a time until the batch has ended;
  // a token left over is taken back, so that the next batch waits again.
  auto finish = [&] {
    for (const base::testing::Deadline deadline(5s); ui_->m.running() && !deadline.Expired();) {
      gate->TrySend(1);
      std::this_thread::sleep_for(10ms);
      f_.Now += 10ms;
      frame();
    }
    ASSERT_FALSE(ui_->m.running());
    (void)gate->TryReceive();
  };
  struct Step {
    const char* name;
    std::chrono::milliseconds after;
    bool running, stopAsked;
  } steps[] = {
      {"a click starts the batch", 0ms, true, false},
      {"the second click of a double click", 150ms, true, false},
      {"a second click just within the double-click time", 399ms, true, false},
      {"a click after it stops the batch", 1000ms, true, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    clickAfter(st.after);
    EXPECT_EQ(ui_->m.running(), st.running);
    EXPECT_EQ(stopAsked(), st.stopAsked);
    if (st.after == 0ms) awaitFirstFile();
  }
  finish();
  // A double click on Start after a stop starts one batch, which runs on.
  clickAfter(2000ms);
  ASSERT_TRUE(ui_->m.running());
  clickAfter(200ms);
  EXPECT_TRUE(ui_->m.running());
  EXPECT_FALSE(stopAsked());
  finish();
}

// A wheel step under a still pointer is one frame: the frame that scrolls
// the list shows the row now under the pointer as hovered, and asks for no
// other.
TEST_F(UITest, AWheelStepHoversTheRowUnderThePointerInTheFrameThatScrolls) {
  addNumberedRows(60);
  namespace pointer = toolkit::io::pointer;
  auto ptr = [](pointer::Kind k, float y, float scroll = 0) { return pointerAt(k, y, scroll); };
  // The wheel's press and release each scroll by as much.
  struct Case {
    const char* name;
    float y, step;
  } cases[] = {{"down within a row", 100, 10},
               {"down onto the next row", 110, 10},
               {"further down", 300, 10},
               {"up", 200, -10},
               {"up onto the row above", 250, -10}};
  frame();
  frame({ptr(pointer::Move, 300), ptr(pointer::Scroll, 300, 400)});
  frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame({ptr(pointer::Move, c.y)});
    frame();
    ASSERT_FALSE(f_.Router.WakeupTime().second);
    frame({ptr(pointer::Scroll, c.y, c.step), ptr(pointer::Scroll, c.y, c.step)});
    const layout::Position& p = ui_->list.Position;
    const int want = p.First + (static_cast<int>(c.y) - 78 + p.Offset) / 34;
    for (int i = 0; i < static_cast<int>(ui_->rowClicks.size()); i++) {
      EXPECT_EQ(ui_->rowClicks[static_cast<size_t>(i)].Hovered(), i == want) << "row " << i;
    }
    EXPECT_FALSE(f_.Router.WakeupTime().second) << "a second frame asked for";
  }
}

TEST_F(UITest, AFramePlannedForProgressIsAskedOfTheWindow) {
  modelTesting::pacer(ui_->m).took(f_.Now);
  const auto at = f_.Now + kProgressFrameInterval;
  frame();
  EXPECT_EQ(f_.Router.WakeupTime(), std::pair(at, true));
}

}  // namespace
}  // namespace kmconverter
