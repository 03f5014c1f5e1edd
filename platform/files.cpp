#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/folders.h"

namespace platform {

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t done = write(fd, text.data(), text.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    text.remove_prefix(static_cast<size_t>(done));
  }
  return true;
}

bool CFileLock::Acquire(const std::string& path) {
  Release();
  std::string lockPath = path + ".lock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return false;
    }
  }
  fd_ = fd;
  return true;
}

void CFileLock::Release() {
  if (fd_ < 0) return;
  close(fd_);  // closing drops the flock
  fd_ = -1;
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

bool ReplaceFile(const std::string& path, std::string_view text, const FileState& state) {
  std::string folder = FolderOf(path);
  std::string temp = folder + "." + std::string(FileNameOf(path)) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  if (state.existed) {
    if (state.owner != geteuid() || state.group != getegid()) {
      // Keeps a file that root rewrote usable by its owner; not allowed
      // (and not needed) for anybody else.
      int ignored = fchown(fd, state.owner, state.group);
      (void)ignored;
    }
    ok = fchmod(fd, state.mode) == 0;
  }
  ok = ok && WriteAll(fd, text) && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace platform
