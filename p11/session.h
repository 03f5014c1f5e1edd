// A PKCS #11 session: what the handle stores need of it. Sessions grow their
// operations in session.cpp.
#pragma once
#include "common/pkcs11.h"

class CSession {
 public:
  explicit CSession(CK_SLOT_ID slot) : slot_(slot) {}
  virtual ~CSession() = default;
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  CK_SLOT_ID GetSlotId() const { return slot_; }

 private:
  CK_SLOT_ID slot_;
};
