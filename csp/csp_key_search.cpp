// The key search of a container and the certificate of its key.
#include <strings.h>

#include <cstring>
#include <vector>

#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/capi/helper_csp.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "csp/csp_container.h"
#include "csp/csp_frame.h"

namespace {

// Handles fetched per call. Twenty objects arrive as 16 and then 4, and a further call that
// returns none ends the loop.
constexpr size_t kFindChunk = 16;
constexpr size_t kUpnSize = 256;

using Bytes = std::vector<uint8_t>;

// Every object the template finds; a search never stays open, so the
// session is free for the lookups that follow.
std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count) {
  CWrapperPkcs11& w = WrapperPkcs11();
  std::vector<CK_OBJECT_HANDLE> found;
  // A search that cannot start looks the same to callers as one that finds nothing.
  if (w.FindObjectsInit(session, search, count) != CKR_OK) return found;
  CK_OBJECT_HANDLE chunk[kFindChunk];
  CK_ULONG got = 0;
  while (w.FindObjects(session, chunk, kFindChunk, &got) == CKR_OK && got > 0) {
    found.insert(found.end(), chunk, chunk + std::min<CK_ULONG>(got, kFindChunk));
  }
  // PKCS#11 allows one active search per session, so without this the next FindObjectsInit on the
  // session would fail.
  w.FindObjectsFinal(session);
  return found;
}

// A value read whole (its length first); empty when it cannot be read.
Bytes ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE attribute = {type, nullptr, 0};
  // The first call passes no buffer and gets the length only. CK_UNAVAILABLE_INFORMATION is the
  // largest CK_ULONG and must be caught before it is used as a size to allocate.
  if (WrapperPkcs11().GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen == 0)
    return {};
  Bytes value(attribute.ulValueLen);
  attribute.pValue = value.data();
  if (WrapperPkcs11().GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return {};
  // The second call may report fewer bytes than the first; cutting to that count keeps filler
  // zeros out of the DER data.
  value.resize(std::min<size_t>(attribute.ulValueLen, value.size()));
  return value;
}

// A CKA_ID of at most 32 bytes.
bool ReadId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Bytes* id) {
  uint8_t bytes[kCspIdLength] = {};
  CK_ATTRIBUTE attribute = {CKA_ID, bytes, sizeof bytes};
  // A longer ID does not fit the buffer and fails the read. An object with an empty ID succeeds
  // and gives an empty result, so callers must not take true to mean that an ID exists.
  if (WrapperPkcs11().GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return false;
  id->assign(bytes, bytes + std::min<size_t>(attribute.ulValueLen, sizeof bytes));
  return true;
}

bool EndsWithParenthesis(const std::string& name) { return !name.empty() && name.back() == ')'; }

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool IsReaderName(const std::string& name) { return name.rfind(kCspReaderPrefix, 0) == 0; }

// A moved certificate's name ends in its slot; the card may have moved to
// another reader since, so such a name is compared by its thumbprint
// alone.
bool NameMatchesCertificate(const std::string& name, CK_SLOT_ID slot, const Bytes& der) {
  const int number = EndsWithParenthesis(name) ? 0 : static_cast<int>(slot);
  return CertItemMatchThumbprint(name.c_str(), number, der.data(), der.size());
}

// A reader name asks only for a logon certificate and ignores the key spec. Other names must match
// the certificate first; then its key usage decides: with non-repudiation it serves AT_SIGNATURE,
// without it AT_KEYEXCHANGE.
bool CertificateQualifies(const std::string& name, CK_SLOT_ID slot, DWORD keySpec, const Bytes& der) {
  if (IsReaderName(name)) return CspIsWinlogonCertificate(der.data(), der.size());
  if (!NameMatchesCertificate(name, slot, der)) return false;
  // The thumbprint already singles out one certificate, so either key spec leads to the same key.
  if (EndsWithParenthesis(name)) return true;
  const bool nonRepudiation = CertItemHasKeyUsageDer(der.data(), der.size(), kCspNonRepudiation);
  if (keySpec == capi::AT_SIGNATURE) return nonRepudiation;
  if (keySpec == capi::AT_KEYEXCHANGE) return !nonRepudiation;
  return false;
}

// The first certificate that qualifies and has a key of the wanted half wins. One without such a
// key, a lone certificate for instance, is passed over.
bool ByCertificate(CspContext& context, DWORD keySpec, bool wantPrivate, CK_OBJECT_HANDLE* object) {
  const std::string& name = *context.containerName;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_BBOOL onToken = CK_TRUE;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                           {CKA_TOKEN, &onToken, sizeof onToken}};
  for (CK_OBJECT_HANDLE certificate : FindAll(context.session, search, 2)) {
    const Bytes der = ReadValue(context.session, certificate, CKA_VALUE);
    if (der.empty() || !CertificateQualifies(name, context.slot, keySpec, der)) continue;
    CK_OBJECT_HANDLE key = 0;
    if (!HelperPkcs11FindKeyById(context.session, certificate, wantPrivate, &key)) continue;
    // Stored only once the key is found, so a candidate that was passed over leaves the context's
    // certificate as it was.
    context.certificate = der;
    *object = key;
    return true;
  }
  return false;
}

// The key spec plays no part here: the first key of the wanted half with the container's
// identifier is taken.
bool ById(CspContext& context, bool wantPrivate, CK_OBJECT_HANDLE* object) {
  const std::string id = CspContainerIdentifier(context.containerName->c_str());
  CK_OBJECT_CLASS keyClass = wantPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  CK_BBOOL onToken = CK_TRUE;
  // CK_ATTRIBUTE has no const pointer, hence the cast; a search template is only read.
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_TOKEN, &onToken, sizeof onToken},
                           {CKA_ID, const_cast<char*>(id.data()), id.size()}};
  const std::vector<CK_OBJECT_HANDLE> found = FindAll(context.session, search, 3);
  if (found.empty()) return false;
  *object = found.front();
  return true;
}

// The attributes mirror those CspGenKeyPair sets. A signature key may sign but neither unwrap nor
// decrypt; an exchange key may sign and unwrap. For the public half, verify, wrap and encrypt take
// their places.
bool ByUsage(CspContext& context, DWORD keySpec, bool wantPrivate, CK_OBJECT_HANDLE* object) {
  CK_OBJECT_CLASS keyClass = wantPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE search[5] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {wantPrivate ? CKA_SIGN : CKA_VERIFY, &yes, sizeof yes}};
  CK_ULONG count = 3;
  if (keySpec == capi::AT_SIGNATURE) {
    search[count++] = {wantPrivate ? CKA_UNWRAP : CKA_WRAP, &no, sizeof no};
    search[count++] = {wantPrivate ? CKA_DECRYPT : CKA_ENCRYPT, &no, sizeof no};
  } else {
    // Decryption is left out of the exchange search because generation leaves that attribute to
    // the token, so its value can differ.
    search[count++] = {wantPrivate ? CKA_UNWRAP : CKA_WRAP, &yes, sizeof yes};
  }
  for (CK_OBJECT_HANDLE key : FindAll(context.session, search, count)) {
    // A key that belongs to a CA certificate can have the same usage attributes, and without this
    // test it could be taken for the user's key.
    if (!CspIsKeyOfCaCertificate(context.session, key)) {
      *object = key;
      return true;
    }
  }
  return false;
}

// The searches run from the most exact to the loosest, and the first hit ends the pass.
bool SearchPass(CspContext& context, DWORD keySpec, bool wantPrivate, CK_OBJECT_HANDLE* object) {
  const std::string& name = *context.containerName;
  if (ByCertificate(context, keySpec, wantPrivate, object)) return true;
  // Such a name stands for one certificate. Going on to identifier or usage could return a key
  // that has nothing to do with it.
  if (EndsWithParenthesis(name)) return false;
  if (ById(context, wantPrivate, object)) return true;
  // The "\" label "\" form has its identifier; names that begin with two
  // backslashes (Windows logon) and plain names go on to the usage.
  const bool labelForm = CspGetNameForm(name.c_str()) == CspNameForm::kLabel && name[1] != '\\';
  return !labelForm && ByUsage(context, keySpec, wantPrivate, object);
}

// A failed open leaves 0 in the context, the mark for no session, so the closed handle is not used
// again.
void Reopen(CspContext& context) {
  CWrapperPkcs11& w = WrapperPkcs11();
  if (context.session != 0) w.CloseSession(context.session);
  CK_SESSION_HANDLE session = 0;
  if (w.OpenSession(context.slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    session = 0;
  context.session = session;
}

}  // namespace

// The first pass searches the context's slot, the second the partner slot after a move. On success
// the context stays where the key was found, since the handle is valid only there; on failure it
// goes back to the slot it came with.
bool CspFindContainerKey(CspContext& context, DWORD keySpec, bool wantPrivate, CK_OBJECT_HANDLE* object) {
  if (!context.containerName || context.containerName->size() < 4) return false;
  const CK_SLOT_ID remembered = context.slot;
  for (int pass = 0; pass < 2; ++pass) {
    if (SearchPass(context, keySpec, wantPrivate, object)) return true;
    // Slot 0 and the slots from kFirstSoftSlot on are not exchanged for a partner, and after the
    // second pass there is no further move.
    if (pass > 0 || context.slot == 0 || context.slot >= kFirstSoftSlot) continue;
    CK_SLOT_ID partner = context.slot;
    const CK_SESSION_HANDLE session = CspOpenNextSlotSession(&partner);
    // Without a partner session the old one is still open and in place; leaving the loop goes
    // straight to the restoring steps.
    if (session == 0) break;
    WrapperPkcs11().CloseSession(context.session);
    context.session = session;
    context.slot = partner;
  }
  context.slot = remembered;
  // The session may belong to the partner by now, so it is opened anew after the slot is restored.
  Reopen(context);
  return false;
}

// Candidates are the certificates that share the key's CKA_ID. One that fits the container name is
// preferred; otherwise the first that is not a CA certificate serves. A success also puts the
// certificate's data into the context.
bool CspGetContainerCertificate(CspContext& context, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* certificate) {
  const char* name = context.containerName ? context.containerName->c_str() : nullptr;
  Trace("CSP - Get certificate for %s", name != nullptr ? name : "<null>");
  if (name == nullptr || std::strlen(name) < 4) {
    Trace("CSP - Bad container name");
    return false;
  }
  Bytes id;
  if (!ReadId(context.session, key, &id)) {
    Trace("CSP - Failed to get CKA_ID");
    return false;
  }
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE search[] = {{CKA_ID, id.data(), id.size()},
                           {CKA_CLASS, &certificateClass, sizeof certificateClass}};
  CWrapperPkcs11& w = WrapperPkcs11();
  if (w.FindObjectsInit(context.session, search, 2) != CKR_OK) return false;
  CK_OBJECT_HANDLE taken = 0, firstEndEntity = 0;
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG got = 0;
  // One handle is fetched at a time, so the search can stop at the first match. It stays open
  // meanwhile: values may be read from this session, but no second search may start on it until
  // FindObjectsFinal.
  while (taken == 0 && w.FindObjects(context.session, &found, 1, &got) == CKR_OK && got == 1) {
    const Bytes der = ReadValue(context.session, found, CKA_VALUE);
    if (der.empty()) continue;
    // Noted before the name is compared, so a certificate that does not match can still serve as
    // the fallback.
    if (firstEndEntity == 0 && !CertItemIsCaDer(der.data(), der.size())) firstEndEntity = found;
    if (IsReaderName(name)) {
      if (CspIsWinlogonCertificate(der.data(), der.size())) {
        Trace("CSP - Found winlogon certificate");
        taken = found;
      }
    } else if (NameMatchesCertificate(name, context.slot, der)) {
      Trace("CSP - Found certificate");
      taken = found;
    }
  }
  if (taken == 0 && firstEndEntity != 0) {
    Trace("CSP - Failed to find matching certificate, will take first instead");
    taken = firstEndEntity;
  }
  if (taken != 0) {
    // The data read in the loop is gone by now, and the fallback may be an earlier object than the
    // last one read, so the value is read again.
    context.certificate = ReadValue(context.session, taken, CKA_VALUE);
    *certificate = taken;
  }
  w.FindObjectsFinal(context.session);
  return taken != 0;
}

// False also covers what cannot be read, so a key without a certificate, or one whose lookup
// fails, counts as an ordinary key. If several certificates share the ID, the first one found
// decides.
bool CspIsKeyOfCaCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_SESSION_INFO info{};
  Bytes id;
  if (w.GetSessionInfo(session, &info) != CKR_OK || !ReadId(session, key, &id)) return false;
  CK_SESSION_HANDLE own = 0;
  // The lookup runs in a session of its own on the same slot, so it works even while the caller
  // has a search active.
  if (w.OpenSession(info.slotID, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK)
    return false;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                           {CKA_ID, id.data(), id.size()}};
  bool ca = false;
  const std::vector<CK_OBJECT_HANDLE> certificates = FindAll(own, search, 2);
  if (!certificates.empty()) {
    const Bytes der = ReadValue(own, certificates.front(), CKA_VALUE);
    ca = !der.empty() && CertItemIsCaDer(der.data(), der.size());
  }
  w.CloseSession(own);
  return ca;
}

// A certificate without a logon UPN does not qualify. If no user is set, any UPN will do;
// otherwise it must equal the setting, with letter case ignored.
bool CspIsWinlogonCertificate(const uint8_t* der, size_t length) {
  char upn[kUpnSize] = {};
  if (!HelperCspGetLogonUpn(der, length, upn, sizeof upn)) return false;
  const std::string user = CspGetSettings().winlogonUser;
  return user.empty() || strcasecmp(user.c_str(), upn) == 0;
}
