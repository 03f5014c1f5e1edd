// A reader that plays a script: each command the driver sends must equal
// the next expected one (hexadecimal, blanks ignored) and gets its answer.
// A responder function may answer instead, for cards whose answers follow a
// rule rather than a list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "p11/card/card_types.h"
#include "p11/card/reader.h"

class CScriptedReader : public CReader {
 public:
  struct Step {
    std::string command;
    std::string answer;
  };
  using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& command)>;

  // protocol 0 (T=0) or 1 (T=1).
  explicit CScriptedReader(uint8_t protocol = 0, uint8_t maxTransfer = 255);

  void Expect(const std::string& command, const std::string& answer);
  void Expect(std::vector<Step> steps);
  void Respond(Responder responder) { responder_ = std::move(responder); }

  // Every expected command came and nothing else.
  bool Done() const { return next_ == steps_.size() && errors_.empty(); }
  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& sent() const { return sent_; }
  std::string Report() const;

  CK_RV Transmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                 uint32_t timeout) override;

  static std::vector<uint8_t> Bytes(const std::string& hex);
  static std::string Hex(const uint8_t* bytes, size_t n);

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::vector<std::string> errors_;
  std::vector<std::string> sent_;
  Responder responder_;
};

// A card path from hexadecimal; keep holds its bytes.
inline CardPath Path(const std::string& hex, CardPath* keep, uint32_t index = 0) {
  const std::vector<uint8_t> b = CScriptedReader::Bytes(hex);
  keep->SetOwn(b.data(), b.size());
  keep->index = index;
  return *keep;
}
