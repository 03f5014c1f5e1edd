// The certificate mover: a thread of the taskbar process that waits for
// slot events and copies every present token's certificates into the
// user's stores (end-entity certificates into MY with the suite's provider
// named as the holder of the key, CA certificates into CA, self-signed ones
// into ROOT once the user trusts them), deletes a token's MY copies when it
// goes, and on each round warns of a card about to expire and asks for a
// new PIN when a token wants one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/capi/cert_context.h"
#include "common/pkcs11/pkcs11_api.h"

inline constexpr size_t kMoverTableSize = 1024;
inline constexpr size_t kMoverRejectedSize = 1024;

// Stops a running mover (its certificates stay) and starts a new one.
void StartCertificatePolling();
// Stops the mover, waiting in steps of 1 s; after 60 steps it is left to
// end on its own (it then neither removes nor finalises). With remove the
// thread first deletes every certificate of the suite's provider from MY.
void StopCertificatePolling(bool remove);
bool CertificatePollingRunning();

// Records and registers one token certificate: nothing when the table holds
// it for that slot id already or is full.
void CertificateStoreAdd(CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label, uint8_t flag,
                         bool overwrite);
// The certificate-store sink of the directory look-up: the finds are
// recorded under the token's slot and never go to ROOT.
void CertificateStoreAddFound(CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label,
                              uint32_t value, int overwrite);
// Adds the certificate to the store of its kind with the key-provider
// information, the usage restriction and the label as friendly name and
// description. fromDirectory: a self-signed CA goes to CA, never ROOT.
void CertificateStoreRegister(CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label,
                              bool overwrite, bool fromDirectory);
// Deletes the certificate from MY when the suite's provider holds its key
// (a CA certificate never).
void CertificateStoreRemove(const uint8_t* der, size_t length);
// mode 0: every certificate of the suite's provider in MY; 1: those no
// present token holds.
void CertificateStoreRemoveAll(int mode);
// True when the certificate is to be offered for no purpose: [CSP]
// DisableNonRep set, not a CA, no extended key usage, and nonRepudiation
// in the first byte of its key usage.
bool CertificateStoreRestrictUsage(const capi::CCertContext& certificate);
bool CertificateStoreIsRejected(const capi::CCertContext& certificate);
void CertificateStoreAddRejected(const capi::CertContextPtr& certificate);
// The expiry warning for the token of a reader slot.
void CheckCardExpire(CK_SLOT_ID slot);

// The key-container name of a moved certificate: the thumbprint, a blank
// and the slot id in parentheses.
std::string CertificateContainerName(const capi::CCertContext& certificate, CK_SLOT_ID slot);
// AT_SIGNATURE for nonRepudiation or no key usage, else AT_KEYEXCHANGE.
uint32_t CertificateKeySpec(const capi::CCertContext& certificate);

// The question before a token's self-signed CA enters ROOT (yes only).
bool CertificateConfirmRoot(const capi::CCertContext& certificate);

// The table and the rejected list, for tests.
struct MoverEntry {
  long baseSlot;
  CK_SLOT_ID slot;
  uint32_t state;
  std::vector<uint8_t> der;
  std::string label;
  uint8_t flag;
};
std::vector<MoverEntry> CertificateMoverEntries();
size_t CertificateMoverRejectedCount();
// Rounds the mover finished since it started (tests wait on it).
uint32_t CertificateMoverRounds();
// Back to an empty table and rejected list (tests; the mover stopped).
void CertificateMoverResetForTest();
