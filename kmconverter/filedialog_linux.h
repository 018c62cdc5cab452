// File and folder choice through an external dialog program: kdialog when it
// is on the search path, else zenity. Both calls block until the program
// ends, so the application runs them on a dialog thread, never on the UI
// thread. Every failure (no program, a program that cannot start, a non-zero
// exit status, which both programs use for Cancel) gives the empty result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kmconverter {

// The chosen files in the program's order; empty on cancel or failure.
std::vector<std::string> openFileDialog(std::string_view title);

// The chosen folder, starting in startDir (the working directory when
// empty); empty on cancel or failure.
std::string openFolderDialog(std::string_view title, std::string_view startDir);

// The non-empty lines of text, each trimmed of white space at both ends (so
// also of a carriage return), in order.
std::vector<std::string> splitLines(std::string_view text);

// The full path of an executable named name in $PATH, searching only absolute
// entries: an empty or relative entry would run a program from whatever
// folder the process happens to be in.
std::optional<std::string> findExecutable(std::string_view name);

// The exit status and standard output of a child process.
struct ChildResult {
  bool exitedZero = false;
  std::vector<std::string> lines;  // standard output, line by line
};

// Runs program (a full path) with argv as its arguments (argv[0] excluded),
// the process's environment and working directory, standard input from
// /dev/null and standard error discarded; no shell. Blocks until the child
// ends. nullopt when it cannot be started.
std::optional<ChildResult> runChild(const std::string& program,
                                    const std::vector<std::string>& args);

}  // namespace kmconverter
