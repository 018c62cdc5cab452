// The temporary file an MP4 is written to before it takes the output's name.
#pragma once

#include <string>

#include "base/error.h"

namespace medialib {

class OutputFile {
 public:
  // Creates a fresh empty file beside final_path (same folder, so the final
  // rename never crosses file systems), named ".<name>.<random>.part" so
  // that file managers hide it while it is written.
  static base::Result<OutputFile> Create(const std::string& final_path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~OutputFile();

  const std::string& TempPath() const { return temp_path_; }

  // Flushes the finished temporary file to disk and renames it over the
  // final path, so that a crash cannot leave a truncated file under the
  // final name in place of an older one.
  base::Error Commit();

 private:
  OutputFile(std::string final_path, std::string temp_path)
      : final_path_(std::move(final_path)), temp_path_(std::move(temp_path)) {}

  std::string final_path_;
  std::string temp_path_;  // empty once committed or moved from
};

}  // namespace medialib
