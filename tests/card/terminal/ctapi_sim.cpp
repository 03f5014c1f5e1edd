// A CT-API library for tests: a card terminal with a keypad whose card is
// one of the card simulator's (or, for tests without the simulator, a
// stand-in that has only an ATR and answers 90 00). It answers the basic
// terminal commands the way a CT-BCS terminal does, and logs every command.
//
// Environment:
//   VRN_CTAPI_SIM_PORT          the simulated card's port (see sim_terminal.h)
//   VRN_CTAPI_SIM_ATR           without a port: the stand-in card's ATR (hex)
//   VRN_CTAPI_SIM_KEYPAD        the keypad file (see sim_terminal.h)
//   VRN_CTAPI_SIM_LOG           the log: "init CTN PN", "close CTN",
//                               "> DAD HEX" and "< HEX" per exchange,
//                               "keypad ..." for each PIN entry and "card HEX"
//                               for the command it made
//   VRN_CTAPI_SIM_MANUFACTURER  the manufacturer data object (hex, without
//                               the status bytes); default 46 0F "DEMO1"
//                               "CTSIM" "V0100"
//   VRN_CTAPI_SIM_UNITS         the functional units object; default 81 02
//                               'D' 'P' (display and keypad)
//   VRN_CTAPI_SIM_FAIL          "init": CT_init fails; HEX: CT_data fails
//                               for commands that start with those bytes
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/card/terminal/sim_terminal.h"

using simterminal::Bytes;

namespace {

constexpr int8_t kOk = 0;
constexpr int8_t kInvalid = -1;
constexpr int8_t kTerminalError = -8;
constexpr int8_t kMemory = -11;
constexpr int8_t kHost = -127;

constexpr uint8_t kCard = 0;
constexpr uint8_t kTerminal = 1;
constexpr uint8_t kHostAddress = 2;

const char* kLog = "VRN_CTAPI_SIM_LOG";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Bytes Sw(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

struct Terminal {
  simterminal::CardLink link;
  bool simulated = false;  // the card is the simulator's
  Bytes standInAtr;

  bool CardPresent() {
    if (!simulated) return !standInAtr.empty();
    Bytes atr;
    return link.Atr(&atr);
  }

  bool CardAnswer(const Bytes& command, Bytes* answer) {
    if (!simulated) {
      if (standInAtr.empty()) return false;
      *answer = Sw(0x9000);
      return true;
    }
    return link.Transmit(command, answer);
  }

  Bytes RequestIcc() {
    if (!simulated) return standInAtr.empty() ? Sw(0x6200) : Concat(standInAtr, Sw(0x9001));
    Bytes atr;
    if (!link.Atr(&atr) || !link.PowerOn()) return Sw(0x6200);
    return Concat(atr, Sw(0x9001));
  }

  // RESET CT of the card unit: a warm reset, the ATR back.
  Bytes ResetIcc() {
    if (!simulated) return standInAtr.empty() ? Sw(0x6400) : Concat(standInAtr, Sw(0x9001));
    Bytes atr;
    if (!link.Atr(&atr) || !link.Reset()) return Sw(0x6400);
    return Concat(atr, Sw(0x9001));
  }

  static Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  Bytes Status(uint8_t p1, uint8_t p2) {
    if (p1 == 0x00 && p2 == 0x46) {
      std::string custom = Env("VRN_CTAPI_SIM_MANUFACTURER");
      Bytes object = custom.empty() ? Bytes{0x46, 0x0F, 'D', 'E', 'M', 'O', '1', 'C', 'T',
                                            'S',  'I',  'M', 'V', '0', '1', '0', '0'}
                                    : simterminal::FromHex(custom);
      return Concat(object, Sw(0x9000));
    }
    if (p1 == 0x00 && p2 == 0x81) {
      std::string custom = Env("VRN_CTAPI_SIM_UNITS");
      Bytes object = custom.empty() ? Bytes{0x81, 0x02, 'D', 'P'} : simterminal::FromHex(custom);
      return Concat(object, Sw(0x9000));
    }
    if (p1 == 0x01 && p2 == 0x80) {
      return Concat({0x80, 0x01, static_cast<uint8_t>(CardPresent() ? 0x05 : 0x00)}, Sw(0x9000));
    }
    return Sw(0x6A00);
  }

  // PERFORM VERIFICATION (modify false) and MODIFY VERIFICATION DATA: the
  // command to perform (52) carries the control byte (bit 0: ASCII, else
  // BCD; high nibble: bits of a PIN length field in the byte before the
  // PIN), the PIN positions counted from 1 at the command's first byte,
  // and the command; the typed PINs go in and the card gets it.
  Bytes PinEntry(const Bytes& c, bool modify) {
    size_t fixed = modify ? 3 : 2;
    if (c.size() < 7 || c[5] != 0x52 || c[6] < fixed + 4 || c.size() < 7u + c[6]) return Sw(0x6700);
    uint8_t control = c[7];
    size_t oldAt = c[8];
    size_t newAt = modify ? c[9] : 0;
    Bytes apdu(c.begin() + 7 + static_cast<long>(fixed), c.begin() + 7 + c[6]);
    bool bcd = (control & 0x01) == 0;
    simterminal::KeypadEntry entry = simterminal::NextKeypadEntry(Env("VRN_CTAPI_SIM_KEYPAD"));
    if (entry.kind == simterminal::KeypadEntry::kCancel) {
      simterminal::AppendLog(kLog, "keypad cancel");
      return Sw(0x6401);
    }
    if (entry.kind == simterminal::KeypadEntry::kTimeout) {
      simterminal::AppendLog(kLog, "keypad timeout");
      return Sw(0x6400);
    }
    struct Pin {
      const std::string& digits;
      size_t at;
    } pins[] = {{entry.pin, oldAt}, {entry.newPin, newAt}};
    for (size_t i = 0; i < (modify ? 2u : 1u); ++i) {
      if (pins[i].at < 1 || !simterminal::PutDigits(pins[i].digits, bcd, pins[i].at - 1, &apdu))
        return Sw(0x6A80);
      if ((control >> 4) != 0) {
        if (pins[i].at < 2) return Sw(0x6A80);
        uint8_t& lengthByte = apdu[pins[i].at - 2];
        lengthByte = static_cast<uint8_t>((lengthByte & 0xF0) | (pins[i].digits.size() & 0x0F));
      }
    }
    simterminal::AppendLog(kLog, "keypad typed " + std::to_string(entry.pin.size()) +
                                     (modify ? " " + std::to_string(entry.newPin.size()) : std::string()));
    simterminal::AppendLog(kLog, "card " + simterminal::Hex(apdu.data(), apdu.size()));
    Bytes answer;
    if (!CardAnswer(apdu, &answer)) return Sw(0x6F00);
    return answer;
  }

  Bytes TerminalCommand(const Bytes& c) {
    if (c.size() < 4 || c[0] != 0x20) return Sw(0x6E00);
    switch (c[1]) {
      case 0x11:
        return c[2] == 0x00 ? Sw(0x9000) : ResetIcc();
      case 0x12:
        return RequestIcc();
      case 0x13:
        return Status(c[2], c[3]);
      case 0x18:
        return PinEntry(c, false);
      case 0x19:
        return PinEntry(c, true);
      default:
        return Sw(0x6D00);
    }
  }
};

struct Library {
  std::mutex lock;
  std::map<uint16_t, std::unique_ptr<Terminal>> terminals;
};

// Never destroyed: a module that finalises from its own exit handler calls
// in after this library's static objects would be gone.
Library& TheLibrary() {
  static Library* library = new Library;
  return *library;
}

bool FailsHere(const uint8_t* command, uint16_t length) {
  std::string fail = Env("VRN_CTAPI_SIM_FAIL");
  if (fail.empty() || fail == "init") return false;
  Bytes prefix = simterminal::FromHex(fail);
  return !prefix.empty() && prefix.size() <= length &&
         std::memcmp(prefix.data(), command, prefix.size()) == 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int8_t CT_init(uint16_t ctn, uint16_t pn) {
  Library& library = TheLibrary();
  std::lock_guard<std::mutex> guard(library.lock);
  simterminal::AppendLog(kLog, "init " + std::to_string(ctn) + " " + std::to_string(pn));
  if (Env("VRN_CTAPI_SIM_FAIL") == "init") return kTerminalError;
  if (library.terminals.count(ctn) != 0) return kInvalid;
  auto terminal = std::make_unique<Terminal>();
  std::string port = Env("VRN_CTAPI_SIM_PORT");
  if (!port.empty()) {
    terminal->simulated = true;
    if (!terminal->link.Listen(static_cast<uint16_t>(std::stoul(port, nullptr, 0)))) return kHost;
  } else {
    terminal->standInAtr = simterminal::FromHex(Env("VRN_CTAPI_SIM_ATR"));
  }
  library.terminals[ctn] = std::move(terminal);
  return kOk;
}

__attribute__((visibility("default"))) int8_t CT_close(uint16_t ctn) {
  Library& library = TheLibrary();
  std::lock_guard<std::mutex> guard(library.lock);
  simterminal::AppendLog(kLog, "close " + std::to_string(ctn));
  return library.terminals.erase(ctn) > 0 ? kOk : kInvalid;
}

__attribute__((visibility("default"))) int8_t CT_data(uint16_t ctn, uint8_t* dad, uint8_t* sad, uint16_t lenc,
                                                      uint8_t* command, uint16_t* lenr, uint8_t* response) {
  Library& library = TheLibrary();
  std::lock_guard<std::mutex> guard(library.lock);
  auto it = library.terminals.find(ctn);
  if (it == library.terminals.end() || dad == nullptr || sad == nullptr || command == nullptr ||
      lenr == nullptr || response == nullptr || *sad != kHostAddress || (*dad != kCard && *dad != kTerminal))
    return kInvalid;
  Bytes c(command, command + lenc);
  simterminal::AppendLog(kLog, "> " + std::to_string(*dad) + " " + simterminal::Hex(command, lenc));
  if (FailsHere(command, lenc)) {
    simterminal::AppendLog(kLog, "< failed");
    return kTerminalError;
  }
  Bytes answer;
  if (*dad == kTerminal) {
    answer = it->second->TerminalCommand(c);
  } else if (!it->second->CardAnswer(c, &answer)) {
    simterminal::AppendLog(kLog, "< no card");
    return kTerminalError;
  }
  simterminal::AppendLog(kLog, "< " + simterminal::Hex(answer.data(), answer.size()));
  if (answer.size() > *lenr) return kMemory;
  std::memcpy(response, answer.data(), answer.size());
  *lenr = static_cast<uint16_t>(answer.size());
  std::swap(*dad, *sad);
  return kOk;
}

}  // extern "C"
