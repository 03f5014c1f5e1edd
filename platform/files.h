// Whole-file rewrites shared by the suite's text stores: a lock that
// serialises read-modify-write cycles across processes, and a replace that
// readers see either before or after, never torn.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// Writes all of the text, resuming after interrupts.
bool WriteAll(int fd, std::string_view text);

// An exclusive flock on the sibling file path + ".lock", held while the
// object lives.
class CFileLock {
 public:
  CFileLock() = default;
  ~CFileLock() { Release(); }
  CFileLock(const CFileLock&) = delete;
  CFileLock& operator=(const CFileLock&) = delete;

  bool Acquire(const std::string& path);
  void Release();

 private:
  int fd_ = -1;
};

// Mode and owner of the file a rewrite replaces; a missing file is new.
struct FileState {
  bool existed = false;
  mode_t mode = 0600;
  uid_t owner = 0;
  gid_t group = 0;
};

// The state of the file now (existed false when there is none).
FileState StatFile(const std::string& path);

// Writes the text into a new file beside the old one (created exclusively,
// the old mode kept, its owner too where we may set it; 0600 for a new file),
// flushes it and renames it over the old one. On failure the old file stays
// as it was and no temporary file is left.
bool ReplaceFile(const std::string& path, std::string_view text, const FileState& state);

}  // namespace platform
