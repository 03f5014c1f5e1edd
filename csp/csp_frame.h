// What every provider function shares: the reference-counted load of the
// [Csp] settings and of the client wrapper, the last error, and the frame
// of a call (its opening and closing trace lines, its handles resolved,
// the context's lock held for the call's length, a BOOL result).
#pragma once

#include <cstdint>
#include <string>

#include "csp/csp_handles.h"

// ---- settings and load ----

struct CspSettings {
  bool useCritical = false;
  bool deleteAtNewKeySet = false;
  bool loadMyself = true;
  std::string winlogonUser;  // at most 255 characters
};

// The settings read at the last load.
CspSettings CspGetSettings();
// Adds a load; the first one reads the settings, loads the own file once
// more when "LoadMyself" is on (one more load that is never taken away)
// and initialises the wrapper. Always true.
bool CspLoad();
// Takes a load away; the last one finalises the wrapper. False when none
// was left.
bool CspUnload();
uint32_t CspLoadCount();
// Back to no load at all, the wrapper finalised when a load initialised it
// and the settings at their defaults (tests).
void CspResetLoadForTest();

// ---- last error ----

// Sets the thread's last error, and the caller's through the setter its
// provider table handed over.
void CspSetLastError(DWORD code);
DWORD CspGetLastError();
void CspSetCallerLastError(void (*setter)(DWORD code));

// The pause between two looks at an absent token; tests replace it.
using CspPauseFunction = void (*)(uint32_t milliseconds);
void CspSetPauseForTest(CspPauseFunction pause);
void CspPause(uint32_t milliseconds);

// ---- the frame ----

// The provider functions, in the export order.
enum class CspFunction {
  kAcquireContext,
  kCreateHash,
  kDecrypt,
  kDeriveKey,
  kDestroyHash,
  kDestroyKey,
  kDuplicateHash,
  kDuplicateKey,
  kEncrypt,
  kExportKey,
  kGenKey,
  kGenRandom,
  kGetHashParam,
  kGetKeyParam,
  kGetProvParam,
  kGetUserKey,
  kHashData,
  kHashSessionKey,
  kImportKey,
  kReleaseContext,
  kSetHashParam,
  kSetKeyParam,
  kSetProvParam,
  kSignHash,
  kVerifySignature,
};

// One provider call: traces the opening line when made and the closing
// line when it goes, with "OK" or the text of the last error; the context
// it resolved is released first.
class CCspCall {
 public:
  explicit CCspCall(CspFunction function);
  ~CCspCall();
  CCspCall(const CCspCall&) = delete;
  CCspCall& operator=(const CCspCall&) = delete;

  // Null, traced with NTE_BAD_UID, for a handle that is not live.
  CspContext* Context(HCRYPTPROV handle);
  // The same for keys (NTE_BAD_KEY) and hashes (NTE_BAD_HASH), which
  // answer only through the context that made them (Context() first).
  CspKey* Key(HCRYPTKEY handle);
  CspHash* Hash(HCRYPTHASH handle);
  const CspContextRef& context() const { return context_; }
  const CspKeyRef& key() const { return key_; }
  const CspHashRef& hash() const { return hash_; }
  // Lets the context go before the call ends (a release deletes it).
  void DropContext();
  // The call shows no dialog (a context acquired silent); Context() sets
  // it from the context's flags.
  void SetSilent(bool silent);

  // "CSP - Unsupported flag 0x%x" with NTE_BAD_FLAGS.
  bool RefuseFlags(DWORD flags);
  // Sets the error and answers false.
  bool Fail(DWORD code);
  // The call's answer; the closing line follows when the call goes.
  capi::BOOL Result(bool ok);

 private:
  CspFunction function_;
  bool ok_ = false;
  bool silent_ = false;
  CspContextRef context_;
  CspKeyRef key_;
  CspHashRef hash_;
};

// The texts of a function's trace lines (tests).
const char* CspOpeningLine(CspFunction function);
std::string CspClosingLine(CspFunction function, const char* outcome);
