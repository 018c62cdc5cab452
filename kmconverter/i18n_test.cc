/*
 * Checks the text records and the colour palettes: tr must give the right toolbar labels for each
 * language and fall back to Russian for any unknown value, aboutText must fill in both version
 * texts and leave nine lines, and the palettes must keep the brand colours while the dark
 * palette's Error stays apart from its Primary.
 */
#include "kmconverter/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kmconverter/theme.h"

namespace kmconverter {
namespace {

TEST(Texts, ToolbarInBothLanguages) {
  struct Case {
    Lang lang;
    const char* start;
    const char* add;
    const char* clear;
    const char* menu;
  } cases[] = {
      {LangEN, "Start", "Add files", "Clear list", "Menu"},
      {LangRU, "Пуск", "Добавить файлы", "Очистить список", "Меню"},
      {static_cast<Lang>(9), "Пуск", "Добавить файлы", "Очистить список", "Меню"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    UIStrings s = tr(c.lang);
    EXPECT_EQ(s.Start, c.start);
    EXPECT_EQ(s.AddFiles, c.add);
    EXPECT_EQ(s.ClearList, c.clear);
    EXPECT_EQ(s.Menu, c.menu);
  }
}

// The second string of each case must open the text, and the first must appear somewhere in it.
TEST(Texts, AboutTextCarriesVersionAndBuildInNineLines) {
  struct Case {
    Lang lang;
    const char* version;
    const char* build;
  } cases[] = {
      {LangEN, "\nVersion: 2.5\nBuild: 2026-07-21\n", "Video file converter with extension:\n"},
      {LangRU, "\nВерсия: 2.5\nСборка: 2026-07-21\n", "Конвертер видеофайлов с расширением:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    std::string text = aboutText(tr(c.lang));
    EXPECT_NE(text.find(c.version), std::string::npos) << text;
    EXPECT_EQ(text.rfind(c.build, 0), 0u) << text;
    // Eight line breaks and no trailing one make exactly nine lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
    EXPECT_EQ(text.find("%s"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
  }
}

TEST(Palettes, BrandColoursAndTheDarkError) {
  EXPECT_EQ(lightPalette.Primary, brandRed);
  EXPECT_EQ(lightPalette.Error, brandRed);
  EXPECT_EQ(lightPalette.Toolbar, brandGrey);
  EXPECT_EQ(darkPalette.Primary, brandRed);
  EXPECT_NE(darkPalette.Error, darkPalette.Primary);
  EXPECT_EQ(paletteFor(true), darkPalette);
  EXPECT_EQ(paletteFor(false), lightPalette);
}

}  // namespace
}  // namespace kmconverter
