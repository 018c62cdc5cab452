// The settings file "config.ini" beside the executable: read once at start-up,
// written whole after every settings change.
//
// Format: "[kmconverter]", then "lang=", "dark=", "aspect=", "filter_g711=" and
// "output_dir=" lines, in that order, values unquoted. Reading skips blank
// lines, lines beginning with "#", ";" or "[", lines without "=" and unknown
// keys.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "kmconverter/i18n.h"

namespace kmconverter {

// The five persisted settings.
struct savedSettings {
  Lang lang = LangRU;
  bool dark = false;
  std::string aspect;  // empty, "4:3" or "16:9"
  bool filterG711 = false;
  std::string outputDir;  // the default from defaultVideoDir
};

// "config.ini" in the running executable's folder; the bare name (relative to
// the working directory) when the executable's path is unknown.
std::string configPath();

// The settings from configPath(); never fails: a missing or unreadable file
// gives the defaults, bad lines and values fall back line by line. Only a
// regular file is read, and never with a blocking open: anything else (a
// FIFO, a device, a folder) gives the defaults and one line on standard
// error.
savedSettings loadConfig();
savedSettings loadConfigFrom(const std::string& path);

// Rewrites the whole file: the new content goes into a new file beside it,
// which is renamed over it (so a crash leaves the old file or the new one,
// never a part), created with mode 0644 before the umask or with the mode of
// the file it replaces. Through a symbolic link, the file the link leads to
// is replaced and the link stays. A read-only file, or one that is not a
// regular file, is not replaced: that fails. The settings then last for this
// run only.
base::Error saveConfig(Lang lang, bool dark, std::string_view aspect, bool filterG711,
                       std::string_view outputDir);
base::Error saveConfigTo(const std::string& path, Lang lang, bool dark, std::string_view aspect,
                         bool filterG711, std::string_view outputDir);

// "Videos" in the home folder when it exists, else "Видео" when that exists,
// else "Videos" all the same (the engine creates it); empty without a home
// folder ($HOME unset or empty).
std::string defaultVideoDir();

// The short form of a folder for the menu: "…/parent/last" for paths of more
// than two elements, the trimmed path itself otherwise, placeholder for a
// blank path.
std::string shortenPath(std::string_view path, std::string_view placeholder);

}  // namespace kmconverter
