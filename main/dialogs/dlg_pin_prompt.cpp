/*
 * Fills the host services' PIN and password entries with adapters that turn the opaque window
 * pointer back into a WindowHandle, changing a fetched copy so that the other services survive.
 */
#include "main/dialogs/dlg_pin_prompt.h"

#include "common/base/host_services.h"
#include "main/dialogs/dlg_enter_pin.h"

namespace {

int EnterPin(void* window, PinDialogContext* context) {
  return DlgEnterPin(reinterpret_cast<WindowHandle>(window), context);
}

int EnterPassword(void* window, uint32_t textId, char* buffer, size_t size) {
  return DlgEnterPwd(reinterpret_cast<WindowHandle>(window), textId, buffer, size);
}

}  // namespace

void DlgInstallPinPrompt() {
  HostServices services = HostServicesGet();
  services.enterPin = EnterPin;
  services.enterPassword = EnterPassword;
  HostServicesInstall(services);
}
