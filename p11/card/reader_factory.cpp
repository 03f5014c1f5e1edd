// The reader factory and the combined reader list.
#include <cstring>
#include <new>

#include "common/trace.h"
#include "p11/card/reader.h"
#include "p11/card/reader_pcsc.h"

std::unique_ptr<CReader> CReader::Create(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  // CT-API terminals ("port,number,library") have no reader kind in this
  // module yet; such a name makes no reader.
  if (std::strchr(name, ',') != nullptr) return nullptr;
  return std::unique_ptr<CReader>(new (std::nothrow) CReaderPCSC(name));
}

CK_RV CReader::ListReaders(char* buffer, size_t* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  size_t pcscSize = *size;
  if (CReaderPCSC::ListReaders(buffer, &pcscSize) != CKR_OK) {
    Trace("Reader - Failed to list PC/SC readers");
    pcscSize = 0;
  }
  // The PC/SC list's closing NUL goes; the terminal list would follow here.
  size_t names = pcscSize > 0 ? pcscSize - 1 : 0;
  if (buffer != nullptr) {
    if (names + 1 > *size) return CKR_BUFFER_TOO_SMALL;
    buffer[names] = '\0';
  }
  *size = names + 1;
  return CKR_OK;
}
