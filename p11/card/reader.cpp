/*
 * Gives readers their default behaviour and the connection handling shared by every reader type.
 * The ConnectAnd methods run the virtual card operations through OnDemand, which connects first if
 * needed and disconnects afterwards unless BeginUse asked to keep the connection; EndUse then ends
 * it. The base Transmit only forwards to the callback from SetParameters and fails without one.
 */
#include "p11/card/reader.h"

#include <cstring>

#include "common/base/strings.h"

CK_RV CReader::OpenCard(uint8_t*, size_t*) { return CKR_GENERAL_ERROR; }

bool CReader::SetParameters(TransmitCallback callback, void* context, uint8_t protocol, uint8_t maxTransfer) {
  callback_ = callback;
  callbackContext_ = context;
  protocol_ = protocol;
  maxTransfer_ = maxTransfer;
  return true;
}

bool CReader::Initialize() { return true; }
bool CReader::Release() { return true; }
bool CReader::Connect() { return true; }
bool CReader::Disconnect() { return true; }
bool CReader::IsCardPresent() { return false; }
CK_RV CReader::CloseCard() { return CKR_GENERAL_ERROR; }
CK_RV CReader::ResetCard() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CReader::Transmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                        uint32_t timeout) {
  if (callback_ == nullptr) return CKR_GENERAL_ERROR;
  return callback_(callbackContext_, command, length, response, responseLength, timeout);
}

// In a 4-byte field, "abc" followed by a two-byte character is cut to 3 bytes plus one blank, as
// half a character must not be copied. A null text leaves the field all blank.
void FillBlankField(const char* text, size_t length, CK_UTF8CHAR* field, size_t size) {
  if (field == nullptr) return;
  std::memset(field, ' ', size);
  if (text == nullptr) return;
  size_t n = length <= size ? length : Utf8CutLength(text, size);
  std::memcpy(field, text, n);
}

CK_RV CReader::GetName(CK_UTF8CHAR* field, size_t size) const {
  FillBlankField(name_.data(), name_.size(), field, size);
  return CKR_OK;
}

CK_RV CReader::GetType(CK_UTF8CHAR* field, size_t size) const {
  FillBlankField(type_.data(), type_.size(), field, size);
  return CKR_OK;
}

// Nothing is connected yet; the first operation does that. Passing false does not cancel an
// earlier true, only EndUse does.
bool CReader::BeginUse(bool keep) {
  if (keep) keep_ = true;
  return true;
}

bool CReader::EndUse() {
  if (connected_) Disconnect();
  connected_ = false;
  keep_ = false;
  return true;
}

bool CReader::CheckCardPresent() { return IsCardPresent(); }

// The operation's own result is returned, whatever Disconnect reports. The template can live here
// because its callers are all in this source.
template <typename Operation>
CK_RV CReader::OnDemand(Operation operation) {
  if (!connected_) {
    if (!Connect()) return CKR_TOKEN_NOT_PRESENT;
    connected_ = true;
  }
  CK_RV rv = operation();
  if (!keep_) {
    Disconnect();
    connected_ = false;
  }
  return rv;
}

CK_RV CReader::ConnectAndOpenCard(uint8_t* atr, size_t* length) {
  return OnDemand([&] { return OpenCard(atr, length); });
}

CK_RV CReader::ConnectAndCloseCard() {
  return OnDemand([&] { return CloseCard(); });
}

CK_RV CReader::ConnectAndResetCard() {
  return OnDemand([&] { return ResetCard(); });
}

CK_RV CReader::ConnectAndTransmit(const uint8_t* command, size_t length, uint8_t* response,
                                  size_t* responseLength, uint32_t timeout) {
  // A failed connect also counts as a lost answer, since OnDemand then returns an error without
  // sending the command.
  CK_RV rv = OnDemand([&] { return Transmit(command, length, response, responseLength, timeout); });
  // Every card answer ends in a status word.
  if (rv != CKR_OK || responseLength == nullptr || *responseLength < 2) ++lostAnswers_;
  return rv;
}
