// How the INI engine keeps its files on disk: reading and decoding a whole
// file, serialising writers through a lock file, and replacing a file so
// that readers see either the old or the new text, never a torn one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace configstore {

// The engine's text from a file's bytes: UTF-16LE (byte-order mark, or NULs
// at nearly every odd offset) becomes UTF-8 up to its first NUL character;
// any other text keeps its bytes without stray NULs. CR LF and lone CRs
// become LF.
std::string DecodeText(std::string_view bytes);

// An exclusive flock on the sibling file path + ".lock", held while the
// object lives; serialises read-modify-write cycles across processes.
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

// What a file held when it was read; a missing file reads as empty.
struct FileState {
  bool existed = false;
  mode_t mode = 0600;
  uid_t owner = 0;
  gid_t group = 0;
};

// Reads the whole file; false when it exists but cannot be read (for
// writable, also when it cannot be written) or is too large.
bool ReadWhole(const std::string& path, bool writable, std::string* bytes, FileState* state);

// Writes the text into a new file beside the old one (created exclusively,
// the old file's mode and owner kept, 0600 for a new file), flushes it and
// renames it over the old one. On failure the old file stays as it was.
bool ReplaceFile(const std::string& path, std::string_view text, const FileState& state);

}  // namespace configstore
