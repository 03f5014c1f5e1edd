/*
 * Reads the start-up options, then serves the windows as one shared, locked path to the plug-in
 * object in web_. Property, enumeration and command calls each hold lock_ for their own length;
 * the configuration, slot, login and certificate helpers are built on those calls and not on web_
 * itself. Window sizes and position are separate: they are loaded from and saved to the
 * configuration without that lock. Callers without the application object reach it through theApp.
 */
#include "admin/xadmin.h"

#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/base/config.h"
#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/strings.h"
#include "common/base/trace.h"

namespace {

// Not owned: the first object constructed registers itself, and only that one clears the pointer
// in its destructor.
CAdminApp* theApp = nullptr;

constexpr size_t kOptionSize = 256;
constexpr size_t kConfigNameSize = 256;
constexpr size_t kTracePathSize = 260;

// value is written only when the option is found, and may then be empty; a file operation needs it
// to hold text.
bool HasOption(const char* commandLine, const char* option, std::string* value) {
  char text[kOptionSize] = {};
  if (!HelperGetOption(commandLine, option, text, sizeof text)) return false;
  if (value != nullptr) *value = text;
  return true;
}

}  // namespace

// ---- the command line ----

AdminCommandLine AdminParseCommandLine(const char* commandLine) {
  if (commandLine == nullptr) commandLine = "";
  AdminCommandLine result;
  // The install options come first: setup runs the program to end at once.
  if (HasOption(commandLine, "-install", nullptr) || HasOption(commandLine, "-uninstall", nullptr)) {
    result.mode = AdminMode::kEndAtOnce;
    return result;
  }
  if (HasOption(commandLine, "-settings", nullptr)) {
    result.mode = AdminMode::kSettings;
    return result;
  }
  // The position gives the operation number: "-encrypt" is at i = 2, so operation is 3. It also
  // sets precedence: with both "-verify" and "-sign" given a file, signing wins whatever their
  // order in the text.
  static constexpr const char* kOperations[] = {"-sign", "-verify", "-encrypt", "-decrypt"};
  for (int i = 0; i < 4; ++i) {
    std::string file;
    if (HasOption(commandLine, kOperations[i], &file) && !file.empty()) {
      result.mode = AdminMode::kFileOperation;
      result.operation = i + 1;
      result.file = file;
      return result;
    }
  }
  std::string slot;
  if (HasOption(commandLine, "-admin", &slot)) {
    // atoi gives 0 for a missing or non-numeric slot, the same as the default.
    result.adminSlot = std::atoi(slot.c_str());
    return result;
  }
  // An operation named without its file opens the window as before.
  bool any = commandLine[0] == '\0';
  // Other text, such as "foo", leaves any false: the mode is still kWindow, but known tells the
  // caller to refuse it.
  for (const char* operation : kOperations) any = any || HasOption(commandLine, operation, nullptr);
  result.known = any;
  return result;
}

// ---- the application ----

CAdminApp::CAdminApp() {
  if (theApp == nullptr) theApp = this;
}

// Virtual calls in a destructor stop at this class, so a derived class's SaveSizes or Finalize is
// not run from here.
CAdminApp::~CAdminApp() {
  SaveSizes();
  Finalize();
  if (theApp == this) theApp = nullptr;
}

CAdminApp* TheAdminApp() { return theApp; }

void CAdminApp::LoadSizes() {
  // Defaults go in first, so a configuration that does not open, or lacks a key, still leaves a
  // usable size.
  for (int i = 0; i < kSizeCount; ++i) sizes_[i] = kAdminSizeKeys[i].defaultValue;
  CConfig config;
  if (config.Open(false) == kConfigOk) {
    char trace[kTracePathSize] = {};
    if (config.GetString("Trace", "File", trace, sizeof trace) == kConfigOk && trace[0] != '\0')
      TraceSetFile(trace);
    for (int i = 0; i < kSizeCount; ++i) {
      int32_t value = 0;
      stored_[i] = config.GetInt("Dialog", kAdminSizeKeys[i].key, &value) == kConfigOk;
      if (stored_[i]) sizes_[i] = value;
    }
    int32_t left = 0, top = 0;
    // Both keys are needed. With either one missing positioned_ is false, and Position then
    // ignores whatever left_ and top_ hold.
    positioned_ = config.GetInt("Dialog", "Left", &left) == kConfigOk &&
                  config.GetInt("Dialog", "Top", &top) == kConfigOk;
    left_ = left;
    top_ = top;
    config.Close();
  }
  for (int i = 0; i < kSizeCount; ++i) {
    // Packed window sizes must skip the bounds: 600 by 400 is stored as 600 * 65536 + 400 =
    // 39322000, which a limit of 500 would ruin. A column of 900 becomes 500, one of 5 becomes 20.
    if (!kAdminSizeKeys[i].column) continue;
    if (sizes_[i] > kAdminColumnMax) sizes_[i] = kAdminColumnMax;
    if (sizes_[i] < kAdminColumnMin) sizes_[i] = kAdminColumnMin;
  }
}

void CAdminApp::SaveSizes() {
  CConfig config;
  if (config.Open(true) != kConfigOk) return;
  // A column narrowed to 40 is not written, so the next start brings back its earlier stored
  // width, or the default if there was none.
  for (int i = 0; i < kSizeCount; ++i)
    if (sizes_[i] > kAdminSaveAbove) config.SetInt("Dialog", kAdminSizeKeys[i].key, sizes_[i]);
  if (positioned_) {
    config.SetInt("Dialog", "Left", left_);
    config.SetInt("Dialog", "Top", top_);
  }
  config.Close();
}

bool CAdminApp::Position(int* left, int* top) const {
  // Without a known position the outputs are left untouched, so the caller must test the result.
  if (!positioned_) return false;
  *left = left_;
  *top = top_;
  return true;
}

void CAdminApp::SetPosition(int left, int top) {
  positioned_ = true;
  left_ = left;
  top_ = top;
}

int CAdminApp::Initialize() {
  CCriticalGuard guard(lock_);
  return web_.Initialize(nullptr, nullptr, nullptr, nullptr);
}

void CAdminApp::Finalize() {
  CCriticalGuard guard(lock_);
  web_.Finalize();
}

void CAdminApp::SetParentWnd(WindowHandle window) {
  CCriticalGuard guard(lock_);
  web_.SetParentWnd(window);
}

void CAdminApp::SetProperty(const char* name, const char* value) {
  CCriticalGuard guard(lock_);
  web_.SetProperty(name, value);
}

std::optional<std::string> CAdminApp::GetProperty(const char* name) {
  CCriticalGuard guard(lock_);
  const char* text = web_.GetProperty(name);
  // Copied before the lock goes: the search threads share the object.
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

std::optional<std::string> CAdminApp::EnumProperty(const char* name, int index) {
  // Room for the longest int, "-2147483648": 11 characters and the terminator.
  char number[16];
  std::snprintf(number, sizeof number, "%d", index);
  CCriticalGuard guard(lock_);
  const char* text = web_.EnumProperty(name, number);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

int CAdminApp::Invoke(const char* command) {
  CCriticalGuard guard(lock_);
  return web_.Invoke(command);
}

void CAdminApp::SetEncodedProperty(const char* name, const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  // Tells text from binary by the first byte. A DER certificate starts with 0x30, whose top six
  // bits (12) encode as 'M' in Base64, and PEM starts with '-'; raw DER matches neither and is
  // encoded below.
  if (StringCompareNoCase(name != nullptr ? name : "", "Certificate") == 0 &&
      (data[0] == 'M' || data[0] == '-')) {
    // File contents carry no terminator: exactly their length, then one.
    std::string text(reinterpret_cast<const char*>(data), length);
    SetProperty(name, text.c_str());
    return;
  }
  char* text = nullptr;
  // The encoder allocates the text and this method frees it on both paths; free accepts null.
  if (Base64EncodeAlloc(&text, data, length) <= 0 || text == nullptr) {
    std::free(text);
    return;
  }
  SetProperty(name, text);
  std::free(text);
}

namespace {

std::string ConfigName(bool local, const char* section, const char* key) {
  std::string name = local ? "ConfigLocal:" : "ConfigGlobal:";
  name += section != nullptr ? section : "";
  name += ":";
  name += key != nullptr ? key : "";
  // Cuts an overlong name to 255 characters, from the end, so the key loses its tail first. A
  // usual name is "ConfigLocal:Dialog:Left".
  if (name.size() > kConfigNameSize - 1) name.resize(kConfigNameSize - 1);
  return name;
}

}  // namespace

void CAdminApp::SetConfig(bool local, const char* section, const char* key, const char* value) {
  SetProperty(ConfigName(local, section, key).c_str(), value);
}

void CAdminApp::SetConfigInt(bool local, const char* section, const char* key, int value) {
  SetConfig(local, section, key, std::to_string(value).c_str());
}

std::optional<std::string> CAdminApp::GetConfig(bool local, const char* section, const char* key) {
  // An entry with an empty value reads as none, the same as a missing one.
  return GetProperty(ConfigName(local, section, key).c_str());
}

bool CAdminApp::SetActiveSlot(int slot) {
  if (slot == 0) return false;
  if (slot == -1) return true;
  // SetProperty reports nothing back, so the true below means that the slot was passed on, not
  // that it was accepted.
  SetProperty("ActiveSlot", std::to_string(slot).c_str());
  return true;
}

int CAdminApp::GetActiveSlot() {
  std::optional<std::string> slot = GetProperty("ActiveSlot");
  // No object, no value and a non-number all give 0, the slot number that SetActiveSlot refuses.
  return slot ? std::atoi(slot->c_str()) : 0;
}

bool CAdminApp::IsLoggedIn() {
  std::optional<std::string> state = GetProperty("LoggedIn");
  return state && *state == "true";
}

int CAdminApp::Login() {
  const int result = Invoke("Login");
  // Redrawn whatever the result. Invoke has released its lock by now, and the QPointer reads null
  // once the window is destroyed.
  if (mainWindow_ != nullptr) mainWindow_->repaint();
  return result;
}

CertItemPtr CAdminApp::GetCertificate(int index, int keyUsage, bool other, std::string* text) {
  // Later indexes rely on these filters, so an enumeration has to start at 0 and keep the same
  // arguments.
  if (index == 0) {
    SetProperty("KeyUsage", std::to_string(keyUsage).c_str());
    SetProperty("Other", other ? "1" : "0");
    SetProperty("AllowExternalCert", other ? "1" : "0");
  }
  std::optional<std::string> record = EnumProperty("Certificate", index);
  if (!record) return nullptr;
  // The certificate is the last field, and Base64 has no ';', so the last separator marks its
  // start whatever the fields before it hold.
  const size_t last = record->rfind(';');
  if (last == std::string::npos) return nullptr;
  // Filled before the certificate is decoded, so text may be set even when null is returned.
  if (text != nullptr) {
    *text = AdminGetField(*record, 3);
  }
  std::string base64 = record->substr(last + 1);
  // Decoding shrinks the text, 8 characters to at most 6 bytes, so this is ample; the extra byte
  // keeps the buffer non-empty for an empty field.
  std::vector<uint8_t> der(base64.size() + 1);
  const int length = Base64Decode(der.data(), der.size(), base64.data(), base64.size());
  if (length <= 0) return nullptr;
  CertItemPtr item(CertItemCreate(der.data(), static_cast<size_t>(length)));
  if (item == nullptr) return nullptr;
  // strtoul stops at the first ';', so a record starting "12;" gives slot 12.
  item->slot = static_cast<CK_SLOT_ID>(std::strtoul(record->c_str(), nullptr, 10));
  return item;
}

// For callers that need several calls to stay together, such as the filters and the steps of one
// enumeration. The lock is recursive, so the methods above still work inside; each Lock needs its
// Unlock on the same thread.
void CAdminApp::Lock() { lock_.Lock(); }

void CAdminApp::Unlock() { lock_.Unlock(); }

bool AdminSetActiveSlot(int slot) { return theApp != nullptr && theApp->SetActiveSlot(slot); }

int AdminGetActiveSlot() { return theApp != nullptr ? theApp->GetActiveSlot() : 0; }

CertItemPtr AdminGetCertificate(int index, int keyUsage, bool other, std::string* text) {
  return theApp != nullptr ? theApp->GetCertificate(index, keyUsage, other, text) : nullptr;
}

std::string AdminGetField(const std::string& record, int index) {
  // One byte longer than the record, so the longest possible field fits with its terminator: "a;b"
  // gets 4 bytes. The zero fill makes the result "" if nothing is written.
  std::vector<char> field(record.size() + 1, '\0');
  HelperGetField(record.c_str(), ';', index, field.data(), field.size());
  return field.data();
}
