/*
 * Holds two fixed tables of interface strings, one English and one Russian. tr picks a table by
 * language. aboutText takes a table's about text and fills its two %s placeholders with appVersion
 * and buildDate.
 */
#include "kmconverter/i18n.h"

namespace kmconverter {
namespace {

// clang-format off
constexpr UIStrings kEnglish = {
    .AppTitle = "KORMANTHEA Video Converter",
    .Start = "Start",
    .Stop = "Stop",
    .AddFiles = "Add files",
    .ClearList = "Clear list",
    .Menu = "Menu",
    .Language = "Language",
    .Russian = "Русский",
    .English = "English",
    .AspectRatio = "Aspect ratio",
    .AspectOriginal = "Original",
    .Aspect43 = "4:3",
    .Aspect169 = "16:9",
    .G711Filter = "G711 filter",
    .FilterOn = "On",
    .DarkTheme = "Dark theme",
    .SavePath = "Save path",
    .Choose = "Choose",
    .About = "About",
    .ColName = "File name",
    .ColSize = "Size",
    .ColStatus = "Status",
    .LabelReady = "Ready",
    .LabelError = "Error",
    .LabelWaiting = "Waiting",
    .LabelConverting = "Converting…",
    .LabelDone = "Done",
    .EmptyList = "The list is empty. Add files with the \"Add files\" button or drag and drop "
                 "them here.",
    .DropHint = "Drop to add files",
    .AboutText = "Video file converter with extension:\n"
                 ".H264/.H265 (KORMANTHEA Vigil),\n"
                 ".AVI/.BKM (KORMANTHEA Bastion) to MP4 format.\n"
                 "Audio stream fixing .MP4 (KORMANTHEA Warden).\n"
                 "\n"
                 "Version: %s\n"
                 "Build: %s\n"
                 "\n"
                 "Site: https://kormanthea.example",
    .SelectFiles = "Select files to convert",
    .MsgDone = "Done",
    .MsgFailed = "Failed",
    .MsgConverting = "Converting",
};
// clang-format on

// clang-format off
constexpr UIStrings kRussian = {
    .AppTitle = "KORMANTHEA Video Converter",
    .Start = "Пуск",
    .Stop = "Стоп",
    .AddFiles = "Добавить файлы",
    .ClearList = "Очистить список",
    .Menu = "Меню",
    .Language = "Язык",
    .Russian = "Русский",
    .English = "English",
    .AspectRatio = "Соотношение сторон",
    .AspectOriginal = "Оригинал",
    .Aspect43 = "4:3",
    .Aspect169 = "16:9",
    .G711Filter = "Фильтр G711",
    .FilterOn = "Вкл.",
    .DarkTheme = "Тёмная тема",
    .SavePath = "Путь сохранения",
    .Choose = "Выбор",
    .About = "О программе",
    .ColName = "Имя файла",
    .ColSize = "Размер",
    .ColStatus = "Состояние",
    .LabelReady = "Готов",
    .LabelError = "Ошибка",
    .LabelWaiting = "Ожидание",
    .LabelConverting = "Конвертация…",
    .LabelDone = "Готов",
    .EmptyList = "Список пуст. Добавьте файлы кнопкой «Добавить файлы» или перетащите их в окно.",
    .DropHint = "Отпустите, чтобы добавить файлы",
    .AboutText = "Конвертер видеофайлов с расширением:\n"
                 ".H264/.H265 (КОРМАНТЕЯ Вигил),\n"
                 ".AVI/.BKM (КОРМАНТЕЯ Бастион) в формат MP4.\n"
                 "Исправление аудиодорожки .MP4 (КОРМАНТЕЯ Варден).\n"
                 "\n"
                 "Версия: %s\n"
                 "Сборка: %s\n"
                 "\n"
                 "Сайт: https://kormanthea.example",
    .SelectFiles = "Выберите файлы для конвертации",
    .MsgDone = "Готово",
    .MsgFailed = "Ошибка",
    .MsgConverting = "Конвертация",
};
// clang-format on

}  // namespace

// Returns the table by value. LangEN gives English, and any other Lang value gives Russian.
UIStrings tr(Lang lang) { return lang == LangEN ? kEnglish : kRussian; }

// Walks the text once, taking one fill value per %s in order. For "Version: %s\nBuild: %s" with
// values "v" and "b" the result is "Version: v\nBuild: b". With fewer placeholders the remaining
// values go unused, and any third %s stays as literal text.
std::string aboutText(const UIStrings& s) {
  std::string out;
  std::string_view rest = s.AboutText;
  // The order here is the order of the placeholders: version first, then build.
  const std::string_view fill[] = {appVersion, buildDate};
  for (std::string_view value : fill) {
    size_t at = rest.find("%s");
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out.append(value);
    // Skips past the two characters of the placeholder, so the next search starts after it.
    rest.remove_prefix(at + 2);
  }
  // The text after the last placeholder used, or all of it when there are none.
  out.append(rest);
  return out;
}

}  // namespace kmconverter
