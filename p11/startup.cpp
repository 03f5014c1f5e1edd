#include "p11/startup.h"

#include <cstdio>
#include <cstring>

#include "common/brand.h"
#include "common/trace.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/process.h"

namespace {

constexpr char kSerialLabel[] = "Card Serial Number";
constexpr size_t kSerialValueSize = 31;
constexpr size_t kReportSerialSize = 32;

// The value of the slot's serial object; false when there is none.
bool ReadSerialObject(CK_SLOT_ID slot, std::string* value) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return false;
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                          {CKA_LABEL, const_cast<char*>(kSerialLabel), sizeof kSerialLabel - 1}};
  bool found = false;
  if (C_FindObjectsInit(session, query, 2) == CKR_OK) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (C_FindObjects(session, &object, 1, &count) == CKR_OK && count == 1) {
      unsigned char bytes[kSerialValueSize];
      CK_ATTRIBUTE read = {CKA_VALUE, bytes, sizeof bytes};
      if (C_GetAttributeValue(session, object, &read, 1) == CKR_OK && read.ulValueLen <= sizeof bytes) {
        value->assign(reinterpret_cast<const char*>(bytes), read.ulValueLen);
        found = true;
      }
    }
    (void)C_FindObjectsFinal(session);
  }
  (void)C_CloseSession(session);
  return found;
}

bool SerialCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ';
}

}  // namespace

void Pkcs11GroupSerial(char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  const std::string plain(text, strnlen(text, size));
  std::string grouped;
  if (plain.size() == 19) {
    grouped = plain.substr(0, 4) + ' ' + plain.substr(4, 4) + ' ' + plain.substr(8, 3) + ' ' +
              plain.substr(11, 4) + ' ' + plain.substr(15, 4);
  } else if (plain.size() > 4) {
    for (size_t i = 0; i < plain.size(); ++i) {
      if (i > 0 && i % 4 == 0) grouped.push_back(' ');
      grouped.push_back(plain[i]);
    }
  } else {
    return;
  }
  // The caller's room bounds the grouped text (the four-fifths rule leaves it).
  const size_t n = std::min(grouped.size(), size - 1);
  std::memcpy(text, grouped.data(), n);
  text[n] = '\0';
}

CK_RV Pkcs11GetCardSerial(CK_SLOT_ID slot, char* buffer, size_t size) {
  std::string value;
  if (!ReadSerialObject(slot, &value) || value.empty()) return CKR_DEVICE_ERROR;
  if (buffer == nullptr) return CKR_OK;
  if (value.size() >= size * 4 / 5) return CKR_BUFFER_TOO_SMALL;
  // The serial comes from the card: it goes on as one argument of the host
  // program, so only letters, digits and blanks are kept.
  size_t n = 0;
  for (char c : value) {
    if (SerialCharacter(c)) buffer[n++] = c;
  }
  buffer[n] = '\0';
  Pkcs11GroupSerial(buffer, size);
  return CKR_OK;
}

std::vector<std::string> Pkcs11LoginFailureArguments(CK_RV result, const std::string& program,
                                                     const std::string& serial) {
  return {"-eventlog", std::to_string(result), program, serial};
}

void Pkcs11ReportLoginFailure(CK_SLOT_ID slot, CK_RV result) {
  char serial[kReportSerialSize] = {};
  if (Pkcs11GetCardSerial(slot, serial, sizeof serial) != CKR_OK) serial[0] = '\0';
  const std::string program(platform::FileNameOf(platform::ProgramFilePath()));
  const std::string module = platform::OwnFilePath();
  if (program.empty() || module.find('/') == std::string::npos) return;
  const std::string host = platform::FolderOf(module) + Brand().hostProgram;
  const std::vector<std::string> arguments = Pkcs11LoginFailureArguments(result, program, serial);
  std::vector<std::string> line = arguments;
  line.insert(line.begin(), host);
  Trace("Pkcs11 - Create process: '%s'", platform::JoinCommandText(line).c_str());
  platform::CProcess process;
  if (process.Start(host, arguments)) process.Release();
}
