// The single-sign-on transport: the channel block, the control segment with
// the channel mutex and the work and done events, and the per-client areas,
// all POSIX shared-memory objects of this user ("/<prefix>-<uid>-<key>-<word>",
// created exclusively with mode 0600, refused on open unless they are this
// user's with no access for others). The key is the user's secret, kept in
// the private temporary folder, so another user can neither guess the names
// nor take them first. The control segment carries the server's life lock:
// a record lock the server holds while it lives, so a dead server is seen
// at once and a new candidate can take over.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kSsoBlockSize = 65536;
inline constexpr size_t kSsoAreaSize = 404;

inline constexpr size_t kSsoKeyLength = 32;  // hex digits
inline constexpr char kSsoKeyFile[] = "sso-names";

// The user's name key: 32 hex digits in "sso-names" of the private
// temporary folder of the prefix, made at the first use (a whole new file
// linked into place, so no reader sees half of one). Empty when there is
// no private folder, or the file is not a private one of this user.
std::string SsoNameKey(std::string_view prefix);

// The name of one of the user's objects: "/<prefix>-<uid>-<key>-<word>";
// empty without a key. The first form reads the key.
std::string SsoObjectName(std::string_view prefix, std::string_view word);
std::string SsoObjectName(std::string_view prefix, std::string_view key, std::string_view word);
// The same with the key shown as "*", for trace lines.
std::string SsoShownName(std::string_view prefix, std::string_view word);

// A mapped shared-memory object of this user.
class CSharedMemory {
 public:
  CSharedMemory() = default;
  ~CSharedMemory() { Close(); }
  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  // A new object of exactly the size, zero-filled; false when the name is
  // taken.
  bool Create(const std::string& name, size_t size);
  // An existing object: only a regular object of this user, mode without
  // group or other bits, of exactly the size. errno EPERM for one that is
  // there but refused.
  bool Open(const std::string& name, size_t size);
  void Close();
  // Removes the name (the mappings stay); false when it is not ours.
  static bool Unlink(const std::string& name);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  int fd() const { return fd_; }
  bool Valid() const { return data_ != nullptr; }

 private:
  bool Map(int fd, size_t size);

  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Wait outcomes.
enum class SsoWait { kSignalled, kTimeout, kGiveUp, kFailed };

// The channel: the block, the control segment and the life lock.
class CSsoChannel {
 public:
  enum class Role { kNone, kServer, kClient };
  // Gives up a wait: the caller's stop flag.
  using GiveUp = std::function<bool()>;

  CSsoChannel() = default;
  ~CSsoChannel() { Leave(); }
  CSsoChannel(const CSsoChannel&) = delete;
  CSsoChannel& operator=(const CSsoChannel&) = delete;

  // Joins the channel of a live server (client), or, as a candidate when no
  // server lives, removes what a dead one left and serves (server). The
  // block's object name as traced (SsoShownName) goes into *blockName. An
  // object under one of the names that is not a private one of this user
  // is never joined, replaced nor removed: the role is none at once and
  // foreignObject() says so.
  Role Join(std::string_view prefix, bool candidate, std::string* blockName);
  bool foreignObject() const { return foreign_; }
  // The key the names were made with at the join: the channel's areas are
  // named with it, so a new key of the private folder later (a new folder)
  // never parts a server from its clients.
  const std::string& key() const { return key_; }
  // A server removes the names and lets go of its life lock.
  void Leave();
  Role role() const { return role_; }
  // A client: whether the server still holds its life lock.
  bool ServerAlive() const;

  uint8_t* block() const { return block_.data(); }

  // Client: one exchange. LockChannel takes the channel mutex within the
  // bound (false otherwise); Exchange hands the request written into the
  // block to the server and waits for the reply to this very request.
  bool LockChannel(int timeoutMs);
  void UnlockChannel();
  SsoWait Exchange(int replyBoundMs);

  // Server: waits for a request (GiveUp polled between slices), then marks
  // the reply done.
  SsoWait WaitForWork(const GiveUp& giveUp);
  void Reply();

 private:
  struct Control;
  bool Serve(std::string_view prefix);
  bool Attach(std::string_view prefix);
  Control* control() const;
  pid_t LockHolder() const;

  Role role_ = Role::kNone;
  bool foreign_ = false;
  std::string key_, blockName_, controlName_;
  CSharedMemory block_, control_;
  uint32_t taken_ = 0;  // server: the sequence of the request taken
};

// A client's area: the 404-byte slot-event queue, its mutex and its event.
class CSsoArea {
 public:
  CSsoArea() = default;
  ~CSsoArea() { Close(); }
  CSsoArea(const CSsoArea&) = delete;
  CSsoArea& operator=(const CSsoArea&) = delete;

  // Server: a fresh area for the process (a stale one of ours goes first),
  // named with the channel's key.
  bool Create(std::string_view prefix, std::string_view key, pid_t pid);
  // Client: the area the server made for the process.
  bool Open(std::string_view prefix, std::string_view key, pid_t pid);
  // Server: closes and removes the name.
  void Remove();
  void Close();
  bool Valid() const { return memory_.Valid(); }
  pid_t pid() const { return pid_; }

  // The 404 bytes.
  uint8_t* data() const { return memory_.data(); }
  bool Lock();
  void Unlock();
  void SetEvent();
  void ResetEvent();
  // Waits for the event (auto-reset), slice by slice until giveUp says so.
  SsoWait WaitEvent(const CSsoChannel::GiveUp& giveUp);

 private:
  struct Sync;
  Sync* sync() const;

  pid_t pid_ = 0;
  std::string name_;
  CSharedMemory memory_;
};

}  // namespace platform
