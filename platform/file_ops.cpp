/*
 * Deletes, moves, copies, reads and writes files through direct system calls, and matches folder
 * entries against patterns. MoveFile tries a rename and falls back to CopyFile followed by
 * RemoveFile when the two names lie on different file systems; CopyFile sends its blocks through
 * CopyBytes to WriteAll. RemoveTree recurses through RemoveAt, working from open folder
 * descriptors. The functions share no state and report failure as false.
 */
#include "platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace platform {
namespace {

// Each level of RemoveAt keeps a folder open, so the limit bounds descriptors as well as stack. A
// folder met at depth 64 is not emptied, and the whole removal then fails.
constexpr int kTreeDepthLimit = 64;

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Only the last '*' is ever retried: on a mismatch it takes one more character and matching
// resumes after it. With "*ab" against "aab", the star first takes nothing, 'b' fails on the
// second 'a', then the star takes the first 'a' and the rest fits.
bool Match(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0, starP = std::string_view::npos, starN = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && Fold(p[pi]) == Fold(n[ni])))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starN = ni;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      ni = ++starN;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool RemoveAt(int folder, const char* name, int depth) {
  // A link is not opened as a folder but fails with ENOTDIR or ELOOP, like a plain file, and is
  // then unlinked by name.
  int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOTDIR && errno != ELOOP) return errno == ENOENT;
    return unlinkat(folder, name, 0) == 0 || errno == ENOENT;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = depth < kTreeDepthLimit;
  while (ok) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ok = RemoveAt(dirfd(dir), entry->d_name, depth + 1);
  }
  closedir(dir);
  return ok && (unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

bool CopyBytes(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, std::string_view(buffer, static_cast<size_t>(n)))) return false;
  }
}

}  // namespace

bool PatternMatch(std::string_view pattern, std::string_view name) {
  if (Match(pattern, name)) return true;
  // Without the dot check, "*x.*" cut to "*x" would match "a.x".
  return pattern.ends_with(".*") && name.find('.') == std::string_view::npos &&
         Match(pattern.substr(0, pattern.size() - 2), name);
}

// Matches are appended; names already in the vector stay.
bool FindNames(const std::string& folder, std::string_view pattern, std::vector<std::string>& names) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (PatternMatch(pattern, name)) names.emplace_back(name);
  }
  closedir(dir);
  return true;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

bool RemoveTree(const std::string& path) {
  // An empty path would fail with ENOENT, which RemoveAt counts as already gone.
  if (path.empty()) return false;
  return RemoveAt(AT_FDCWD, path.c_str(), 0);
}

bool MoveFile(const std::string& source, const std::string& destination, bool replace) {
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EXDEV) return false;
  // The source goes only after the copy, its close included, has succeeded.
  return CopyFile(source, destination, replace) && RemoveFile(source);
}

bool CopyFile(const std::string& source, const std::string& destination, bool replace) {
  int from = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return false;
  struct stat st {};
  if (fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(from);
    return false;
  }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  // A new file stays private until its bytes are in; fchmod then sets the source's mode regardless
  // of the umask.
  int to = open(destination.c_str(), flags, 0600);
  bool ok = to >= 0 && CopyBytes(from, to) && fchmod(to, st.st_mode & 07777) == 0;
  if (to >= 0 && close(to) != 0) ok = false;
  close(from);
  return ok;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  data.clear();
  uint8_t buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  close(fd);
  return ok;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t length) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // With length 0 the data pointer is not used, so it may be null.
  bool ok = length == 0 || WriteAll(fd, std::string_view(static_cast<const char*>(data), length));
  return close(fd) == 0 && ok;
}

bool OwnerOf(const std::string& path, uid_t* owner) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (owner != nullptr) *owner = st.st_uid;
  return true;
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace platform
