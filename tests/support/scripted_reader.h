// A reader that plays a script, for card tests without PC/SC. Expect()
// steps are checked: each command sent must equal the next expected one
// (hexadecimal, blanks ignored) and gets its answer; Answer() steps answer
// whatever command comes next. Past the script a responder answers (cards
// whose answers follow a rule rather than a list), else the default answer
// when there is one, else the command is an error answered 6F00. A card
// swap changes the ATR and counts a card event, as pcsc-lite does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/card/card_types.h"
#include "p11/card/reader.h"

namespace testsupport {

class CScriptedReader : public CReader {
 public:
  struct Step {
    std::string command;
    std::string answer;
  };
  using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& command)>;

  // The card of the card layer's form unless a test names another.
  static constexpr const char* kAtr = "3B8F8001804F0CA000000306030001000000006A";

  // A driver's byte table: protocol 0 (T=0) or 1 (T=1); nothing goes
  // unscripted.
  explicit CScriptedReader(int protocol = 0, uint8_t maxTransfer = 255);
  // The card layer's form: the reader "Scripted Reader" of type "Test"
  // with a card of this ATR, which answers 9000 to what is not scripted.
  CScriptedReader(int protocol, const std::string& atr);

  void Expect(const std::string& command, const std::string& answer);
  void Expect(std::vector<Step> steps);
  void Answer(const std::string& response) { steps_.push_back({{"", response}, false}); }
  void Respond(Responder responder) { responder_ = std::move(responder); }
  // Empty: a command past the script and the responder is an error.
  void SetDefault(const std::string& response) { default_ = response; }
  // Every command fails in the reader with rv (recorded all the same).
  void Fail(CK_RV rv) { failure_ = rv; }
  // Another card: new ATR, one more card event.
  void Swap(const std::string& atr, bool countEvent = true);
  void Remove();
  void Insert();
  void SetPinPad(bool pinPad) { pinPad_ = pinPad; }

  // Every expected command came and nothing else.
  bool Done() const { return next_ == steps_.size() && errors_.empty(); }
  const std::vector<std::string>& errors() const { return errors_; }
  // The commands sent, in upper-case hexadecimal.
  const std::vector<std::string>& sent() const { return sent_; }
  void ClearSent() { sent_.clear(); }
  std::string Report() const;
  int connects() const { return connects_; }
  int opens() const { return opens_; }

  CK_RV OpenCard(uint8_t* atr, size_t* length) override;
  bool Connect() override;
  bool IsCardPresent() override;
  CK_RV CloseCard() override { return CKR_OK; }
  CK_RV Transmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                 uint32_t timeout) override;

  // Hexadecimal digit pairs (anything else skipped) and back, upper case.
  static std::vector<uint8_t> Bytes(const std::string& hex);
  static std::string Hex(const uint8_t* bytes, size_t n);
  static std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

 private:
  struct Scripted {
    Step step;
    bool checked;
  };
  std::vector<Scripted> steps_;
  size_t next_ = 0;
  std::vector<std::string> errors_;
  std::vector<std::string> sent_;
  Responder responder_;
  std::string default_;
  CK_RV failure_ = CKR_OK;
  std::vector<uint8_t> atr_;
  // Changed by the test while a handler's threads ask.
  std::atomic<bool> present_{true};
  std::atomic<uint32_t> events_{0};
  int connects_ = 0;
  int opens_ = 0;
};

// A card path from hexadecimal; keep holds its bytes.
inline CardPath Path(const std::string& hex, CardPath* keep, uint32_t index = 0) {
  const std::vector<uint8_t> b = CScriptedReader::Bytes(hex);
  keep->SetOwn(b.data(), b.size());
  keep->index = index;
  return *keep;
}

}  // namespace testsupport
