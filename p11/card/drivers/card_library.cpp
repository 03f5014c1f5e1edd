/*
 * Adapts an external card library to the CCard interface by forwarding card operations to the
 * function table the library fills. Create opens and verifies the file, builds the adapter around
 * the descriptor and calls Initialize, which loads the table, starts the library and takes over
 * its card information. GetAtrList works without an adapter: it loads, asks and unloads in one
 * call. Module, table and handle are shared by the operations, and Finalize clears them together;
 * after that an operation finds a null entry and answers CKR_GENERAL_ERROR or falls back to CCard.
 */
#include "p11/card/drivers/card_library.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "common/base/trace.h"
#include "common/signature/signature.h"
#include "p11/card/reader.h"
#include "platform/library.h"

namespace {

// Opens the file once and checks its signature on that descriptor; -1 when
// the file cannot be opened (traced as a failed load) or does not verify.
int OpenVerified(const char* path) {
  // The limit leaves out the NUL: a path of 259 characters passes, one of 260 is refused without a
  // trace. The null test must come first because strlen reads the string.
  if (path == nullptr || std::strlen(path) > kCardLibraryPathMax) return -1;
  int fd = SignatureOpenLibrary(path);
  if (fd < 0) {
    Trace("CardLibrary - Failed to load '%s'", path);
    return -1;
  }
  if (SignatureVerifyDescriptor(fd, path) != CKR_OK) {
    Trace("CardLibrary - Invalid signature on library");
    close(fd);
    return -1;
  }
  // Ownership passes to the caller: GetAtrList wraps the descriptor in a CFd, Create hands it to
  // the adapter.
  return fd;
}

// Loads the library open on fd and fills the table through GetFunctions;
// null (traced) when a step fails. Entry 1 must be there.
void* LoadTable(int fd, const char* path, CardLibraryFunctions* table) {
  void* module = platform::LibraryLoadDescriptor(fd);
  if (module == nullptr) {
    Trace("CardLibrary - Failed to load '%s'", path);
    return nullptr;
  }
  auto getFunctions =
      reinterpret_cast<CardLibraryGetFunctions>(platform::LibrarySymbol(module, CARD_LIBRARY_GET_FUNCTIONS));
  // From here on a failure must free the module, because the caller gets null and has nothing left
  // to free.
  if (getFunctions == nullptr) {
    Trace("CardLibrary - Failed to get function entry 'GetFunctions', in '%s'", path);
    platform::LibraryFree(module);
    return nullptr;
  }
  *table = CardLibraryFunctions{};
  // The table is cleared before the call so that entries the library leaves out read as null. It
  // is cleared again on failure, since its pointers would lead into a module that is being
  // unloaded.
  if (getFunctions(table) != CKR_OK || table->getAtrList == nullptr) {
    Trace("CardLibrary - Failed to get function list from '%s'", path);
    *table = CardLibraryFunctions{};
    platform::LibraryFree(module);
    return nullptr;
  }
  return module;
}

// The entries Initialize insists on. Select, seedRandom, generateRandom and the two mechanism
// entries are not tested here, so the methods using them must cope with null. An empty table, as
// left by a failed load, fails here too.
bool HasMandatoryEntries(const CardLibraryFunctions& f) {
  return f.initialize != nullptr && f.finalize != nullptr && f.selectAid != nullptr &&
         f.verifyPin != nullptr && f.changePin != nullptr && f.unlockPin != nullptr && f.read != nullptr &&
         f.write != nullptr && f.decrypt != nullptr && f.sign != nullptr;
}

// A bounded copy that always ends with a NUL.
template <size_t N, size_t M>
void CopyText(char (&to)[N], const char (&from)[M]) {
  // The target is one byte longer than the source, so a field filled to its last byte still gets
  // its NUL: with M = 4 and "ABCD", n stops at 4 and to[4] takes the NUL.
  static_assert(N == M + 1);
  size_t n = 0;
  while (n < M && from[n] != '\0') ++n;
  std::memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

// Takes over the descriptor but loads nothing; the table stays empty until Initialize calls Load.
CCardLibrary::CCardLibrary(CReader* reader, const std::string& path, int fd)
    : CCard(reader), path_(path), file_(fd) {
  type_ = kCardTypeLibrary;
}

// Runs while the members still exist, so a call the library makes into TransmitCallback during its
// finalize still finds this object. The result is dropped.
CCardLibrary::~CCardLibrary() { CCardLibrary::Finalize(); }

CK_RV CCardLibrary::GetAtrList(const char* path, char* buffer, size_t* length) {
  if (buffer == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  // The library's entry takes a 32-bit length, so a larger capacity is cut down rather than
  // wrapped. The outputs are then reset before anything can fail, which leaves an empty text on
  // errors.
  const size_t capacity = std::min<size_t>(*length, std::numeric_limits<uint32_t>::max());
  *length = 0;
  buffer[0] = '\0';
  platform::CFd file(OpenVerified(path));
  if (file.get() < 0) return CKR_DEVICE_ERROR;
  CardLibraryFunctions table{};
  void* module = LoadTable(file.get(), path, &table);
  if (module == nullptr) return CKR_DEVICE_ERROR;
  uint32_t size = static_cast<uint32_t>(capacity);
  CK_RV rv = table.getAtrList(buffer, &size);
  // Freed before rv is examined, so both outcomes unload; the text is already in the caller's
  // buffer.
  platform::LibraryFree(module);
  if (rv != CKR_OK) {
    Trace("CardLibrary - Failed to get Atr list from '%s'", path);
    buffer[0] = '\0';
    return CKR_DEVICE_ERROR;
  }
  // The library's length is not trusted beyond the capacity it was given.
  size_t n = std::min<size_t>(size, capacity);
  // With capacity 10 and a reported size of 40, n becomes 10; a NUL at index 6 cuts it to 6.
  // Without one, the terminator goes to buffer[10], the extra byte the caller provides.
  const void* nul = std::memchr(buffer, '\0', n);
  if (nul != nullptr) n = static_cast<size_t>(static_cast<const char*>(nul) - buffer);
  buffer[n] = '\0';
  *length = n;
  return CKR_OK;
}

std::unique_ptr<CCard> CCardLibrary::Create(CReader* reader, const char* path, const uint8_t* atr,
                                            size_t atrLength) {
  int fd = OpenVerified(path);
  if (fd < 0) return nullptr;
  std::unique_ptr<CCardLibrary> card(new (std::nothrow) CCardLibrary(reader, path, fd));
  // The constructor never ran in this case, so the descriptor still belongs to this function.
  if (card == nullptr) {
    close(fd);
    Trace("CardLibrary - Failed to create card object");
    return nullptr;
  }
  // On failure the unique_ptr destroys the adapter, and its destructor finalizes and unloads the
  // library.
  if (card->Initialize(atr, atrLength) != CKR_OK) {
    Trace("CardLibrary - Failed to initialize card object");
    return nullptr;
  }
  Trace("CardLibrary - Card of '%s': type %d, manufacturer '%s', model '%s'", path,
        static_cast<int>(card->type()), card->manufacturer(), card->model());
  return card;
}

bool CCardLibrary::Load() {
  readerInfo_ = CardLibraryReaderInfo{};
  if (reader_ != nullptr) {
    // The field is one byte wide: a reader limit of 65536 becomes 255, where a plain cast would
    // give 0.
    readerInfo_.maxTransfer = static_cast<uint8_t>(std::min<uint32_t>(reader_->maxTransfer(), 255));
    readerInfo_.protocol = static_cast<uint8_t>(reader_->protocol() & 0xFF);
  } else {
    readerInfo_.maxTransfer = 255;
    readerInfo_.protocol = 0xFF;
  }
  readerInfo_.transmit = &CCardLibrary::TransmitCallback;
  // TransmitCallback casts this pointer back, so the adapter must stay at its address while the
  // library is loaded.
  readerInfo_.context = this;
  module_ = LoadTable(file_.get(), path_.c_str(), &functions_);
  return module_ != nullptr;
}

CK_RV CCardLibrary::Initialize(const uint8_t* atr, size_t atrLength) {
  bool loadFailed = false;
  // A module that is already loaded is reused. After Finalize, file_ is still open, so the library
  // can be loaded again from the same descriptor.
  if (module_ == nullptr) loadFailed = !Load();
  if (!HasMandatoryEntries(functions_)) {
    Trace("CardLibrary - Failed to get mandatory function entries from '%s'", path_.c_str());
    // A library that did not load is let go at once; one that lacks
    // entries stays until the adapter goes.
    if (loadFailed) Finalize();
    return CKR_DEVICE_ERROR;
  }
  if (atr == nullptr || atrLength > std::numeric_limits<uint32_t>::max()) return CKR_ARGUMENTS_BAD;
  DataBlob blob{static_cast<uint32_t>(atrLength), const_cast<uint8_t*>(atr)};
  // Cleared so that fields the library does not fill read as zero or as empty text.
  cardInfo_ = CardLibraryCardInfo{};
  CK_RV rv = functions_.initialize(&blob, &readerInfo_, &cardInfo_, &handle_);
  if (rv != CKR_OK) {
    Trace("CardLibrary - Failed to initialize library '%s'", path_.c_str());
    return rv;
  }
  TakeCardInfo();
  return CKR_OK;
}

// The names go through CopyText because the library's fixed-size fields need not end with a NUL.
void CCardLibrary::TakeCardInfo() {
  osMajor_ = cardInfo_.versionMajor;
  osMinor_ = cardInfo_.versionMinor;
  CopyText(manufacturerText_, cardInfo_.manufacturer);
  CopyText(modelText_, cardInfo_.model);
  manufacturer_ = manufacturerText_;
  model_ = modelText_;
}

// Repeating the call is harmless: with no module it returns CKR_OK at once. The library's own
// finalize must run first, while its code is mapped and the handle is known; its error is returned
// but does not stop the unloading.
CK_RV CCardLibrary::Finalize() {
  if (module_ == nullptr) return CKR_OK;
  CK_RV rv = functions_.finalize != nullptr ? functions_.finalize(handle_) : CKR_GENERAL_ERROR;
  functions_ = CardLibraryFunctions{};
  handle_ = nullptr;
  platform::LibraryFree(module_);
  module_ = nullptr;
  manufacturer_ = "<Unknown>";
  model_ = "<Unknown>";
  return rv;
}

CK_RV CCardLibrary::TransmitCallback(void* context, const DataBlob* command, DataBlob* response,
                                     uint32_t timeout) {
  if (context == nullptr || command == nullptr || response == nullptr) return CKR_ARGUMENTS_BAD;
  try {
    // Virtual: the library's traffic takes the same road as a driver's.
    return static_cast<CCardLibrary*>(context)->Transmit(*command, *response, timeout);
  } catch (const std::bad_alloc&) {
    // Turned into a return code here so that this exception does not unwind through the library's
    // frames.
    return CKR_HOST_MEMORY;
  }
}

CK_RV CCardLibrary::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (functions_.getMechanismList == nullptr) return CCard::GetMechanismList(list, count);
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG capacity = *count;
  CK_RV rv = functions_.getMechanismList(handle_, list, count);
  // With a list, a reported 7 for a capacity of 4 is cut to 4. With a null list the count answers
  // a size query and is left as reported.
  if (rv == CKR_OK && list != nullptr && *count > capacity) *count = capacity;
  return rv;
}

CK_RV CCardLibrary::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (functions_.getMechanismInfo == nullptr) return CCard::GetMechanismInfo(type, info);
  return functions_.getMechanismInfo(handle_, type, info);
}

CK_RV CCardLibrary::SelectAid(const uint8_t* aid, size_t length) {
  if (functions_.selectAid == nullptr) return CKR_GENERAL_ERROR;
  if (length > std::numeric_limits<uint32_t>::max()) return CKR_ARGUMENTS_BAD;
  DataBlob blob{static_cast<uint32_t>(length), const_cast<uint8_t*>(aid)};
  return functions_.selectAid(handle_, &blob);
}

CK_RV CCardLibrary::Select(const CardPath& path) {
  // A library may lack this entry and still pass Initialize, so the null test matters on a loaded
  // library too.
  return functions_.select != nullptr ? functions_.select(handle_, &path) : CKR_GENERAL_ERROR;
}

CK_RV CCardLibrary::VerifyPin(PinRecord& pin) {
  return functions_.verifyPin != nullptr ? functions_.verifyPin(handle_, &pin) : CKR_GENERAL_ERROR;
}

CK_RV CCardLibrary::ChangePin(PinRecord& oldPin, PinRecord& newPin) {
  return functions_.changePin != nullptr ? functions_.changePin(handle_, &oldPin, &newPin)
                                         : CKR_GENERAL_ERROR;
}

CK_RV CCardLibrary::UnlockPin(PinRecord& puk, PinRecord& newPin) {
  return functions_.unlockPin != nullptr ? functions_.unlockPin(handle_, &puk, &newPin) : CKR_GENERAL_ERROR;
}

CK_RV CCardLibrary::Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) {
  if (functions_.read == nullptr) return CKR_GENERAL_ERROR;
  // The count is the buffer's capacity going in and the data's length coming out. Capping it, on
  // errors as well, keeps the caller from reading past its buffer; Decrypt, Sign and
  // GenerateRandom do the same.
  const uint32_t capacity = data.count;
  CK_RV rv = functions_.read(handle_, &path, &data, &pin, tlvCount);
  if (data.count > capacity) data.count = capacity;
  return rv;
}

CK_RV CCardLibrary::Write(const CardPath& path, const DataBlob& data, PinRecord& pin) {
  return functions_.write != nullptr ? functions_.write(handle_, &path, &data, &pin) : CKR_GENERAL_ERROR;
}

CK_RV CCardLibrary::Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin,
                            const DataBlob& in, DataBlob& out) {
  if (functions_.decrypt == nullptr) return CKR_GENERAL_ERROR;
  const uint32_t capacity = out.count;
  CK_RV rv = functions_.decrypt(handle_, mechanism, &key, &pin, &in, &out);
  if (out.count > capacity) out.count = capacity;
  return rv;
}

CK_RV CCardLibrary::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                         DataBlob& out) {
  if (functions_.sign == nullptr) return CKR_GENERAL_ERROR;
  const uint32_t capacity = out.count;
  CK_RV rv = functions_.sign(handle_, mechanism, &key, &pin, &in, &out);
  if (out.count > capacity) out.count = capacity;
  return rv;
}

CK_RV CCardLibrary::SeedRandom(const DataBlob& seed) {
  return functions_.seedRandom != nullptr ? functions_.seedRandom(handle_, &seed) : CKR_GENERAL_ERROR;
}

CK_RV CCardLibrary::GenerateRandom(DataBlob& out) {
  if (functions_.generateRandom == nullptr) return CKR_GENERAL_ERROR;
  const uint32_t capacity = out.count;
  CK_RV rv = functions_.generateRandom(handle_, &out);
  if (out.count > capacity) out.count = capacity;
  return rv;
}
