// A reader for card tests without PC/SC: it answers each command from a
// script (or with a default answer) and records what was sent. A card
// swap changes the ATR and counts a card event, as pcsc-lite does.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "p11/card/reader.h"
#include "tests/support/support.h"

namespace cardtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& text) { return testsupport::FromHex(text); }
inline std::string ToHex(const Bytes& bytes) { return testsupport::ToHex(bytes.data(), bytes.size(), true); }

class CScriptedReader : public CReader {
 public:
  explicit CScriptedReader(int protocol = 1,
                           const std::string& atr = "3B8F8001804F0CA000000306030001000000006A") {
    protocol_ = protocol;
    name_ = "Scripted Reader";
    type_ = "Test";
    atr_ = Hex(atr);
  }

  // The answer to the next command that has none scripted: the card's
  // answers in order, then the default.
  void Answer(const std::string& response) { answers_.push_back(Hex(response)); }
  void SetDefault(const std::string& response) { default_ = Hex(response); }
  void Fail(CK_RV rv) { failure_ = rv; }
  // Another card: new ATR, one more card event.
  void Swap(const std::string& atr, bool countEvent = true) {
    atr_ = Hex(atr);
    if (countEvent) ++events_;
  }
  void Remove() {
    present_ = false;
    ++events_;
  }
  void Insert() {
    present_ = true;
    ++events_;
  }
  void SetPinPad(bool pinPad) { pinPad_ = pinPad; }

  const std::vector<Bytes>& sent() const { return sent_; }
  std::vector<std::string> SentHex() const {
    std::vector<std::string> out;
    for (const Bytes& b : sent_) out.push_back(ToHex(b));
    return out;
  }
  void ClearSent() { sent_.clear(); }
  int connects() const { return connects_; }
  int opens() const { return opens_; }

  CK_RV OpenCard(uint8_t* atr, size_t* length) override {
    ++opens_;
    if (!present_) return CKR_TOKEN_NOT_PRESENT;
    if (*length < atr_.size()) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(atr, atr_.data(), atr_.size());
    *length = atr_.size();
    return CKR_OK;
  }
  bool Connect() override {
    ++connects_;
    return present_;
  }
  bool IsCardPresent() override {
    cardEvents_ = events_;
    return present_;
  }
  CK_RV CloseCard() override { return CKR_OK; }
  CK_RV Transmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                 uint32_t) override {
    sent_.emplace_back(command, command + length);
    if (failure_ != CKR_OK) return failure_;
    Bytes answer = default_;
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    const size_t n = answer.size() < *responseLength ? answer.size() : *responseLength;
    std::memcpy(response, answer.data(), n);
    *responseLength = n;
    return CKR_OK;
  }

 private:
  Bytes atr_;
  std::deque<Bytes> answers_;
  Bytes default_ = Hex("9000");
  std::vector<Bytes> sent_;
  CK_RV failure_ = CKR_OK;
  // Changed by the test while the handler's threads ask.
  std::atomic<bool> present_{true};
  std::atomic<uint32_t> events_{0};
  int connects_ = 0;
  int opens_ = 0;
};

}  // namespace cardtest
