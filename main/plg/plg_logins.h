// Which plug-in objects of the process hold the login of a token. A login
// belongs to the whole process (C_Logout ends it for every session), so a
// page that the allowed-servers list refuses may use only a login its own
// object made, or one the user let it use, and its logout ends the login
// only while no other object holds it. Records end when the token is seen
// logged out, and all of them when the module starts again.
#pragma once

#include <map>
#include <mutex>

#include "common/pkcs11/pkcs11_api.h"

enum class PlgLoginHold {
  kNone,
  // The object's own step logged the token in.
  kMade,
  // It uses a login that was there: an allowed page's command, or a refused
  // page the user let use it.
  kUses,
};

class CPlgLogins {
 public:
  // A new login: the records of the token's earlier one end.
  void Made(CK_SLOT_ID slot, const void* holder);
  // Keeps a record of kMade.
  void Uses(CK_SLOT_ID slot, const void* holder);
  PlgLoginHold HeldBy(CK_SLOT_ID slot, const void* holder);
  bool HeldByOthers(CK_SLOT_ID slot, const void* holder);
  void Drop(CK_SLOT_ID slot, const void* holder);
  // The token was seen logged out.
  void Ended(CK_SLOT_ID slot);
  // The holder goes.
  void Forget(const void* holder);

 private:
  struct Key {
    CK_SLOT_ID slot;
    const void* holder;
    bool operator<(const Key& other) const {
      return slot != other.slot ? slot < other.slot : holder < other.holder;
    }
  };
  // Under the lock: every record goes when the module started again since
  // the last look.
  void ForgetRestartsLocked();
  void EndedLocked(CK_SLOT_ID slot);

  std::mutex lock_;
  unsigned epoch_ = 0;
  std::map<Key, PlgLoginHold> holds_;
};

// The process's one record.
CPlgLogins& PlgLogins();
