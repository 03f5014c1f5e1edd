/*
 * Carries a terminal's card operations over one TCP connection to a card simulator, as
 * length-prefixed messages. The public operations go through Exchange, which first has Connected
 * accept a waiting simulator and calls Drop when a send or receive fails, so the next operation
 * can accept a new one. Listen has to succeed before any exchange can. The free functions share no
 * state with the link: they take scripted PIN entries from a file, place PIN digits in a byte
 * block, convert hexadecimal and append log lines.
 */
#include "tests/card/terminal/sim_terminal.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace simterminal {
namespace {

constexpr int kFirstConnectionWaitMs = 3000;
constexpr int kAnswerTimeoutSeconds = 10;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kReset = 0x02;
constexpr uint8_t kGetAtr = 0x04;

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a departed peer into a
// false return; without it SIGPIPE could end the process.
bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t written = send(fd, data, n, MSG_NOSIGNAL);
    if (written <= 0) return false;
    data += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// False when the peer closed (recv gives 0) and on an error or timeout (-1). With n zero it
// succeeds without touching the socket, which an empty answer relies on.
bool ReadAll(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

CardLink::~CardLink() { Close(); }

bool CardLink::Listen(uint16_t port) {
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return false;
  }
  listener_ = fd;
  waited_ = false;
  return true;
}

void CardLink::Close() {
  Drop();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

void CardLink::Drop() {
  if (card_ >= 0) close(card_);
  card_ = -1;
  // A simulator accepted later has not been powered over this link, so PowerOn must send its
  // message again.
  powered_ = false;
}

// A simulator that connected since the last look is taken; the first look
// gives it a moment, so that a test does not race the simulator's start.
bool CardLink::Connected() {
  if (card_ >= 0) return true;
  if (listener_ < 0) return false;
  pollfd waiting{listener_, POLLIN, 0};
  int wait = waited_ ? 0 : kFirstConnectionWaitMs;
  // Set before the poll, so a first look that times out uses up the wait too; later looks return
  // at once.
  waited_ = true;
  if (poll(&waiting, 1, wait) <= 0) return false;
  card_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (card_ < 0) return false;
  // Bounds each recv, so a simulator that hangs makes ReadAll fail instead of blocking the test.
  timeval timeout{kAnswerTimeoutSeconds, 0};
  setsockopt(card_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return true;
}

bool CardLink::Exchange(const Bytes& message, Bytes* answer, bool expectAnswer) {
  if (!Connected()) return false;
  uint8_t head[2] = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
  if (!WriteAll(card_, head, 2) || !WriteAll(card_, message.data(), message.size())) {
    // Part of a message may be out already; on the same connection the next length prefix would be
    // read as its remainder.
    Drop();
    return false;
  }
  // Power on and reset get no answer: reading here would wait for the timeout, and their callers
  // pass a null answer.
  if (!expectAnswer) return true;
  if (!ReadAll(card_, head, 2)) {
    Drop();
    return false;
  }
  // The head 01 2C gives 1 * 256 + 44 = 300 bytes.
  answer->assign(static_cast<size_t>(head[0] << 8 | head[1]), 0);
  if (!ReadAll(card_, answer->data(), answer->size())) {
    Drop();
    return false;
  }
  return true;
}

bool CardLink::Atr(Bytes* atr) { return Exchange({kGetAtr}, atr, true) && !atr->empty(); }

// A card already powered stays as it is (and keeps its security state).
bool CardLink::PowerOn() {
  if (powered_ && card_ >= 0) return true;
  powered_ = Exchange({kPowerOn}, nullptr, false);
  return powered_;
}

bool CardLink::Reset() {
  // Sent even when the card is powered; after a success PowerOn has nothing left to send.
  powered_ = Exchange({kReset}, nullptr, false);
  return powered_;
}

bool CardLink::Transmit(const Bytes& command, Bytes* response) {
  // A single byte would be taken for a control message, so it is refused as a command.
  return command.size() > 1 && Exchange(command, response, true);
}

KeypadEntry NextKeypadEntry(const std::string& path) {
  KeypadEntry entry;
  if (path.empty()) return entry;
  std::ifstream in(path);
  std::string first;
  std::string line;
  std::ostringstream rest;
  bool taken = false;
  while (std::getline(in, line)) {
    if (!taken && !line.empty()) {
      first = line;
      taken = true;
    } else if (taken) {
      rest << line << '\n';
    }
  }
  // Closed before the same path is truncated and rewritten without the line taken and any blank
  // lines before it.
  in.close();
  if (!taken) return entry;
  std::ofstream(path, std::ios::trunc) << rest.str();
  std::istringstream words(first);
  std::string word;
  words >> word;
  if (word == "cancel") {
    entry.kind = KeypadEntry::kCancel;
  } else if (word != "timeout") {
    entry.kind = KeypadEntry::kTyped;
    entry.pin = word;
    words >> entry.newPin;
  }
  return entry;
}

bool PutDigits(const std::string& digits, bool bcd, size_t offset, Bytes* block) {
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // "12345" needs (5 + 1) / 2 = 3 bytes in BCD. Both checks come before the first store, so a
  // refusal leaves the block unchanged.
  size_t bytes = bcd ? (digits.size() + 1) / 2 : digits.size();
  if (offset + bytes > block->size()) return false;
  for (size_t i = 0; i < digits.size(); ++i) {
    uint8_t digit = static_cast<uint8_t>(digits[i] - '0');
    if (!bcd) {
      (*block)[offset + i] = static_cast<uint8_t>('0' + digit);
    } else if (i % 2 == 0) {
      uint8_t& b = (*block)[offset + i / 2];
      b = static_cast<uint8_t>((digit << 4) | (b & 0x0F));
    } else {
      uint8_t& b = (*block)[offset + i / 2];
      b = static_cast<uint8_t>((b & 0xF0) | digit);
    }
  }
  return true;
}

std::string Hex(const uint8_t* data, size_t n) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", data[i]);
    text += two;
  }
  return text;
}

// Characters that are not hexadecimal digits are dropped before pairing, and a last unpaired digit
// is ignored: "00 A4 0" gives 00 A4.
Bytes FromHex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void AppendLog(const char* variable, const std::string& line) {
  if (const char* path = std::getenv(variable)) std::ofstream(path, std::ios::app) << line << '\n';
}

}  // namespace simterminal
