// The file changes of one integration, undone unless the integration keeps
// them. An integration sets aside what it replaces (the installed AppImage,
// its desktop entry, icons and command link) instead of deleting it, so that
// a step that fails late puts the installed version back whole.
//
// A file is set aside by a rename to a hidden name of its own in the same
// directory (".<name>.kept-<n>"): never the staging name of an install, so
// that no install ever deletes it as a stale staging file.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace appimage {

class UndoLog {
 public:
  // What becomes of a file set aside once the changes are kept.
  enum class Aside {
    kDrop,         // it goes: the integration replaces or removes it
    kUnlessUnused  // it goes only when something new took its path, else it returns
  };

  UndoLog() = default;
  UndoLog(const UndoLog&) = delete;
  UndoLog& operator=(const UndoLog&) = delete;
  // Undoes every change unless Keep ran.
  ~UndoLog();

  // Renames the file or link at `path` to a hidden name beside it. Nothing
  // is done when nothing (or a directory) stands there. The hidden path,
  // empty when nothing was moved; the error is the rename's cause.
  base::Result<std::string> SetAside(const std::string& path, Aside aside);

  // Renames `from` to `to`, moved back on undo; the error is the cause.
  base::Result<void> Move(const std::string& from, const std::string& to);

  // Notes a file written at `path` where nothing stood, removed on undo.
  void Wrote(const std::string& path);

  // Keeps the changes: the files set aside go, or return to a path that
  // stayed empty (Aside::kUnlessUnused).
  void Keep();

 private:
  struct Change {
    enum class Kind { kMove, kWrote } kind;
    std::string from;  // kMove: the original path
    std::string to;    // the new path, or the file written
    bool set_aside = false;
    Aside aside = Aside::kDrop;
  };
  void Undo();
  // A free hidden name beside `path`, not used before by this log.
  std::string keptName(const std::string& path) const;

  std::vector<Change> changes_;
  bool kept_ = false;
};

}  // namespace appimage
