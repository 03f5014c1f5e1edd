/*
 * Keeps one process-wide set of host callbacks and forwards calls to them, checking pointers
 * first. Each forwarder works on a copy taken under the lock and calls the service after the lock
 * is released, so a service may itself call back into these functions. A missing service yields 0,
 * false or no action, except that folder creation falls back to the platform.
 */
#include "common/base/host_services.h"

#include <mutex>

#include "platform/folders.h"

namespace {

struct Installed {
  std::mutex lock;
  HostServices services;
};

Installed& TheInstalled() {
  // Built at first use, so installing during static initialisation elsewhere works too.
  static Installed installed;
  return installed;
}

HostServices Current() {
  Installed& i = TheInstalled();
  std::lock_guard<std::mutex> guard(i.lock);
  return i.services;
}

}  // namespace

void HostServicesInstall(const HostServices& services) {
  Installed& i = TheInstalled();
  std::lock_guard<std::mutex> guard(i.lock);
  i.services = services;
}

HostServices HostServicesGet() { return Current(); }

void HostServicesReset() { HostServicesInstall(HostServices{}); }

bool HostHasPinPrompt() { return Current().enterPin != nullptr; }

int HostEnterPin(void* window, PinDialogContext* context) {
  auto f = Current().enterPin;
  return f != nullptr && context != nullptr ? f(window, context) : 0;
}

int HostEnterPassword(void* window, uint32_t textId, char* buffer, size_t size) {
  auto f = Current().enterPassword;
  return f != nullptr && buffer != nullptr && size > 0 ? f(window, textId, buffer, size) : 0;
}

bool HostEntryAdmin(const char* commandLine, int* result) {
  auto f = Current().entryAdmin;
  if (f == nullptr) return false;
  // The return value only says that a runner was there; the command's own outcome is in result,
  // which stays untouched without a runner.
  int r = f(nullptr, nullptr, commandLine != nullptr ? commandLine : "", 0);
  if (result != nullptr) *result = r;
  return true;
}

void HostCertificateStoreAdd(CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label,
                             uint32_t value, int overwrite) {
  auto f = Current().certificateStoreAdd;
  if (f != nullptr && der != nullptr) f(slot, der, length, label, value, overwrite);
}

bool HostCardSerial(CK_SLOT_ID slot, char* buffer, size_t size) {
  auto f = Current().cardSerial;
  return f != nullptr && buffer != nullptr && size > 0 && f(slot, buffer, size);
}

bool HostCreateFolder(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  auto f = Current().createFolder;
  // The platform steps in only when no creator is installed, not when an installed one fails.
  return f != nullptr ? f(path) : platform::CreateFolders(path, 0755);
}

bool HostWaitUntil(bool (*ready)(void* context), void* context) {
  auto f = Current().waitUntil;
  return f != nullptr && ready != nullptr && f(ready, context);
}
