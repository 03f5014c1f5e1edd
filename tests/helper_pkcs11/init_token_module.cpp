// A PKCS #11 module for the token-initialisation tests: one card slot (3)
// whose C_InitToken writes its arguments, and the profile keys of the user
// file at that moment, as lines to the file named by FAKE_P11_LOG; the
// "Card Serial Number" object keeps what C_SetAttributeValue writes.
// FAKE_INIT_RV sets C_InitToken's answer (hexadecimal), FAKE_SERIAL the
// token's serial number field, FAKE_NO_SERIAL_OBJECT hides the object.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/pkcs11/pkcs11_api.h"

// Stands in for a card driver: C_GetFunctionList hands out one static function table whose entries
// answer from environment variables and a little global state. The calls made through it leave
// lines in a log, so a test can check afterwards what was sent and in which order. The variables
// are read when a call needs them, except the serial value, which is taken over at C_Initialize
// and then lives on in memory. A changed serial value therefore takes effect after a finalize and
// a new initialize, while the other settings apply to the next call.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Shared by C_Initialize, C_GetAttributeValue and C_SetAttributeValue. It belongs to no session,
// so a number written in one session is read back in the next.
std::string serialValue = "";

// Opens, appends and closes for every line, so the test can read or delete the file between two
// calls. Without the variable nothing is logged.
void Log(const std::string& line) {
  const char* path = std::getenv("FAKE_P11_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// The cast to unsigned char keeps bytes from 0x80 upwards at two digits; two[3] holds those digits
// and the terminator. The bytes 0a 1b give "0a1b".
std::string Hex(const void* data, size_t length) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(data)[i]);
    out += two;
  }
  return out;
}

// PKCS #11 text fields are filled with blanks and have no terminator, so the copy stops at the
// field size and writes no zero byte.
void Pad(CK_UTF8CHAR* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::min(size, std::strlen(text)));
}

CK_RV Initialize(CK_VOID_PTR) {
  const char* value = std::getenv("FAKE_SERIAL_VALUE");
  serialValue = value != nullptr ? value : "";
  return CKR_OK;
}
CK_RV Finalize(CK_VOID_PTR) { return CKR_OK; }

// A null list asks for the count alone, the usual first call of a caller that sizes its buffer.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (list != nullptr && *count > 0) list[0] = 3;
  *count = 1;
  return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (slot != 3) return CKR_SLOT_ID_INVALID;
  *info = CK_TOKEN_INFO{};
  Pad(info->label, sizeof info->label, "card");
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
  Pad(info->model, sizeof info->model, "SETCOS 4.4");
  const char* serial = std::getenv("FAKE_SERIAL");
  Pad(info->serialNumber, sizeof info->serialNumber, serial != nullptr ? serial : "");
  // The tests expect this version, after the model, as "SETCOS 4.4 4.4.1".
  info->hardwareVersion = {4, 41};
  return CKR_OK;
}

// The label must point to 32 readable bytes, as it is taken by length and not up to a terminator.
CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_UTF8CHAR_PTR label) {
  Log("C_InitToken slot=" + std::to_string(slot) + " pin=" + Hex(pin, length) + " label=[" +
      std::string(reinterpret_cast<char*>(label), 32) + "]");
  // What the module would read of the profile now.
  if (const char* config = std::getenv("FAKE_CONFIG")) {
    if (FILE* f = std::fopen(config, "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "Puk=", 4) == 0 || std::strncmp(line, "Label=", 6) == 0) {
          // strcspn gives the index of the newline, or the length if there is none, so the write
          // stays inside the line in both cases.
          line[std::strcspn(line, "\n")] = '\0';
          Log(std::string("during ") + line);
        }
      }
      std::fclose(f);
    }
  }
  const char* answer = std::getenv("FAKE_INIT_RV");
  // Read as base 16: "a0" becomes 0xa0, which is CKR_PIN_INCORRECT.
  return answer != nullptr ? std::strtoul(answer, nullptr, 16) : CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  if (slot != 3) return CKR_SLOT_ID_INVALID;
  *session = 1;
  Log("C_OpenSession");
  return CKR_OK;
}
CK_RV CloseSession(CK_SESSION_HANDLE) {
  Log("C_CloseSession");
  return CKR_OK;
}
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  Log("C_Login user=" + std::to_string(user) + " pin=" + Hex(pin, length));
  return CKR_OK;
}
CK_RV Logout(CK_SESSION_HANDLE) {
  Log("C_Logout");
  return CKR_OK;
}

// Makes a search yield its object once: FindObjectsInit sets it, the first FindObjects with room
// returns handle 42 and clears it, and the next one returns zero, which ends the caller's loop.
// The search template is ignored.
bool searched = false;
CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  searched = std::getenv("FAKE_NO_SERIAL_OBJECT") == nullptr;
  return CKR_OK;
}
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
  *count = 0;
  if (searched && max > 0) {
    objects[0] = 42;
    *count = 1;
  }
  searched = false;
  return CKR_OK;
}
CK_RV FindObjectsFinal(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (attributes[i].type != CKA_VALUE) return CKR_ATTRIBUTE_TYPE_INVALID;
    // A null pValue asks for the length, so nothing is copied and ulValueLen alone is filled in.
    if (attributes[i].pValue != nullptr) {
      if (attributes[i].ulValueLen < serialValue.size()) return CKR_BUFFER_TOO_SMALL;
      std::memcpy(attributes[i].pValue, serialValue.data(), serialValue.size());
    }
    attributes[i].ulValueLen = serialValue.size();
  }
  return CKR_OK;
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  if (count != 1 || attributes[0].type != CKA_VALUE) return CKR_TEMPLATE_INCONSISTENT;
  serialValue.assign(static_cast<char*>(attributes[0].pValue), attributes[0].ulValueLen);
  Log("serial " + serialValue);
  return CKR_OK;
}

// Value-initialised first, so the entries not assigned below stay null; a helper that starts to
// use another function needs an entry here.
CK_FUNCTION_LIST functions = [] {
  CK_FUNCTION_LIST f{};
  f.version = {2, 11};
  f.C_Initialize = Initialize;
  f.C_Finalize = Finalize;
  f.C_GetSlotList = GetSlotList;
  f.C_GetTokenInfo = GetTokenInfo;
  f.C_InitToken = InitToken;
  f.C_OpenSession = OpenSession;
  f.C_CloseSession = CloseSession;
  f.C_Login = Login;
  f.C_Logout = Logout;
  f.C_FindObjectsInit = FindObjectsInit;
  f.C_FindObjects = FindObjects;
  f.C_FindObjectsFinal = FindObjectsFinal;
  f.C_GetAttributeValue = GetAttributeValue;
  f.C_SetAttributeValue = SetAttributeValue;
  return f;
}();

}  // namespace

FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  *list = &functions;
  return CKR_OK;
}
