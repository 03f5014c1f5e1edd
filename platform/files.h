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
// object lives; readers that only need writers kept out take it shared.
// The lock file is opened without following links and taken only when it
// is a regular file of this user (in a shared folder another user could
// make it first and hold it for good); a wider mode is narrowed to 0600.
// The wait for another holder is bounded.
class CFileLock {
 public:
  static constexpr int kWaitMs = 30000;

  CFileLock() = default;
  ~CFileLock() { Release(); }
  CFileLock(const CFileLock&) = delete;
  CFileLock& operator=(const CFileLock&) = delete;

  // False with errno EPERM for a lock file that is not a regular file of
  // this user, ETIMEDOUT when another holder kept it past the wait.
  bool Acquire(const std::string& path, int waitMs = kWaitMs) { return Take(path + ".lock", true, waitMs); }
  bool AcquireShared(const std::string& path, int waitMs = kWaitMs) {
    return Take(path + ".lock", false, waitMs);
  }
  // The same with the lock file's own path, for a lock kept elsewhere.
  bool AcquireFile(const std::string& lockPath, int waitMs = kWaitMs) { return Take(lockPath, true, waitMs); }
  void Release();

 private:
  bool Take(const std::string& lockPath, bool exclusive, int waitMs);

  int fd_ = -1;
};

// Modes of new files: machine files are read by every user and written by
// their owner (root); user files are private.
inline constexpr mode_t kMachineFileMode = 0644;
inline constexpr mode_t kUserFileMode = 0600;

// Mode and owner of the file a rewrite replaces; a missing file is new and
// gets the mode given here.
struct FileState {
  bool existed = false;
  mode_t mode = kUserFileMode;
  uid_t owner = 0;
  gid_t group = 0;
};

// The state of the file now (existed false when there is none).
FileState StatFile(const std::string& path);

// Whether a rewrite waits for the disk: Synced flushes the new file and
// its folder, so a crash leaves the old text or the new; Unsynced only
// renames, for a file that is only a cache (readers never see half of one,
// but after a crash it may be empty or cut).
enum class ReplaceSync { kSynced, kUnsynced };

// Writes the text into a new file beside the old one (created exclusively,
// with the state's mode, the old owner too where we may set it), flushes it
// (unless Unsynced) and renames it over the old one. On failure the old
// file stays as it was and no temporary file is left; error (may be null)
// gets the errno of the step that failed (ENOSPC when the file system is
// full). The caller holds the file's CFileLock: temporary files that dead
// writers left beside the file are removed first.
bool ReplaceFile(const std::string& path, std::string_view text, const FileState& state, int* error = nullptr,
                 ReplaceSync sync = ReplaceSync::kSynced);

// ReplaceFile for files that no other writer shares (installed files): a
// file that already holds exactly the text is left as it is (its inode and
// times too), any other is replaced with the mode given.
bool ReplaceFileIfChanged(const std::string& path, std::string_view text, mode_t mode);

// Removes the temporary files of earlier rewrites of path; the caller holds
// the file's lock. The count removed.
size_t RemoveStaleTemporaryFiles(const std::string& path);

// Opens a file without blocking (a FIFO planted at the path never hangs
// the caller) and keeps it only when it is a regular file; with owned, also
// only one owned by this user and not writable by others. -1 otherwise,
// with errno set (EINVAL when the file was found but refused). flags are open(2)'s (O_NOFOLLOW, O_CREAT with
// the mode); O_TRUNC is applied only after the checks.
int OpenRegularFile(const std::string& path, int flags, mode_t mode, bool owned);

// A secret of this user kept in a file of one of its folders: digits
// lower-case hex digits, made at the first use (a whole new file linked
// into place, so no reader sees half of one and the first maker's key is
// every process's). Empty when there is none and none can be made, or the
// file is not a private one of this user.
std::string ReadOrMakeKeyFile(const std::string& folder, std::string_view name, size_t digits);

// Replaces the key in such a file with a new one, under the file's lock,
// unless the file no longer holds old (another process of the user
// replaced it first). The key the file holds afterwards, empty when it
// cannot be read or written; *replaced tells whether this call wrote it.
std::string ReplaceKeyFile(const std::string& folder, std::string_view name, size_t digits,
                           std::string_view old, bool* replaced);

}  // namespace platform
