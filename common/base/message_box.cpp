/*
 * Turns text ids and PKCS #11 results into a text, a title and an icon, and shows them through the
 * platform's user interface. The error, information and result functions all end in
 * MessageBoxShow, which traces the box and the button pressed. Choosing the content for a result
 * is kept apart in MessageBoxMapResult, which shows nothing itself.
 */
#include "common/base/message_box.h"

#include "common/base/language.h"
#include "common/base/trace.h"
#include "common/res/text_ids.h"

namespace {

constexpr size_t kTextSize = 1024;
constexpr size_t kTitleSize = 256;
constexpr CK_RV kSuiteTextBit = 0x80000000UL;
constexpr CK_RV kSuiteErrorBit = 0x01000000UL;

// Both ends of a range belong to it, and the first matching row wins.
struct ResultText {
  CK_RV first;
  CK_RV last;
  uint32_t textId;
};

constexpr ResultText kResultTexts[] = {
    {CKR_CANCEL, CKR_CANCEL, CommonText::kCancelled},
    {CKR_HOST_MEMORY, CKR_HOST_MEMORY, CommonText::kOutOfMemory},
    {CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY, CommonText::kOutOfMemory},
    {CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED, CommonText::kOperationFailed},
    {CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CommonText::kBadContent},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_UNEXTRACTABLE, CommonText::kNotAllowed},
    {CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CommonText::kPasswordIncorrect},
    {CKR_PIN_INVALID, CKR_PIN_INVALID, CommonText::kPasswordInvalid},
    {CKR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE, CommonText::kPasswordLength},
    {CKR_PIN_LOCKED, CKR_PIN_LOCKED, CommonText::kPasswordLocked},
    {CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_PRESENT, CommonText::kCardNotPresent},
};

// The title: its plain text over a parent window, else with the product name.
void Title(void* parent, uint32_t id, char* buffer, size_t size) {
  if (parent != nullptr) {
    Language().GetString(id, buffer, size);
  } else {
    Language().GetTitle(id, buffer, size);
  }
}

}  // namespace

int MessageBoxShow(void* parent, const char* text, const char* title, uint32_t style) {
  Trace("MessageBox - '%s'", title != nullptr ? title : "");
  Trace("MessageBox - '%s'", text != nullptr ? text : "");
  // Null texts are replaced for the trace only; the backend receives the pointers as they came.
  int button = platform::Ui().MessageBox(parent, text, title, style);
  Trace("MessageBox - Return %d", button);
  return button;
}

int MessageBoxError(void* parent, uint32_t textId) {
  char title[kTitleSize], text[kTextSize];
  Title(parent, CommonText::kErrorTitle, title, sizeof title);
  Language().GetString(textId, text, sizeof text);
  return MessageBoxShow(parent, text, title, MB_ICONEXCLAMATION);
}

int MessageBoxInfoText(void* parent, const char* text) {
  char title[kTitleSize];
  Title(parent, CommonText::kMessageTitle, title, sizeof title);
  return MessageBoxShow(parent, text, title, MB_ICONINFORMATION);
}

int MessageBoxInfo(void* parent, uint32_t textId) {
  char text[kTextSize];
  return MessageBoxInfoText(parent, Language().GetString(textId, text, sizeof text));
}

MessageBoxMapping MessageBoxMapResult(CK_RV result) {
  const MessageBoxMapping unexpected{CommonText::kUnexpectedError, CommonText::kErrorTitle,
                                     MB_ICONEXCLAMATION};
  // With bit 31 clear the value is looked up as a standard result. CKR_OK has no row, so success
  // would be shown as an unexpected error and should not be passed in.
  if ((result & kSuiteTextBit) == 0) {
    for (const auto& r : kResultTexts) {
      if (result >= r.first && result <= r.last)
        return {r.textId, CommonText::kErrorTitle, MB_ICONEXCLAMATION};
    }
    return unexpected;
  }
  // Vendor results have bit 31 set too: only a value naming one of the
  // suite's texts is shown as that text; any other is an error.
  const auto id = static_cast<uint32_t>(result & 0xFFFF);
  // The low 16 bits are the text id: 0x810007D5 names text 2005 with the error style, 0x80000834
  // text 2100 as information. HasString disregards Blind, so the choice of title and icon does not
  // change with that language.
  if (result > 0xFFFFFFFFUL || !Language().HasString(id)) return unexpected;
  if ((result & kSuiteErrorBit) != 0) return {id, CommonText::kErrorTitle, MB_ICONEXCLAMATION};
  return {id, CommonText::kMessageTitle, MB_ICONINFORMATION};
}

int MessageBoxResult(void* parent, CK_RV result) {
  MessageBoxMapping mapping = MessageBoxMapResult(result);
  char title[kTitleSize], text[kTextSize];
  // The plain title is used here even without a parent, so the product name is not added.
  Language().GetString(mapping.titleId, title, sizeof title);
  Language().GetString(mapping.textId, text, sizeof text);
  return MessageBoxShow(parent, text, title, mapping.style);
}
