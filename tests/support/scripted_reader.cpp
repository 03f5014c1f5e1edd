/*
 * Plays a card reader from a script: queued steps pair an expected command with its answer, and
 * Transmit works through them in order. Once the steps run out, a responder answers if one is set,
 * then the default answer, and with neither the command is recorded as an error. Mismatches never
 * stop the exchange; they collect until Report turns them into text, so a test has to read it at
 * the end.
 */
#include "tests/support/scripted_reader.h"

#include <cctype>
#include <cstring>

#include "tests/support/support.h"

namespace testsupport {

CScriptedReader::CScriptedReader(int protocol, uint8_t maxTransfer) {
  protocol_ = protocol;
  maxTransfer_ = maxTransfer;
}

CScriptedReader::CScriptedReader(int protocol, const std::string& atr) : default_("9000"), atr_(Bytes(atr)) {
  protocol_ = protocol;
  name_ = "Scripted Reader";
  type_ = "Test";
}

void CScriptedReader::Expect(const std::string& command, const std::string& answer) {
  steps_.push_back({{command, answer}, true});
}

void CScriptedReader::Expect(std::vector<Step> steps) {
  for (Step& s : steps) steps_.push_back({std::move(s), true});
}

// Leaves present_ alone; without countEvent the next IsCardPresent copies an unchanged event
// count, although the ATR is new.
void CScriptedReader::Swap(const std::string& atr, bool countEvent) {
  atr_ = Bytes(atr);
  if (countEvent) ++events_;
}

void CScriptedReader::Remove() {
  present_ = false;
  ++events_;
}

void CScriptedReader::Insert() {
  present_ = true;
  ++events_;
}

std::vector<uint8_t> CScriptedReader::Bytes(const std::string& hex) { return FromHex(hex); }

std::string CScriptedReader::Hex(const uint8_t* bytes, size_t n) { return ToHex(bytes, n, true); }

std::string CScriptedReader::Report() const {
  std::string out;
  for (const std::string& e : errors_) out += e + "\n";
  // Names just the first step left over, even if more remain.
  if (next_ < steps_.size()) out += "expected but not sent: " + Hex(Bytes(steps_[next_].step.command)) + "\n";
  out += "sent:\n";
  for (const std::string& s : sent_) out += "  " + s + "\n";
  return out;
}

// length holds the buffer's capacity on entry and the ATR's size on success; a failed attempt
// still counts in opens_.
CK_RV CScriptedReader::OpenCard(uint8_t* atr, size_t* length) {
  ++opens_;
  if (!present_) return CKR_TOKEN_NOT_PRESENT;
  if (*length < atr_.size()) return CKR_BUFFER_TOO_SMALL;
  if (!atr_.empty()) std::memcpy(atr, atr_.data(), atr_.size());
  *length = atr_.size();
  return CKR_OK;
}

bool CScriptedReader::Connect() {
  ++connects_;
  return present_;
}

bool CScriptedReader::IsCardPresent() {
  cardEvents_ = events_;
  return present_;
}

CK_RV CScriptedReader::Transmit(const uint8_t* command, size_t length, uint8_t* response,
                                size_t* responseLength, uint32_t) {
  const std::string got = Hex(command, length);
  sent_.push_back(got);
  // The command is already logged, but no step is used up, so the script resumes at the same place
  // once failure_ is cleared.
  if (failure_ != CKR_OK) return failure_;
  std::vector<uint8_t> answer;
  if (next_ < steps_.size()) {
    const Scripted& next = steps_[next_];
    const std::string want = Hex(Bytes(next.step.command));
    if (next.checked && want != got) {
      errors_.push_back("command " + std::to_string(next_ + 1) + ": expected " + want + ", got " + got);
      answer = {0x6F, 0x00};
    } else {
      answer = Bytes(next.step.answer);
    }
    // A mismatch uses up its step too: if command 1 is wrong, command 2 is still compared with
    // step 2.
    ++next_;
  } else if (responder_) {
    answer = responder_(std::vector<uint8_t>(command, command + length));
  } else if (!default_.empty()) {
    answer = Bytes(default_);
  } else {
    errors_.push_back("unexpected command " + got);
    answer = {0x6F, 0x00};
  }
  if (answer.size() > *responseLength) answer.resize(*responseLength);
  if (!answer.empty()) std::memcpy(response, answer.data(), answer.size());
  *responseLength = answer.size();
  return CKR_OK;
}

}  // namespace testsupport
