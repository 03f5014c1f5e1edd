// The command channel to the taskbar process: a datagram Unix socket in the
// user's private folder. A command is 8 bytes, little-endian: u32 code,
// u32 parameter. The receiver takes commands only from its own user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform {

inline constexpr size_t kTaskbarCommandSize = 8;
// How long a post waits for a receiver that takes no more for now (its
// queue is full, so its socket fills): the suite's own senders never block,
// they wait this long and then give the command up.
inline constexpr int kTaskbarPostWaitMs = 2000;

enum class TaskbarPostResult { kPosted, kNoReceiver, kFull };

// The socket path for the product in the prefix's private folder; empty when
// there is no private folder or the path would not fit a socket address.
std::string TaskbarChannelPath(std::string_view prefix, std::string_view productName);

// The claim of the user's one taskbar process: an exclusive lock on
// <channel>.lock, taken from the process's first moment (before it binds the
// channel), so that a second start ends at once and setup finds a taskbar
// that does not listen yet. False when another process holds it.
bool TaskbarClaimTake(const std::string& channelPath, CFd* claim);

// The process that holds the claim, read from the kernel's lock table (the
// lock file must be this user's own); 0 when none does.
pid_t TaskbarClaimHolder(const std::string& channelPath);

class CTaskbarSender {
 public:
  CTaskbarSender() = default;
  ~CTaskbarSender() { Close(); }
  CTaskbarSender(const CTaskbarSender&) = delete;
  CTaskbarSender& operator=(const CTaskbarSender&) = delete;

  // True when a receiver listens at the path (the connection is kept).
  bool Connect(const std::string& path);
  // Sends over the kept connection; when the receiver has gone (or was
  // restarted) connects once more and sends again. While the receiver's
  // socket is full it waits for room up to waitMs: kFull when none came.
  TaskbarPostResult Send(const std::string& path, uint32_t code, uint32_t parameter,
                         int waitMs = kTaskbarPostWaitMs);
  bool Post(const std::string& path, uint32_t code, uint32_t parameter) {
    return Send(path, code, parameter) == TaskbarPostResult::kPosted;
  }
  void Close();

 private:
  int fd_ = -1;
};

class CTaskbarReceiver {
 public:
  CTaskbarReceiver() = default;
  ~CTaskbarReceiver() { Close(); }
  CTaskbarReceiver(const CTaskbarReceiver&) = delete;
  CTaskbarReceiver& operator=(const CTaskbarReceiver&) = delete;

  // Binds the path (a stale socket of this user there is replaced), mode 0600.
  bool Open(const std::string& path);
  // Waits up to timeoutMs for the next command of this user; commands of
  // other users and datagrams of another size are dropped.
  bool Receive(int timeoutMs, uint32_t* code, uint32_t* parameter);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform
