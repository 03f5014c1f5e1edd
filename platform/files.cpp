/*
 * Serialises writers with flock, replaces whole files by writing a neighbour and renaming it, and
 * keeps hex keys in private files. A writer takes CFileLock first and then calls ReplaceFile,
 * because that call deletes leftover temporary files and would otherwise hit those of a live
 * writer. ReplaceKeyFile follows this order, while ReadOrMakeKeyFile needs no lock, since a hard
 * link lets just one maker win. Both open keys through OpenRegularFile and check the contents with
 * ReadKey.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/fd.h"
#include "platform/folders.h"

namespace platform {

// A short write is resumed: if 4 of 10 bytes go out, the next call gets the other 6. A write of 0
// bytes counts as failure, so the loop cannot spin.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t done = write(fd, text.data(), text.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    text.remove_prefix(static_cast<size_t>(done));
  }
  return true;
}

// The lock held is dropped first, so a failed call leaves the object with none. flock belongs to
// the open file, not the process: a second CFileLock on the same path in this process also waits,
// up to its time-out, unless both are shared.
bool CFileLock::Take(const std::string& lockPath, bool exclusive, int waitMs) {
  Release();
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      ((info.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
    close(fd);
    errno = EPERM;
    return false;
  }
  // Polled rather than blocking, so the wait ends; the pause grows from 1
  // to 8 ms so that a short hold costs little.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long pauseUs = 1000;;) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waitedNs = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    if (waitedNs >= waitMs * 1000000LL) {
      close(fd);
      errno = ETIMEDOUT;
      return false;
    }
    usleep(static_cast<useconds_t>(pauseUs));
    if (pauseUs < 8000) pauseUs *= 2;
  }
  fd_ = fd;
  return true;
}

// The lock file itself stays. Unlinking it would let one process hold the old inode while another
// locks a new file of the same name.
void CFileLock::Release() {
  if (fd_ < 0) return;
  close(fd_);  // closing drops the flock
  fd_ = -1;
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode, bool owned) {
  bool truncate = (flags & O_TRUNC) != 0;
  int fd = open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            (!owned || (info.st_uid == geteuid() && (info.st_mode & S_IWOTH) == 0));
  if (ok && truncate) ok = ftruncate(fd, 0) == 0;
  if (!ok) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

FileState StatFile(const std::string& path) {
  FileState state;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    state.existed = true;
    state.mode = info.st_mode & 07777;
    state.owner = info.st_uid;
    state.group = info.st_gid;
  }
  return state;
}

namespace {

constexpr size_t kTempSuffix = 6;  // the XXXXXX of mkostemp

std::string TempPrefix(const std::string& path) { return "." + std::string(FileNameOf(path)) + "."; }

}  // namespace

size_t RemoveStaleTemporaryFiles(const std::string& path) {
  std::string folder = FolderOf(path);
  std::string prefix = TempPrefix(path);
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return 0;
  size_t removed = 0;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    // The exact length keeps other files' temporaries: for "a" the prefix is ".a." and a match has
    // 9 characters, while ".a.b.XXXXXX" of file "a.b" has 11.
    if (name.size() != prefix.size() + kTempSuffix || !name.starts_with(prefix)) continue;
    // unlinkat never follows a link: a planted one is removed, not its target.
    if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

bool ReplaceFile(const std::string& path, std::string_view text, const FileState& state, int* error,
                 ReplaceSync sync) {
  std::string folder = FolderOf(path);
  // Writers hold the file's lock, so a temporary file seen now belongs to
  // a writer that died between creating and renaming it.
  RemoveStaleTemporaryFiles(path);
  // The same folder means the same file system, which rename needs. mkostemp writes the real name
  // into temp.
  std::string temp = folder + TempPrefix(path) + std::string(kTempSuffix, 'X');
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  if (state.existed && (state.owner != geteuid() || state.group != getegid())) {
    // Keeps a file that root rewrote usable by its owner; not allowed
    // (and not needed) for anybody else.
    int ignored = fchown(fd, state.owner, state.group);
    (void)ignored;
  }
  // fchmod, unlike the create, is not narrowed by the umask. The first
  // step that fails says why.
  int failure = 0;
  // Hands its argument on for chaining and keeps the first errno, before cleanup can overwrite it.
  const auto step = [&failure](bool done) {
    if (!done && failure == 0) failure = errno != 0 ? errno : EIO;
    return done;
  };
  errno = 0;
  // After the fchown, since a change of owner can clear the set-ID bits.
  bool ok = step(fchmod(fd, state.mode) == 0);
  const bool synced = sync == ReplaceSync::kSynced;
  // The flush must precede the rename, or a crash could leave the name on a file whose bytes never
  // reached the disk.
  ok = ok && step(WriteAll(fd, text)) && (!synced || step(fsync(fd) == 0));
  // close stands on the left so it runs after a failure too.
  ok = step(close(fd) == 0) && ok;
  ok = ok && step(rename(temp.c_str(), path.c_str()) == 0);
  if (!ok) {
    unlink(temp.c_str());
    if (error != nullptr) *error = failure;
    return false;
  }
  if (!synced) return true;
  int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool ReplaceFileIfChanged(const std::string& path, std::string_view text, mode_t mode) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat info {};
    bool same = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == mode &&
                static_cast<size_t>(info.st_size) == text.size();
    for (size_t at = 0; same && at < text.size();) {
      char buffer[65536];
      ssize_t n = pread(fd, buffer, std::min(sizeof buffer, text.size() - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      // An end of file before the expected size means the file shrank, so it counts as different.
      same = n > 0 && text.compare(at, static_cast<size_t>(n), buffer, static_cast<size_t>(n)) == 0;
      at += n > 0 ? static_cast<size_t>(n) : 0;
    }
    close(fd);
    if (same) return true;
  }
  FileState state;
  state.mode = mode;
  return ReplaceFile(path, text, state);
}

namespace {

bool IsKey(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The key in the file, or empty: the file must be a private one of ours.
std::string ReadKey(int fd, size_t digits) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) return {};
  // One byte beyond the key is asked for, so a longer file shows: with 16 digits, a file of 17
  // bytes gives 17 and IsKey refuses it.
  std::string text(digits + 1, '\0');
  ssize_t n = pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return IsKey(text, digits) ? text : std::string();
}

std::string NewKey(size_t digits) {
  // An odd count is rounded up and cut later: 5 digits take 3 bytes, give 6 characters and lose
  // the last.
  std::string bytes((digits + 1) / 2, '\0');
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (char b : bytes) {
    key.push_back(kHex[static_cast<unsigned char>(b) >> 4]);
    key.push_back(kHex[b & 15]);
  }
  key.resize(digits);
  return key;
}

}  // namespace

std::string ReadOrMakeKeyFile(const std::string& folder, std::string_view name, size_t digits) {
  if (folder.empty() || digits == 0) return {};
  const std::string path = WithSeparator(folder) + std::string(name);
  // The second round is for a lost race: link found the name taken, so the winner's key is read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    CFd file(OpenRegularFile(path, O_RDONLY | O_NOFOLLOW, 0, true));
    if (file.Valid()) return ReadKey(file.get(), digits);
    if (errno != ENOENT) return {};
    const std::string key = NewKey(digits);
    std::string temp = WithSeparator(folder) + "." + std::string(name) + ".XXXXXX";
    CFd made(mkostemp(temp.data(), O_CLOEXEC));
    if (key.empty() || !made.Valid()) return {};
    const bool written = fchmod(made.get(), 0600) == 0 && WriteAll(made.get(), key);
    // Unlike rename, link fails when the name exists, so a key already in use is not overwritten.
    const bool linked = written && link(temp.c_str(), path.c_str()) == 0;
    const int error = errno;
    unlink(temp.c_str());
    if (linked) return key;
    // Another process of ours made it first: its key is the one.
    if (!written || error != EEXIST) return {};
  }
  return {};
}

std::string ReplaceKeyFile(const std::string& folder, std::string_view name, size_t digits,
                           std::string_view old, bool* replaced) {
  *replaced = false;
  if (folder.empty() || digits == 0) return {};
  const std::string path = WithSeparator(folder) + std::string(name);
  CFileLock lock;
  if (!lock.Acquire(path)) return {};
  std::string current;
  {
    CFd file(OpenRegularFile(path, O_RDONLY | O_NOFOLLOW, 0, true));
    if (!file.Valid()) return {};
    current = ReadKey(file.get(), digits);
  }
  // If two processes both hold K1 as old, the first writes K2; the second then gets the lock,
  // finds K2 and returns it with *replaced false.
  if (current.empty() || current != old) return current;
  const std::string key = NewKey(digits);
  FileState state;
  state.mode = 0600;
  if (key.empty() || !ReplaceFile(path, key, state)) return {};
  *replaced = true;
  return key;
}

}  // namespace platform
