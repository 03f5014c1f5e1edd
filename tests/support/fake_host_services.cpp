/*
 * Replaces the program's host services with callbacks that note each call as text and give back
 * answers a test has set. The constructor builds the callback table and installs it, and the
 * destructor resets it. The callbacks capture nothing and find the current fake through one
 * file-level pointer, so answers may be changed between calls, and one fake should exist at a
 * time.
 */
#include "tests/support/fake_host_services.h"

#include <cstring>

#include "common/base/strings.h"

namespace testsupport {
namespace {

// Set for the lifetime of the fake; the callbacks use it without a null check.
CFakeHostServices* installed = nullptr;

// The size must be at least 1, since size - 1 would wrap around for 0.
void Copy(const std::string& text, char* buffer, size_t size) { StringCopyN(buffer, text.c_str(), size - 1); }

}  // namespace

CFakeHostServices::CFakeHostServices() {
  installed = this;
  HostServices s;
  s.enterPin = [](void*, PinDialogContext* context) {
    installed->calls.push_back("enterPin slot=" + std::to_string(context->slot) +
                               " purpose=" + std::to_string(context->purpose));
    // The context's PIN is written only on answer 1; with another answer it stays as the caller
    // left it.
    if (installed->pinAnswer == 1) Copy(installed->typedPin, context->pin, sizeof context->pin);
    return installed->pinAnswer;
  };
  s.enterPassword = [](void*, uint32_t textId, char* buffer, size_t size) {
    installed->calls.push_back("enterPassword " + std::to_string(textId) + " size=" + std::to_string(size));
    if (installed->passwordAnswer == 1) Copy(installed->typedPassword, buffer, size);
    return installed->passwordAnswer;
  };
  s.entryAdmin = [](void*, void*, const char* commandLine, int show) {
    installed->calls.push_back("entryAdmin " + std::string(commandLine) + " show=" + std::to_string(show));
    return installed->entryAdminAnswer;
  };
  s.certificateStoreAdd = [](CK_SLOT_ID slot, const uint8_t*, size_t length, const char* label,
                             uint32_t value, int overwrite) {
    installed->calls.push_back("certificateStoreAdd slot=" + std::to_string(slot) + " length=" +
                               std::to_string(length) + " label=" + (label != nullptr ? label : "(null)") +
                               " value=" + std::to_string(value) + " overwrite=" + std::to_string(overwrite));
  };
  s.cardSerial = [](CK_SLOT_ID slot, char* buffer, size_t size) {
    installed->calls.push_back("cardSerial slot=" + std::to_string(slot));
    Copy(installed->cardSerial, buffer, size);
    // An empty cardSerial is how a test scripts a card whose serial cannot be read.
    return !installed->cardSerial.empty();
  };
  s.createFolder = [](const char* path) {
    installed->calls.push_back("createFolder " + std::string(path));
    return installed->createFolderAnswer;
  };
  HostServicesInstall(s);
}

CFakeHostServices::~CFakeHostServices() {
  // The services go first, so no installed callback can meet the null pointer set next.
  HostServicesReset();
  installed = nullptr;
}

}  // namespace testsupport
