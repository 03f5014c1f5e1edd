/*
 * Carries small commands between processes over a datagram Unix socket and keeps a lock file
 * beside it that marks the one taskbar process. TaskbarChannelPath yields the socket path; the
 * receiver binds it, and the sender connects to it when needed and packs code and parameter into
 * the eight bytes that Receive checks and unpacks. The claim works apart from the socket:
 * TaskbarClaimTake holds a flock, and TaskbarClaimHolder finds its owner without touching the
 * lock.
 */
#include "platform/taskbar_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/folders.h"

namespace platform {
namespace {

bool Address(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // A path that fills sun_path is refused, since the byte after it must remain zero as the
  // terminator.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

uint32_t Le32(const uint8_t* p) {
  // The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the
  // sign bit of an int.
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string ClaimPath(const std::string& channelPath) { return channelPath + ".lock"; }

}  // namespace

bool TaskbarClaimTake(const std::string& channelPath, CFd* claim) {
  claim->Reset();
  if (channelPath.empty()) return false;
  claim->Reset(open(ClaimPath(channelPath).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // LOCK_NB makes a lock held elsewhere fail at once. The lock lasts while the descriptor is open,
  // so the caller must keep the claim for as long as it wants to be the holder; O_CLOEXEC keeps
  // programs it starts from inheriting it.
  if (claim->Valid() && flock(claim->get(), LOCK_EX | LOCK_NB) == 0) return true;
  claim->Reset();
  return false;
}

pid_t TaskbarClaimHolder(const std::string& channelPath) {
  if (channelPath.empty()) return 0;
  struct stat info {};
  // lstat does not follow a symbolic link, so a link under the lock's name counts as no holder.
  if (lstat(ClaimPath(channelPath).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())
    return 0;
  // Lines such as "1: FLOCK  ADVISORY  WRITE 4711 00:2a:1234 0 EOF": the
  // holder of an exclusive whole-file lock on this file's device and inode.
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  pid_t holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned major_ = 0, minor_ = 0;
    uintmax_t inode = 0;
    // Device and inode tell this lock from the others: "00:2a:1234" reads as major 0, minor 42
    // (both hex) and inode 1234 (decimal). A waiter's line has "->" before the kind, which shifts
    // the fields, so the number fails to parse and the line is skipped.
    if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%" SCNuMAX, kind, mode, access, &pid, &major_,
                    &minor_, &inode) != 7)
      continue;
    if (std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
        major_ == major(info.st_dev) && minor_ == minor(info.st_dev) && inode == info.st_ino && pid > 0)
      holder = static_cast<pid_t>(pid);
  }
  std::fclose(locks);
  return holder;
}

std::string TaskbarChannelPath(std::string_view prefix, std::string_view productName) {
  std::string folder = PrivateTempFolder(prefix);
  if (folder.empty()) return {};
  std::string name;
  for (char c : productName) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // Replacing other characters, '/' among them, keeps the name a single path component: "My App"
    // gives "taskbar-My_App.sock".
    name += plain ? c : '_';
  }
  std::string path = folder + "taskbar-" + name + ".sock";
  sockaddr_un probe;
  return Address(path, &probe) ? path : std::string();
}

bool CTaskbarSender::Connect(const std::string& path) {
  Close();
  sockaddr_un address;
  if (!Address(path, &address)) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

TaskbarPostResult CTaskbarSender::Send(const std::string& path, uint32_t code, uint32_t parameter,
                                       int waitMs) {
  uint8_t message[kTaskbarCommandSize];
  PutLe32(message, code);
  PutLe32(message + 4, parameter);
  // The real clock, not the suite's: a test that stops that one still
  // gets a wait that ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !Connect(path)) return TaskbarPostResult::kNoReceiver;
    for (;;) {
      const ssize_t sent = send(fd_, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent == static_cast<ssize_t>(sizeof message)) return TaskbarPostResult::kPosted;
      // Errors other than a full socket or a signal mean the kept connection is no longer usable,
      // so the inner loop ends and the second attempt connects again.
      if (sent >= 0 || (errno != EINTR && errno != EAGAIN)) break;
      if (errno == EINTR) continue;
      // Full: the socket turns writable when the receiver takes a datagram.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return TaskbarPostResult::kFull;
      // The wait is rounded up to whole milliseconds, since a remainder below 1 ms would become 0
      // and make the loop spin. The result of poll is not needed: the next send and the deadline
      // check decide.
      pollfd p{fd_, POLLOUT, 0};
      (void)poll(&p, 1,
                 static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
    }
    Close();  // the receiver went away or was restarted: look it up again
  }
  return TaskbarPostResult::kNoReceiver;
}

void CTaskbarSender::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool CTaskbarReceiver::Open(const std::string& path) {
  Close();
  sockaddr_un address;
  if (!Address(path, &address)) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // Only a socket of this user is taken as stale and removed; anything else under the name is
    // left alone and Open fails. Without the removal bind would fail with EADDRINUSE.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return false;
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  // bind creates the socket file with the umask applied, and 0777 without 0177 leaves 0600 from
  // the start. The old mask is put back whether or not bind succeeds.
  mode_t old = umask(0177);
  // Credentials are switched on before bind, so the socket has no name to send to until they are.
  bool ok = setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(old);
  if (!ok) {
    close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

bool CTaskbarReceiver::Receive(int timeoutMs, uint32_t* code, uint32_t* parameter) {
  if (fd_ < 0) return false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // The spare byte exposes an oversized datagram: one of 9 bytes gives n = 9 instead of passing
    // for a command of 8.
    uint8_t message[kTaskbarCommandSize + 1];
    iovec io{message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &header, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // Stays false when no credentials arrive, so such a datagram is dropped like one from another
    // user.
    bool fromUs = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        fromUs = credentials.uid == geteuid();
      }
    }
    if (!fromUs || n != static_cast<ssize_t>(kTaskbarCommandSize) || (header.msg_flags & MSG_TRUNC) != 0)
      continue;
    if (code != nullptr) *code = Le32(message);
    if (parameter != nullptr) *parameter = Le32(message + 4);
    return true;
  }
}

void CTaskbarReceiver::Close() {
  // Open sets the descriptor and the path only after bind succeeds, so a failed Open leaves
  // nothing here to unlink.
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
  fd_ = -1;
  path_.clear();
}

}  // namespace platform
