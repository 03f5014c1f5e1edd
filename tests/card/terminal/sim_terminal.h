// The parts that the test CT-API library and the test PC/SC library share:
// a card of the card simulator held in a test terminal, and the terminal's
// keypad.
//
// The card: the terminal listens on 127.0.0.1:PORT the way vpcd does (every
// message a 2-byte big-endian length and the payload; one byte 00 power off,
// 01 power on, 02 reset, 04 the ATR; anything longer a command APDU, answered with the
// response) and the simulator connects to it (tests/sim/harness
// --terminal-card starts one that comes back whenever the terminal's process
// does). A card is present while the simulator is connected and answers.
//
// The keypad: a file of entries, one a line, each PIN entry taking the first
// line and removing it: digits (the PIN typed; for a change "OLD NEW"),
// "cancel" (the user pressed cancel) or "timeout" (nobody typed). No file or
// no line left: nobody typed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simterminal {

using Bytes = std::vector<uint8_t>;

class CardLink {
 public:
  CardLink() = default;
  ~CardLink();
  CardLink(const CardLink&) = delete;
  CardLink& operator=(const CardLink&) = delete;

  // Listens on the port; false when it cannot.
  bool Listen(uint16_t port);
  void Close();
  bool listening() const { return listener_ >= 0; }
  // The card's ATR when the simulator is connected; the first call waits a
  // little for it to connect.
  bool Atr(Bytes* atr);
  // Powers the card unless it is powered already.
  bool PowerOn();
  // A warm reset: the card loses its volatile state (what VERIFY opened).
  bool Reset();
  // The card's response; false when the card left.
  bool Transmit(const Bytes& command, Bytes* response);

 private:
  bool Connected();
  bool Exchange(const Bytes& message, Bytes* answer, bool expectAnswer);
  void Drop();

  int listener_ = -1;
  int card_ = -1;
  bool waited_ = false;
  bool powered_ = false;
};

struct KeypadEntry {
  enum Kind { kTyped, kCancel, kTimeout } kind = kTimeout;
  std::string pin;     // typed, or the old PIN of a change
  std::string newPin;  // the new PIN of a change
};

// Takes the next entry from the file (empty path: nobody types).
KeypadEntry NextKeypadEntry(const std::string& path);

// Puts the digits into block at the byte offset (BCD: two digits a byte, the
// first in the high nibble; an odd last digit keeps the low nibble already
// there). False when they do not fit or are not digits.
bool PutDigits(const std::string& digits, bool bcd, size_t offset, Bytes* block);

std::string Hex(const uint8_t* data, size_t n);
Bytes FromHex(const std::string& text);
// Appends the line to the file named by the environment variable, if set.
void AppendLog(const char* variable, const std::string& line);

}  // namespace simterminal
