// The reader factory and the combined reader list.
#include <cstring>
#include <new>

#include "common/base/trace.h"
#include "p11/card/reader.h"
#include "p11/card/reader_ctapi.h"
#include "p11/card/reader_pcsc.h"

CReaderListSeries::CReaderListSeries() { CReaderPCSC::BeginListSeries(); }
CReaderListSeries::~CReaderListSeries() { CReaderPCSC::EndListSeries(); }

CReaderPresenceRound::CReaderPresenceRound() : owner_(CReaderPCSC::BeginPresenceRound()) {}
CReaderPresenceRound::~CReaderPresenceRound() { CReaderPCSC::EndPresenceRound(owner_); }

std::unique_ptr<CReader> CReader::Create(const char* name) {
  // Null comes back for a missing or empty name and also when memory runs out, as the allocation
  // does not throw.
  if (name == nullptr || name[0] == '\0') return nullptr;
  // The comma alone decides the kind of reader.
  if (std::strchr(name, ',') != nullptr)
    return std::unique_ptr<CReader>(new (std::nothrow) CReaderCTAPI(name));
  return std::unique_ptr<CReader>(new (std::nothrow) CReaderPCSC(name));
}

// The PC/SC names, then the terminal names where the PC/SC list's closing
// NUL was, then one closing NUL.
CK_RV CReader::ListReaders(char* buffer, size_t* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  size_t pcscSize = *size;
  if (CReaderPCSC::ListReaders(buffer, &pcscSize) != CKR_OK) {
    Trace("Reader - Failed to list PC/SC readers");
    pcscSize = 0;
  }
  // A list "A", "B" takes 5 bytes with its closing NUL, so names is 4 and the terminals start at
  // offset 4, over that NUL. With 20 bytes of room they get 15, the last byte being kept for the
  // new closing NUL.
  size_t names = pcscSize > 0 ? pcscSize - 1 : 0;
  size_t terminals = buffer != nullptr && *size > names + 1 ? *size - names - 1 : 0;
  CK_RV rv = CReaderCTAPI::ListReaders(buffer != nullptr ? buffer + names : nullptr, &terminals);
  if (rv != CKR_OK) {
    Trace("Reader - Failed to list CT-API readers");
    terminals = 0;
  }
  names += terminals;
  if (buffer != nullptr) {
    if (names + 1 > *size) return CKR_BUFFER_TOO_SMALL;
    buffer[names] = '\0';
  }
  *size = names + 1;
  // A CT-API failure is returned even though the PC/SC names are listed; a PC/SC failure only
  // shows in the trace.
  return rv;
}

bool CReader::ListCanNameReaders() {
  if (CReaderPCSC::ListingEnabled()) return true;
  // A size query without a buffer is enough to learn whether there are names.
  size_t terminals = 0;
  return CReaderCTAPI::ListReaders(nullptr, &terminals) == CKR_OK && terminals > 0;
}
