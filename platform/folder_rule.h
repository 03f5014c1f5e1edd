// The rule for folders that hold what others must not change (programs,
// menu entries, autostart entries, module files, configuration): every
// folder of the path, as named and as its links lead, belongs to this user
// or root and is closed to writes by its group and others; above the last
// folder a sticky one (such as /tmp) is allowed, since it keeps each entry
// to its owner. A user who could change such a folder could swap what the
// suite later runs or loads.
#pragma once

#include <string>

namespace platform {

enum class FolderVerdict {
  kSafe,
  kRelative,   // not an absolute path
  kMissing,    // the folder is not there (or cannot be read)
  kNotFolder,  // a part of the path is no folder
  kOwner,      // a part belongs to another user
  kWritable,   // others (or the group) may write to a part
};

struct FolderJudgement {
  FolderVerdict verdict = FolderVerdict::kSafe;
  std::string folder;  // the folder judged, without its separator
  std::string part;    // the part of its path the verdict is about
  unsigned uid = 0;    // kOwner: the part's owner
  unsigned mode = 0;   // kWritable: the part's mode
  int error = 0;       // kMissing: why it is not there

  bool Safe() const { return verdict == FolderVerdict::kSafe; }
  // For traces: "it belongs to user 1000", "'/a' above it: others may write
  // to it (mode 0777)", ...
  std::string Reason() const;
};

// The folder by the rule; the parts of a path not made yet are judged by
// the part that is there (the folder itself need not exist).
FolderJudgement FolderJudge(const std::string& folder);

// Makes the folder's missing parts (mode) and judges it, then all of it
// there: a part another user made first, or a link planted where a part
// was to be made, is seen.
FolderJudgement FolderMakeJudged(const std::string& folder, unsigned mode);

// Whether this process is root and the folder, or the nearest part of its
// path that is there, belongs to another user (root run with a user's
// environment, as sudo -E does, and that user's home). Root makes and
// writes nothing there: what belongs there waits for that user.
bool FolderIsAUsersForRoot(const std::string& folder);

}  // namespace platform
