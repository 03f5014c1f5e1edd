/*
 * Plays the card's side of a conversation from a list of expected commands and their answers, both
 * written in hexadecimal. Each command sent is recorded and compared with the next step;
 * differences are collected as errors instead of stopping the exchange, and the report puts them
 * together with the first step left over and everything sent. Once the steps are used up, a
 * responder function, if set, answers instead.
 */
#include "tests/card_drivers/scripted_reader.h"

#include <cctype>
#include <cstdio>
#include <cstring>

CScriptedReader::CScriptedReader(uint8_t protocol, uint8_t maxTransfer) {
  protocol_ = protocol;
  maxTransfer_ = maxTransfer;
}

void CScriptedReader::Expect(const std::string& command, const std::string& answer) {
  steps_.push_back({command, answer});
}

void CScriptedReader::Expect(std::vector<Step> steps) {
  for (Step& s : steps) steps_.push_back(std::move(s));
}

// Skips whatever is not a hex digit, so scripts may contain spaces, and drops an odd last digit:
// "00 A4 0" gives 00 A4.
std::vector<uint8_t> CScriptedReader::Bytes(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string CScriptedReader::Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    out += two;
  }
  return out;
}

std::string CScriptedReader::Report() const {
  std::string out;
  for (const std::string& e : errors_) out += e + "\n";
  if (next_ < steps_.size())
    out += "expected but not sent: " +
           Hex(Bytes(steps_[next_].command).data(), Bytes(steps_[next_].command).size()) + "\n";
  out += "sent:\n";
  for (const std::string& s : sent_) out += "  " + s + "\n";
  return out;
}

CK_RV CScriptedReader::Transmit(const uint8_t* command, size_t length, uint8_t* response,
                                size_t* responseLength, uint32_t) {
  const std::string got = Hex(command, length);
  sent_.push_back(got);
  std::vector<uint8_t> answer;
  if (next_ < steps_.size()) {
    // Converted to bytes and back, so spacing and letter case in the script do not count as a
    // difference.
    const std::vector<uint8_t> want = Bytes(steps_[next_].command);
    const std::string wantHex = Hex(want.data(), want.size());
    if (wantHex != got) {
      errors_.push_back("command " + std::to_string(next_ + 1) + ": expected " + wantHex + ", got " + got);
      answer = {0x6F, 0x00};
    } else {
      answer = Bytes(steps_[next_].answer);
    }
    // A wrong command uses up its step too, so one extra command shifts the comparison for those
    // after it.
    ++next_;
  } else if (responder_) {
    answer = responder_(std::vector<uint8_t>(command, command + length));
  } else {
    errors_.push_back("unexpected command " + got);
    answer = {0x6F, 0x00};
  }
  // An answer longer than the caller's buffer loses its end, where the status bytes are.
  if (answer.size() > *responseLength) answer.resize(*responseLength);
  std::memcpy(response, answer.data(), answer.size());
  *responseLength = answer.size();
  return CKR_OK;
}
