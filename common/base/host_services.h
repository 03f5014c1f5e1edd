// What the common library needs of its host: dialogs, the in-process
// command runner, the certificate-store sink, the card-serial source and the
// folder creator. Each deliverable installs its own at start-up; tests
// install fakes. A service left out answers as a cancel or "not there".
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/pin_dialog_context.h"
#include "common/pkcs11/pkcs11_api.h"

struct HostServices {
  // 1 when the token of the context's slot is logged in afterwards.
  int (*enterPin)(void* window, PinDialogContext* context) = nullptr;
  // 1 with the typed password (at most size - 1 characters) in the buffer.
  int (*enterPassword)(void* window, uint32_t textId, char* buffer, size_t size) = nullptr;
  // Runs an administration command in the calling process.
  int (*entryAdmin)(void* window, void* instance, const char* commandLine, int show) = nullptr;
  void (*certificateStoreAdd)(CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label,
                              uint32_t value, int overwrite) = nullptr;
  // The card serial number of the token in the slot, as text.
  bool (*cardSerial)(CK_SLOT_ID slot, char* buffer, size_t size) = nullptr;
  // Creates a folder (and its parents) for the operating-system helpers.
  bool (*createFolder)(const char* path) = nullptr;
  // Waits until ready(context) holds, keeping the events of the windows
  // handled meanwhile, when called on the thread they live on; false at
  // once on any other thread, where the caller waits its own way.
  bool (*waitUntil)(bool (*ready)(void* context), void* context) = nullptr;
};

// Replaces the installed services; call before any thread uses them.
void HostServicesInstall(const HostServices& services);
// The installed services, so that a deliverable can replace one of them.
HostServices HostServicesGet();
// Back to none installed.
void HostServicesReset();

// Whether a PIN prompt is installed (without one HostEnterPin answers 0).
bool HostHasPinPrompt();
int HostEnterPin(void* window, PinDialogContext* context);
int HostEnterPassword(void* window, uint32_t textId, char* buffer, size_t size);
// False when no command runner is installed; else its result in result.
bool HostEntryAdmin(const char* commandLine, int* result);
void HostCertificateStoreAdd(CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label,
                             uint32_t value, int overwrite);
bool HostCardSerial(CK_SLOT_ID slot, char* buffer, size_t size);
// The installed folder creator, else the platform's (mode 0755).
bool HostCreateFolder(const char* path);
// The installed wait; false without one (the caller waits its own way).
bool HostWaitUntil(bool (*ready)(void* context), void* context);
