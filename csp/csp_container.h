// Containers and keys: a container is a PKCS #11 slot named by one of the
// container-name forms, and a key pair in it is found on the token by its
// certificate, its CKA_ID or its usage. Also the soft token made for a new
// container, the enumeration of containers, the deletion of a key set, the
// smart-card logon certificate and the byte order of integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "csp/csp_handles.h"

// "\\.\" (two backslashes, a full stop and a backslash): the reader form
// and the names of Windows logon.
inline constexpr const char* kCspReaderPrefix = "\\\\.\\";
inline constexpr size_t kCspLabelLength = 32;
inline constexpr size_t kCspIdLength = 32;
inline constexpr uint8_t kCspNonRepudiation = 0x40;

// The forms of a container name, in the order they are tested.
enum class CspNameForm { kNone, kReader, kSlotNumber, kLabel };
CspNameForm CspGetNameForm(const char* name);
// The label text of a "\" label "\" identifier name.
std::string CspNameLabel(const char* name);
// The container's identifier, used as CKA_ID: the text after the second
// backslash of a name that begins with one and holds another, else the
// whole name.
std::string CspContainerIdentifier(const char* name);
// The token label rule: the text matches a label field that is the text,
// or the text followed by blanks; a text longer than the field never
// matches.
bool CspLabelMatches(const std::string& text, const CK_UTF8CHAR* field, size_t fieldLength);

// C_GetSlotList's slots (with tokens only, or all); empty on failure.
std::vector<CK_SLOT_ID> CspSlotList(bool tokenPresent);

// The slot a name selects (not checked to exist for the slot-number form).
bool CspGetContainerSlot(const char* name, CK_SLOT_ID* slot);
// The same, or for a "\" label "\" name no token has, a new soft token
// with that label.
bool CspCreateContainerToken(const char* name, CK_SLOT_ID* slot);
// Steps through the slots with tokens; kCspNoSlot gives the first.
bool CspGetNextSlot(CK_SLOT_ID* slot);
// Moves to the partner slot of a reader's group and opens a read/write
// session there; 0 when none opens (the slot has moved all the same).
CK_SESSION_HANDLE CspOpenNextSlotSession(CK_SLOT_ID* slot);

// The key search (certificate, identifier and usage passes, on the
// partner slot too for reader slots). A key found on the partner slot
// leaves the context there; a search that finds nothing leaves it on its
// slot with a fresh session.
bool CspFindContainerKey(CspContext& context, DWORD keySpec, bool wantPrivate, CK_OBJECT_HANDLE* object);
// The certificate of a key, kept in the context.
bool CspGetContainerCertificate(CspContext& context, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* certificate);
// Whether the first certificate with the key's CKA_ID is a CA certificate
// (in a session of its own on the session's slot).
bool CspIsKeyOfCaCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
// A smart-card logon certificate whose user principal name is [Csp]
// WinlogonUser (any case), or any when that is empty.
bool CspIsWinlogonCertificate(const uint8_t* der, size_t length);

// The next container name ("\" label "\" CKA_ID) over the slots with
// tokens; false when none is left or a token call fails.
bool CspEnumContainers(char* name, size_t size, CK_SESSION_HANDLE* session, CK_SLOT_ID* slot);
// Deletes the container's certificates (the keys stay); always true.
bool DeleteKeySet(CspContext& context);

// Integers cross between PKCS #11 (most significant byte first) and
// CryptoAPI (least significant first) reversed in place.
uint8_t* CspReverseBytes(uint8_t* bytes, size_t length);
