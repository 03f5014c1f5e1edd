/*
 * Runs administration commands that try out parts of the suite: loading libraries, finding slots
 * or certificates, listing tokens and decrypting an enveloped file. None returns a result; what
 * they learn goes out through Trace, a message box or a written file. Nothing here initialises the
 * PKCS #11 wrapper, so it must be ready before TestList or a TestFind with a nonzero slot.
 */
#include "main/admin_tests.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/message_box.h"
#include "common/base/os.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/plg/plg_interface.h"
#include "main/secret_text.h"
#include "platform/library.h"

namespace {

constexpr size_t kDescriptionLength = 64;
constexpr size_t kPinSize = 256;

// Buffers that held decrypted bytes are wiped before they go.
struct WipedBytes {
  // Size it once, before filling: growing would move the content and free the old block unwiped.
  std::vector<uint8_t> bytes;
  ~WipedBytes() { explicit_bzero(bytes.data(), bytes.size()); }
};

void TestFindPlugin() {
  PlgHandle plugin = nullptr;
  if (PlgInitialize(nullptr, nullptr, nullptr, nullptr, &plugin) == 0 || plugin == nullptr) {
    Trace("Test - Failed to initialize plugin");
    return;
  }
  PlgGetProperty(plugin, "Version");
  std::string first;
  const char* record = PlgEnumProperty(plugin, "Slot", "");
  for (int index = 1; record != nullptr && record[0] != '\0'; ++index) {
    // Only the text before the first ';' goes to ActiveSlot, so "A;B" gives "A"; it is copied
    // before the next PlgEnumProperty call.
    if (first.empty()) first = std::string(record, std::strcspn(record, ";"));
    record = PlgEnumProperty(plugin, "Slot", std::to_string(index).c_str());
  }
  if (!first.empty()) {
    PlgSetProperty(plugin, "ActiveSlot", first.c_str());
    PlgGetProperty(plugin, "TokenInfo");
  }
  PlgFinalize(plugin);
}

// The session is read-only and no login is made here, so private objects stay hidden unless the
// application is already logged in to the token.
void TestFindCertificates(CK_SLOT_ID slot) {
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (wrapper.OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return;
  CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificate, sizeof certificate}};
  if (wrapper.FindObjectsInit(session, search, 1) == CKR_OK) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    // Handles are fetched one at a time; success with found at 0 marks the end of the search.
    while (wrapper.FindObjects(session, &object, 1, &found) == CKR_OK && found == 1)
      Trace("Test - Found certificate");
    wrapper.FindObjectsFinal(session);
  }
  wrapper.CloseSession(session);
}

}  // namespace

void TestLoad() {
  const BrandInfo brand = Brand();
  for (const std::string& name : {brand.pkcs11Module, brand.pluginLibrary, brand.cspLibrary}) {
    char path[kOSPathSize] = {};
    void* library = HelperLoadLibrary(name.c_str(), path);
    // The path tried: the own folder's when neither folder holds the file.
    if (path[0] == '\0') {
      OSGetModuleDirectory(path, sizeof path);
      StringCopyN(path + StringLength(path), name.c_str(), sizeof path - StringLength(path) - 1);
    }
    if (library != nullptr) {
      platform::LibraryFree(library);
      MessageBoxShow(nullptr, path, "OK", MB_ICONINFORMATION);
    } else {
      Trace("Admin - Failed to load '%s' (%s)", path, "");
      MessageBoxShow(nullptr, path, "Error", MB_ICONERROR);
    }
  }
}

// Slot 0 selects the plug-in test, so a PKCS #11 slot whose ID is 0 cannot have its certificates
// searched here.
void TestFind(uint32_t slot) {
  if (slot == 0) {
    TestFindPlugin();
  } else {
    TestFindCertificates(slot);
  }
}

void TestList() {
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof folder) == nullptr) return;
  const std::string path = std::string(folder) + "/list.txt";
  HelperDeleteFile(path.c_str(), nullptr);
  // The trace lines are the list itself. Each path from here on must reach TraceSetFile(nullptr),
  // so add no early return in between.
  TraceSetFile(path.c_str());
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = wrapper.GetSlotList(CK_FALSE, nullptr, &count);
  if (rv == CKR_OK && count > 0) {
    slots.resize(count);
    rv = wrapper.GetSlotList(CK_FALSE, slots.data(), &count);
    // The second call may report fewer slots than the first; after a failure the vector is emptied
    // and the loop below does nothing.
    slots.resize(rv == CKR_OK ? count : 0);
  }
  if (rv != CKR_OK) {
    Trace("Failed to get slot list");
  } else if (slots.empty()) {
    Trace("No slots available");
  }
  for (CK_SLOT_ID slot : slots) {
    // A slot whose information cannot be read is still listed, without its
    // description.
    CK_SLOT_INFO info{};
    if (wrapper.GetSlotInfo(slot, &info) != CKR_OK) info = CK_SLOT_INFO{};
    char description[kDescriptionLength + 1];
    // PKCS #11 text fields are padded with blanks and carry no terminator, so they cannot go to
    // Trace directly.
    HelperPkcs11CopyPaddedText(info.slotDescription, sizeof info.slotDescription, description,
                               sizeof description);
    Trace("Found: %s", description);
    CK_TOKEN_INFO token{};
    if (wrapper.GetTokenInfo(slot, &token) != CKR_OK) continue;
    char label[33], serial[17], manufacturer[33], model[17];
    HelperPkcs11CopyPaddedText(token.label, sizeof token.label, label, sizeof label);
    HelperPkcs11CopyPaddedText(token.serialNumber, sizeof token.serialNumber, serial, sizeof serial);
    HelperPkcs11CopyPaddedText(token.manufacturerID, sizeof token.manufacturerID, manufacturer,
                               sizeof manufacturer);
    HelperPkcs11CopyPaddedText(token.model, sizeof token.model, model, sizeof model);
    Trace("   %s", label);
    Trace("   %s", serial);
    // The minor version takes at least two digits: major 1, minor 5 prints as 1.05.
    Trace("   %s %s %d.%.2d", manufacturer, model, token.hardwareVersion.major, token.hardwareVersion.minor);
  }
  TraceSetFile(nullptr);
}

// Only the last extension goes: "/a.b/doc.txt.p7m" becomes "/a.b/doc.txt", and "/a.b/doc" is
// unchanged. The size must be at least 1, or size - 1 would wrap.
void DecryptFileTarget(const char* path, char* target, size_t size) {
  StringCopyN(target, path, size - 1);
  // The extension of the file's own name: a dot in a folder's name is no
  // extension, and cutting there would write outside the file's folder.
  char* name = const_cast<char*>(StringFindLastChar(target, '/'));
  name = name != nullptr ? name + 1 : target;
  if (char* dot = const_cast<char*>(StringFindLastChar(name, '.'))) *dot = '\0';
}

void DecryptFile(const char* arguments) {
  char path[kHelperPathSize];
  CSecretText pin;
  {
    char given[kPinSize];
    HelperGetOption(arguments, "-f", path, sizeof path);
    const bool hasPin = HelperGetOption(arguments, "-p", given, sizeof given);
    if (hasPin && given[0] != '\0') pin.Assign(given);
    // explicit_bzero is not optimised away, although given is not read again.
    explicit_bzero(given, sizeof given);
  }
  std::vector<uint8_t> data;
  if (HelperReadFile(&data, path) == 0) return;
  WipedBytes plain;
  plain.bytes.resize(data.size());
  // Goes in as the room in the buffer and comes back as the length of the plain text; bytes keeps
  // its full size, so the destructor wipes all of it.
  size_t length = plain.bytes.size();
  if (DecryptData(nullptr, data.data(), data.size(), plain.bytes.data(), &length, pin.OrNull()) != 0) return;
  char target[kHelperPathSize];
  DecryptFileTarget(path, target, sizeof target);
  HelperWriteFile(plain.bytes.data(), length, target);
}
