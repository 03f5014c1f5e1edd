// LDAP certificate look-up: the system's LDAP client library (OpenLDAP's
// libldap) bound at run time with a use count, anonymous subtree searches
// for "userCertificate;binary" values, filter templates filled per
// certificate, and the directories of [Directory] whose finds are handed to
// the host's certificate-store sink.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "common/pkcs11/pkcs11_api.h"

struct CertItem;

// The client library's own handle types, declared opaque under its names.
struct ldap;
struct ldapmsg;
struct berelement;
using LdapConnection = struct ldap;
using LdapMessage = struct ldapmsg;
using LdapBerElement = struct berelement;

// One counted value, laid out as the library's struct berval.
struct LdapValue {
  unsigned long length;
  char* data;
};

constexpr int kLdapNotCallable = 80;
constexpr int kLdapScopeSubtree = 2;
constexpr int kLdapResultSearchEntry = 100;
constexpr int kLdapOptionProtocolVersion = 0x0011;
constexpr int kLdapOptionNetworkTimeout = 0x5005;
constexpr int kLdapVersion3 = 3;
constexpr size_t kLdapKeyDigestLength = 20;
constexpr size_t kLdapFieldSize = 256;
constexpr int kLdapMaxDirectories = 100;

// The library's entry points, as it declares them.
namespace ldapfn {
using Open = LdapConnection* (*)(const char* host, int port);
using Unbind = int (*)(LdapConnection*);
using SetOption = int (*)(LdapConnection*, int option, const void* value);
using Search = int (*)(LdapConnection*, const char* base, int scope, const char* filter, char** attributes,
                       int attributesOnly);
using Result = int (*)(LdapConnection*, int messageId, int all, struct timeval* timeout,
                       LdapMessage** result);
using FirstEntry = LdapMessage* (*)(LdapConnection*, LdapMessage*);
using NextEntry = LdapMessage* (*)(LdapConnection*, LdapMessage*);
using CountEntries = int (*)(LdapConnection*, LdapMessage*);
using FirstAttribute = char* (*)(LdapConnection*, LdapMessage*, LdapBerElement**);
using NextAttribute = char* (*)(LdapConnection*, LdapMessage*, LdapBerElement*);
using GetValuesLen = LdapValue** (*)(LdapConnection*, LdapMessage*, const char*);
using ValueFreeLen = void (*)(LdapValue**);
using MsgFree = int (*)(LdapMessage*);
using MemFree = void (*)(void*);
using BerFree = void (*)(LdapBerElement*, int freeBuffer);
using Initialize = int (*)(LdapConnection** connection, const char* uri);
}  // namespace ldapfn

// Library binding: 0 when the library and its twelve functions are bound
// (one use more), non-zero otherwise.
int LdapLoadLibrary();
// One use less; the library is freed when none is left.
void LdapUnloadLibrary();
// The uses counted now (for tests).
int LdapUseCount();
// The file the binding loads (tests point it elsewhere); null restores the
// default.
void LdapSetLibraryName(const char* name);
// Bounds of a connect and of each wait for a search message, in seconds
// (defaults 10 and 60).
void LdapSetTimeouts(int connectSeconds, int resultSeconds);

// "ldap://host[:port][/...]" (port 389) or "ldaps://host[:port][/...]"
// (TLS, port 636); null when the address is bad or the
// connection failed (the use taken for it is given back then).
LdapConnection* LdapOpen(const char* address);
// Unbinds and drops one use, also for a null connection.
void LdapClose(LdapConnection* connection);

// One wrapper per bound function: without a connection, or while the
// function is not bound, nothing is called and the failure value is
// returned (kLdapNotCallable, null or 0).
int LdapSearch(LdapConnection* connection, const char* base, int scope, const char* filter, char** attributes,
               int attributesOnly);
int LdapResult(LdapConnection* connection, int messageId, int all, struct timeval* timeout,
               LdapMessage** result);
LdapMessage* LdapFirstEntry(LdapConnection* connection, LdapMessage* result);
LdapMessage* LdapNextEntry(LdapConnection* connection, LdapMessage* entry);
int LdapCountEntries(LdapConnection* connection, LdapMessage* result);
char* LdapFirstAttribute(LdapConnection* connection, LdapMessage* entry, LdapBerElement** position);
char* LdapNextAttribute(LdapConnection* connection, LdapMessage* entry, LdapBerElement* position);
LdapValue** LdapGetValuesLen(LdapConnection* connection, LdapMessage* entry, const char* attribute);
int LdapValueFreeLen(LdapValue** values);

// Receives each certificate value with its entry's text; 0 stops the
// search after the current message. A last call with nulls and 0 ends it.
using LdapCertificateCallback = int (*)(void* context, const char* entryText, const uint8_t* der,
                                        size_t length);
// The number of certificate values handed to the callback.
int LdapSearchCertificates(LdapConnection* connection, const char* base, const char* filter,
                           LdapCertificateCallback callback, void* context);

// The template with its first placeholder filled for the certificate, as a
// malloc'd text the caller frees; null when it cannot be filled. The card
// serial number comes from the host's card-serial source and is escaped as
// a filter value.
char* LdapExpandFilter(CK_SLOT_ID slot, const CertItem* certificate, const char* filterTemplate);
// SHA-1 of the RSAPublicKey encoding; the output is left as it is when the
// key cannot be decoded.
void LdapKeyDigest(const CertItem* certificate, uint8_t digest[kLdapKeyDigestLength]);

// One configured directory.
struct LdapDirectory {
  char address[kLdapFieldSize] = {};
  char searchBase[kLdapFieldSize] = {};
  char filter[kLdapFieldSize] = {};
  LdapConnection* connection = nullptr;
  LdapDirectory* next = nullptr;
};

// The process-wide list of the machine file's [Directory] entries.
void LdapLoadDirectories();
void LdapFreeDirectories();
// The directories of the list, in order (for tests).
const LdapDirectory* LdapDirectories();
// Searches every directory for the token certificate's related
// certificates and hands them to the certificate-store sink.
void LdapSearchAll(CK_SLOT_ID slot, const uint8_t* der, size_t length);

// One certificate of a search: the token certificate is the root, its
// same-key chain holds the finds with its key digest, its next-group chain
// the first find of each other key, whose same-key chain holds the rest.
struct LdapResultNode {
  CertItem* certificate = nullptr;
  uint8_t keyDigest[kLdapKeyDigestLength] = {};
  LdapResultNode* nextGroup = nullptr;
  LdapResultNode* sameKey = nullptr;
};

LdapDirectory* LdapAddDirectory(const char* value);
void LdapSearchDirectory(const LdapDirectory& directory, CK_SLOT_ID slot, const uint8_t* der, size_t length);
LdapResultNode* LdapNewResultNode(const uint8_t* der, size_t length);
void LdapInsertResult(LdapResultNode* root, LdapResultNode* node);
void LdapFreeResults(LdapResultNode* node);
int LdapOnCertificateFound(void* root, const char* entryText, const uint8_t* der, size_t length);
void LdapRegisterResults(CK_SLOT_ID slot, const LdapResultNode* root);
