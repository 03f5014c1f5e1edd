// A PC/SC library for tests: readers, cards and failures from a script, a
// pin-pad reader's control codes, and a log of every call. Written against
// pcsc-lite's own headers, so that it also checks the module's declarations
// of the same interface.
#include "tests/card/pcsc_fake/fake_pcsc.h"

#include <PCSC/reader.h>
#include <PCSC/winscard.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/card/terminal/sim_terminal.h"

extern "C" {
// SCardTransmit tells the protocols apart by the addresses of these objects, not by their
// contents. A const object at namespace scope has internal linkage in C++ unless declared extern
// before, so the declarations in the pcsc-lite headers are what make these visible to the module.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace {

using Bytes = std::vector<unsigned char>;

// Bounds a held status query that nobody cancels: it then ends with SCARD_E_TIMEOUT and a log line
// instead of hanging the test run.
constexpr auto kHoldLimit = std::chrono::seconds(10);

// One scripted reader. Commands address it by its index in Fake::readers, PC/SC calls by name.
// With a link set, card and atr only cache what the simulator last answered, and Refresh
// overwrites them.
struct Reader {
  std::string name;
  bool card = false;
  Bytes atr;
  DWORD protocol = SCARD_PROTOCOL_T1;
  // Kept apart from the bytes so that a reader with an empty feature list differs from one that
  // refuses the query; hasControl does the same for control.
  bool hasFeatures = false;
  Bytes features;
  bool hasControl = false;
  Bytes control;
  DWORD events = 0;  // insertions and removals, as pcsc-lite counts them
  // A card of the card simulator, and the reader's keypad.
  std::shared_ptr<simterminal::CardLink> link;
  // Script of what the user types, read by simterminal::NextKeypadEntry. While it is empty, the
  // pin-pad control codes get the fixed control answer instead of PIN entry.
  std::string keypad;
};

// A scripted failure of one function. With count 2 and after 1, the first call passes, the next
// two fail with code, and the entry is then removed.
struct Fault {
  LONG code;
  int count;  // 0: every call
  int after;  // calls that pass first
};

// The whole state of the fake, shared by all contexts and threads. Each entry point that touches
// it takes lock first; the helpers below expect it to be held already and must not take it again,
// since the mutex is not recursive.
struct Fake {
  std::mutex lock;
  bool scripted = false;
  std::vector<Reader> readers;
  std::set<SCARDCONTEXT> contexts;
  // Holds names rather than Reader pointers, because adding or erasing a reader can move the
  // vector's elements. A handle whose reader was unplugged stays in the map but finds no reader,
  // and so counts as invalid.
  std::map<SCARDHANDLE, std::string> cards;  // handle -> reader name
  // Both counters only go up, and reset leaves them alone, so a stale handle does not come to mean
  // a newer context or card.
  SCARDCONTEXT nextContext = 0x1000;
  SCARDHANDLE nextCard = 0x2000;
  std::deque<Bytes> responses;
  // What SCardStatus reports for a card that is present. It does not follow connects or resets;
  // only the status-state and reset commands set it.
  DWORD statusState = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
  std::map<DWORD, Bytes> attributes;
  std::map<std::string, Fault> faults;
  std::set<std::string> throwing;
  // Status queries wait until SCardCancel on their context (or kHoldLimit).
  bool holdStatus = false;
  // Contexts with a cancel not yet consumed. A cancel that comes before the held query is
  // remembered here, so the order of the two threads does not matter.
  std::set<SCARDCONTEXT> cancelled;
  std::condition_variable changed;
  std::string log;
  // Backs the pointer that FakePcscLog returns, so that later log lines cannot move the text under
  // the caller.
  std::string logCopy;
};

// Never destroyed: a module that finalises from its own exit handler calls
// in after this library's static objects would be gone.
Fake& State() {
  static Fake* fake = new Fake;
  return *fake;
}

using simterminal::FromHex;
using simterminal::Hex;

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2 and its values start at parameter 3.
void Log(Fake& fake, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(Fake& fake, const char* format, ...) {
  // A longer line, such as one with a big APDU in hex, is cut to 2047 characters; vsnprintf still
  // terminates it.
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fake.log += text;
  fake.log += '\n';
  // The file is opened for appending and closed again for each line, so what was logged is in the
  // file even if the process ends abruptly. Clearing the log in memory does not touch it.
  if (const char* path = std::getenv("VRN_FAKE_PCSC_LOG")) {
    std::ofstream(path, std::ios::app) << text << '\n';
  }
}

// Runs one script line and returns 0 when it was accepted, -1 when not. Blank lines and lines
// starting with # are accepted and do nothing. The caller holds the lock.
int Command(Fake& fake, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  // Takes the remainder of the line without its leading blanks, so reader names may contain
  // spaces.
  auto rest = [&] {
    std::string r;
    std::getline(in >> std::ws, r);
    return r;
  };
  // Reads a reader index. When it is out of range the command's condition is false, no later word
  // matches either, and the line ends at the final return -1.
  auto reader = [&](Reader** out) {
    size_t n = 0;
    in >> n;
    if (n >= fake.readers.size()) return false;
    *out = &fake.readers[n];
    return true;
  };
  Reader* r = nullptr;
  if (word.empty() || word[0] == '#') return 0;
  // Contexts survive a reset, so an initialised module can go on using its own, while open card
  // handles become invalid. The scripted flag also stays set, so the script file is not read
  // again.
  if (word == "reset") {
    fake.readers.clear();
    fake.cards.clear();
    fake.responses.clear();
    fake.attributes.clear();
    fake.faults.clear();
    fake.throwing.clear();
    fake.holdStatus = false;
    fake.cancelled.clear();
    fake.statusState = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
    fake.log.clear();
    return 0;
  }
  if (word == "reader") {
    Reader added;
    added.name = rest();
    fake.readers.push_back(added);
    return 0;
  }
  if (word == "unplug") {
    std::string name = rest();
    for (size_t i = 0; i < fake.readers.size(); ++i) {
      if (fake.readers[i].name == name) {
        // Later readers move down one place: after reader 0 is unplugged, commands reach the
        // former reader 1 as 0.
        fake.readers.erase(fake.readers.begin() + static_cast<long>(i));
        return 0;
      }
    }
    return -1;
  }
  if (word == "card" && reader(&r)) {
    std::string atr, protocol;
    in >> atr >> protocol;
    r->card = true;
    // Counted even when a card was already there, so that swapping one card for another shows up
    // as a new event.
    ++r->events;
    r->atr = FromHex(atr);
    // Anything but t0 means T1 here, whereas simcard below takes anything but t1 as T0.
    r->protocol = protocol == "t0" ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    return 0;
  }
  if (word == "eject" && reader(&r)) {
    // Ejecting from an empty reader is no removal and must not change the event count.
    if (r->card) ++r->events;
    r->card = false;
    return 0;
  }
  if (word == "simcard" && reader(&r)) {
    std::string port, protocol;
    in >> port >> protocol;
    // Only the link is set up here. The card and its ATR appear when Refresh next asks the
    // simulator, on a status query or a connect.
    r->link = std::make_shared<simterminal::CardLink>();
    r->protocol = protocol == "t1" ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    return r->link->Listen(static_cast<uint16_t>(std::stoul(port, nullptr, 0))) ? 0 : -1;
  }
  if (word == "keypad" && reader(&r)) {
    r->keypad = rest();
    return 0;
  }
  if (word == "features" && reader(&r)) {
    r->hasFeatures = true;
    r->features = FromHex(rest());
    return 0;
  }
  if (word == "control" && reader(&r)) {
    r->hasControl = true;
    r->control = FromHex(rest());
    return 0;
  }
  if (word == "respond") {
    fake.responses.push_back(FromHex(rest()));
    return 0;
  }
  if (word == "status-state") {
    std::string value;
    in >> value;
    // Base 0 lets the script write 0x-prefixed hexadecimal as well as decimal.
    fake.statusState = std::stoul(value, nullptr, 0);
    return 0;
  }
  if (word == "attr") {
    std::string id;
    in >> id;
    fake.attributes[std::stoul(id, nullptr, 0)] = FromHex(rest());
    return 0;
  }
  if (word == "fail") {
    std::string function, code;
    int count = 1;
    int after = 0;
    in >> function >> code;
    // A failed read can leave 0 in count, and 0 means every call, so the default of one failure is
    // put back.
    if (!(in >> count)) count = 1;
    if (!(in >> after)) after = 0;
    fake.faults[function] = Fault{static_cast<LONG>(std::stoul(code, nullptr, 0)), count, after};
    return 0;
  }
  if (word == "hold") {
    std::string function;
    in >> function;
    // The status query is the one call that knows how to wait, so a hold on another function is
    // refused rather than silently ignored.
    if (function != "SCardGetStatusChange") return -1;
    fake.holdStatus = true;
    return 0;
  }
  if (word == "throw") {
    std::string function;
    in >> function;
    fake.throwing.insert(function);
    return 0;
  }
  return -1;
}

void LoadScript(Fake& fake) {
  if (fake.scripted) return;
  // Set before the file is read, so a missing variable or an unreadable file is not tried again on
  // each call.
  fake.scripted = true;
  const char* path = std::getenv("VRN_FAKE_PCSC_SCRIPT");
  if (path == nullptr) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) Command(fake, line);
}

// The fault or exception scripted for this call, if any.
bool Injected(Fake& fake, const char* function, LONG* rc) {
  // Erasing the entry makes the exception happen once; the next call goes on to the faults or runs
  // normally.
  if (fake.throwing.erase(function) > 0) {
    Log(fake, "%s throws", function);
    throw std::runtime_error("scripted fault");
  }
  auto it = fake.faults.find(function);
  if (it == fake.faults.end()) return false;
  // Calls let through use up after first; count is not touched until after has reached 0.
  if (it->second.after > 0) {
    --it->second.after;
    return false;
  }
  *rc = it->second.code;
  // A count of 0 skips the decrement and so keeps the fault until reset. Otherwise the entry goes
  // with its last failure, which is why rc is copied out before.
  if (it->second.count > 0 && --it->second.count == 0) fake.faults.erase(it);
  Log(fake, "%s fails 0x%lX", function, static_cast<unsigned long>(*rc));
  return true;
}

Reader* FindReader(Fake& fake, const std::string& name) {
  for (Reader& r : fake.readers) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Gives null both for an unknown handle and for one whose reader was unplugged; callers report
// either as SCARD_E_INVALID_HANDLE.
Reader* CardReader(Fake& fake, SCARDHANDLE card) {
  auto it = fake.cards.find(card);
  return it == fake.cards.end() ? nullptr : FindReader(fake, it->second);
}

// A simulated card is in the reader while the simulator answers.
void Refresh(Reader& r) {
  if (r.link == nullptr) return;
  Bytes atr;
  bool present = r.link->Atr(&atr);
  // Only a change counts as an event. SCardTransmit clears card and counts the removal itself, so
  // a card still absent here is not counted twice.
  if (present != r.card) ++r.events;
  r.card = present;
  r.atr = present ? atr : Bytes();
}

// Gets the card's answer from the simulator if the reader has a link, else from the respond queue,
// which all readers share. An empty queue answers 90 00, plain success. False comes only from a
// simulator that did not answer.
bool CardAnswer(Fake& fake, Reader& r, const Bytes& command, Bytes* answer) {
  if (r.link != nullptr) return r.link->Transmit(command, answer);
  *answer = {0x90, 0x00};
  if (!fake.responses.empty()) {
    *answer = fake.responses.front();
    fake.responses.pop_front();
  }
  return true;
}

// The control code of a pin-pad feature in the reader's feature list.
DWORD FeatureCode(const Reader& r, unsigned char tag) {
  // Each entry is six bytes: tag, length 4 and the code, high byte first. 06 04 42 33 00 06 gives
  // 0x42330006 for tag 6. An incomplete entry at the end is ignored, and 0 means not found.
  for (size_t at = 0; r.hasFeatures && at + 6 <= r.features.size(); at += 6) {
    const unsigned char* tlv = r.features.data() + at;
    if (tlv[0] == tag && tlv[1] == 4)
      return static_cast<DWORD>(tlv[2]) << 24 | tlv[3] << 16 | tlv[4] << 8 | tlv[5];
  }
  return 0;
}

uint32_t Little32(const unsigned char* at) {
  // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// PIN entry on the keypad for the verify (modify false) or modify structure:
// the typed PINs go into the command's PIN blocks as bmFormatString says
// (position in bytes or bits, BCD or ASCII), the card gets the command and
// its answer goes back; a cancel answers 64 01, a time-out 64 00.
LONG PinPadEntry(Fake& fake, Reader& r, bool modify, const unsigned char* s, DWORD n, Bytes* answer) {
  // Both structures end in a four-byte data length, followed by the APDU. A verify structure of 32
  // bytes must therefore state 32 - 19 = 13. A mismatch is refused before the keypad is asked.
  size_t header = modify ? 24 : 19;
  if (n < header || Little32(s + header - 4) != n - header) return SCARD_E_INVALID_PARAMETER;
  Bytes apdu(s + header, s + n);
  unsigned char format = s[2];
  // Bit 7 chooses bytes over bits as the unit. 0x89 gives position 1 and BCD; 0x41 gives 8 bits,
  // which is also 1 byte, and BCD.
  size_t position = (format & 0x80) != 0 ? (format >> 3 & 0x0F) : (format >> 3 & 0x0F) / 8;
  bool bcd = (format & 0x03) == 0x01;
  // The low half of the byte is the size of the PIN block, which limits each PIN to at most 15
  // bytes.
  size_t block = s[3] & 0x0F;
  simterminal::KeypadEntry entry = simterminal::NextKeypadEntry(r.keypad);
  if (entry.kind == simterminal::KeypadEntry::kCancel) {
    Log(fake, "keypad cancel");
    *answer = {0x64, 0x01};
    return SCARD_S_SUCCESS;
  }
  if (entry.kind == simterminal::KeypadEntry::kTimeout) {
    Log(fake, "keypad timeout");
    *answer = {0x64, 0x00};
    return SCARD_S_SUCCESS;
  }
  struct Pin {
    const std::string& digits;
    // Extra offset of this PIN within the command data. Only the modify structure carries offsets,
    // for the old and then the new PIN; verify uses 0.
    size_t offset;
  } pins[] = {{entry.pin, modify ? s[5] : 0u}, {entry.newPin, modify ? s[6] : 0u}};
  for (size_t i = 0; i < (modify ? 2u : 1u); ++i) {
    // BCD packs two digits in a byte, rounded up: five digits take three bytes.
    size_t bytes = bcd ? (pins[i].digits.size() + 1) / 2 : pins[i].digits.size();
    // Five bytes are the APDU header CLA INS P1 P2 Lc, after which the PIN blocks start. A PIN
    // that does not fit is answered with 6A 80 as if by the card, which never sees the command.
    if (apdu.size() < 5 || bytes > block ||
        !simterminal::PutDigits(pins[i].digits, bcd, 5 + pins[i].offset + position, &apdu)) {
      *answer = {0x6A, 0x80};
      return SCARD_S_SUCCESS;
    }
  }
  // Logs the number of digits typed, not the digits, so a test can check the entry without the PIN
  // in this line.
  Log(fake, "keypad typed %zu%s", entry.pin.size(),
      modify ? (" " + std::to_string(entry.newPin.size())).c_str() : "");
  if (!CardAnswer(fake, r, apdu, answer)) return SCARD_W_REMOVED_CARD;
  return SCARD_S_SUCCESS;
}

// The PC/SC length convention: length brings in the buffer size and takes back the size needed. A
// null buffer only asks for the size. Two bytes for a buffer of one copy nothing, set length to 2
// and fail.
LONG CopyOut(const Bytes& value, unsigned char* out, DWORD* length) {
  if (out != nullptr && *length < value.size()) {
    *length = value.size();
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (out != nullptr) std::memcpy(out, value.data(), value.size());
  *length = value.size();
  return SCARD_S_SUCCESS;
}

// Opens every scripted PC/SC call and must stand first in the body, as it declares fake, guard and
// injected there. An injected fault returns before the call's own log line, so the log shows only
// the failure. SCardGetStatusChange also relies on guard being a unique_lock, to wait on it.
#define FAKE_ENTER(name)                         \
  Fake& fake = State();                          \
  std::unique_lock<std::mutex> guard(fake.lock); \
  LoadScript(fake);                              \
  LONG injected = 0;                             \
  if (Injected(fake, name, &injected)) return injected

}  // namespace

extern "C" {

int FakePcscCommand(const char* line) {
  Fake& fake = State();
  std::lock_guard<std::mutex> guard(fake.lock);
  LoadScript(fake);
  return Command(fake, line != nullptr ? line : "");
}

const char* FakePcscLog() {
  Fake& fake = State();
  std::lock_guard<std::mutex> guard(fake.lock);
  // The returned text stays valid until the next call of this function, even while other calls add
  // to the log.
  fake.logCopy = fake.log;
  return fake.logCopy.c_str();
}

void FakePcscClearLog() {
  Fake& fake = State();
  std::lock_guard<std::mutex> guard(fake.lock);
  fake.log.clear();
}

const char* pcsc_stringify_error(const LONG code) {
  // One buffer per thread: the text lasts until the same thread asks again, and no lock is needed.
  static thread_local char text[64];
  std::snprintf(text, sizeof text, "Fake error %lX\n", static_cast<unsigned long>(code));
  return text;
}

LONG SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  FAKE_ENTER("SCardEstablishContext");
  *context = fake.nextContext++;
  fake.contexts.insert(*context);
  Log(fake, "SCardEstablishContext scope=%lu", static_cast<unsigned long>(scope));
  return SCARD_S_SUCCESS;
}

LONG SCardCancel(SCARDCONTEXT context) {
  FAKE_ENTER("SCardCancel");
  Log(fake, "SCardCancel");
  if (fake.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  fake.cancelled.insert(context);
  // Wakes every waiter, since queries on several contexts share one condition variable; each goes
  // on only if its own context is marked.
  fake.changed.notify_all();
  return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
  FAKE_ENTER("SCardReleaseContext");
  Log(fake, "SCardReleaseContext");
  return fake.contexts.erase(context) > 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardListReaders(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
  FAKE_ENTER("SCardListReaders");
  // Logged before the handle check, so refused calls appear too, and the size query can be told
  // from the one that fetches the names.
  Log(fake, "SCardListReaders %s", readers == nullptr ? "size" : "fill");
  if (fake.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  if (fake.readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  Bytes list;
  for (const Reader& r : fake.readers) {
    list.insert(list.end(), r.name.begin(), r.name.end());
    list.push_back(0);
  }
  // The extra zero ends the multi-string: readers A and B give A 0 B 0 0, five bytes.
  list.push_back(0);
  return CopyOut(list, reinterpret_cast<unsigned char*>(readers), length);
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD, SCARD_READERSTATE* states, DWORD count) {
  FAKE_ENTER("SCardGetStatusChange");
  if (fake.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  if (fake.holdStatus) {
    // Past any time-out a caller gives: only a cancel ends it in time.
    Log(fake, "SCardGetStatusChange held");
    // Waiting releases the lock, without which SCardCancel could not get in. The predicate
    // consumes the mark, so one cancel ends one query.
    if (!fake.changed.wait_for(guard, kHoldLimit, [&] { return fake.cancelled.erase(context) > 0; })) {
      Log(fake, "SCardGetStatusChange timed out");
      return SCARD_E_TIMEOUT;
    }
    Log(fake, "SCardGetStatusChange cancelled");
    return SCARD_E_CANCELLED;
  }
  // Without a hold the query answers at once, whatever time-out or known state the caller passed.
  // An unknown name stops the loop with the entries before it already filled in.
  for (DWORD i = 0; i < count; ++i) {
    Reader* r = FindReader(fake, states[i].szReader);
    if (r == nullptr) return SCARD_E_UNKNOWN_READER;
    Refresh(*r);
    // The event count sits in the upper 16 bits, so a quick removal and reinsertion is visible
    // although the card is present both times. Three events with a card present give 0x00030022.
    states[i].dwEventState = SCARD_STATE_CHANGED | (r->card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY) |
                             ((r->events & 0xFFFF) << 16);
    states[i].cbAtr = r->card ? r->atr.size() : 0;
    if (r->card) std::memcpy(states[i].rgbAtr, r->atr.data(), r->atr.size());
  }
  return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR name, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active) {
  FAKE_ENTER("SCardConnect");
  Log(fake, "SCardConnect %s share=%lu protocols=%lu", name, static_cast<unsigned long>(share),
      static_cast<unsigned long>(protocols));
  if (fake.contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  Reader* r = FindReader(fake, name);
  if (r == nullptr) return SCARD_E_UNKNOWN_READER;
  // Asks the simulator now, so a card that started answering since the last status query can be
  // connected to.
  Refresh(*r);
  if (!r->card) return SCARD_E_NO_SMARTCARD;
  if ((protocols & r->protocol) == 0) return SCARD_E_PROTO_MISMATCH;
  // Power comes last, after the protocol check, so a refused connect does not power the card. A
  // handle is given out only once all of this has succeeded.
  if (r->link != nullptr && !r->link->PowerOn()) return SCARD_E_NO_SMARTCARD;
  *card = fake.nextCard++;
  *active = r->protocol;
  fake.cards[*card] = r->name;
  return SCARD_S_SUCCESS;
}

LONG SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization, LPDWORD active) {
  FAKE_ENTER("SCardReconnect");
  Log(fake, "SCardReconnect share=%lu protocols=%lu init=%lu", static_cast<unsigned long>(share),
      static_cast<unsigned long>(protocols), static_cast<unsigned long>(initialization));
  Reader* r = CardReader(fake, card);
  if (r == nullptr) return SCARD_E_INVALID_HANDLE;
  if (!r->card) return SCARD_W_REMOVED_CARD;
  // Only a simulated card is really reset. Other values of initialization are just logged, and the
  // handle stays the same in each case.
  if (initialization == SCARD_RESET_CARD && r->link != nullptr && !r->link->Reset())
    return SCARD_E_NO_SMARTCARD;
  *active = r->protocol;
  return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  FAKE_ENTER("SCardDisconnect");
  Log(fake, "SCardDisconnect disposition=%lu", static_cast<unsigned long>(disposition));
  // The disposition is logged but has no effect on the card. A second disconnect of the same
  // handle fails.
  return fake.cards.erase(card) > 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardBeginTransaction(SCARDHANDLE card) {
  FAKE_ENTER("SCardBeginTransaction");
  Log(fake, "SCardBeginTransaction");
  // Checks the handle but locks nothing: calls through other handles are not held back. Tests see
  // the pairing of begin and end in the log.
  return CardReader(fake, card) != nullptr ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
  FAKE_ENTER("SCardEndTransaction");
  Log(fake, "SCardEndTransaction disposition=%lu", static_cast<unsigned long>(disposition));
  return CardReader(fake, card) != nullptr ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardStatus(SCARDHANDLE card, LPSTR name, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
                 LPBYTE atr, LPDWORD atrLength) {
  FAKE_ENTER("SCardStatus");
  Log(fake, "SCardStatus");
  Reader* r = CardReader(fake, card);
  if (r == nullptr) return SCARD_E_INVALID_HANDLE;
  if (!r->card) return SCARD_W_REMOVED_CARD;
  if (nameLength != nullptr) {
    Bytes text(r->name.begin(), r->name.end());
    text.push_back(0);
    LONG rc = CopyOut(text, reinterpret_cast<unsigned char*>(name), nameLength);
    // Returns before state, protocol and ATR are written when the name does not fit.
    if (rc != SCARD_S_SUCCESS) return rc;
  }
  if (state != nullptr) *state = fake.statusState;
  if (protocol != nullptr) *protocol = r->protocol;
  return atrLength != nullptr ? CopyOut(r->atr, atr, atrLength) : SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE send, DWORD sendLength,
                   SCARD_IO_REQUEST* receivePci, LPBYTE receive, LPDWORD receiveLength) {
  FAKE_ENTER("SCardTransmit");
  // Compares pointers, so a caller that passes its own copy of the T1 structure is logged as
  // foreign.
  const char* which = pci == &g_rgSCardT0Pci ? "T0" : pci == &g_rgSCardT1Pci ? "T1" : "foreign";
  Log(fake, "SCardTransmit %s %s%s", which, Hex(send, sendLength).c_str(),
      receivePci != nullptr ? " with receive PCI" : "");
  Reader* r = CardReader(fake, card);
  if (r == nullptr) return SCARD_E_INVALID_HANDLE;
  if (!r->card) return SCARD_W_REMOVED_CARD;
  Bytes answer;
  if (!CardAnswer(fake, *r, Bytes(send, send + sendLength), &answer)) {
    // A simulator that no longer answers means the card was pulled; recording it here makes the
    // next status query show the removal.
    r->card = false;
    ++r->events;
    return SCARD_W_REMOVED_CARD;
  }
  // A scripted response has left the queue by now, so one that does not fit the buffer is not
  // offered again.
  return CopyOut(answer, receive, receiveLength);
}

LONG SCardGetAttrib(SCARDHANDLE card, DWORD id, LPBYTE value, LPDWORD length) {
  FAKE_ENTER("SCardGetAttrib");
  Log(fake, "SCardGetAttrib 0x%lX", static_cast<unsigned long>(id));
  if (CardReader(fake, card) == nullptr) return SCARD_E_INVALID_HANDLE;
  auto it = fake.attributes.find(id);
  if (it == fake.attributes.end()) return SCARD_E_UNSUPPORTED_FEATURE;
  return CopyOut(it->second, value, length);
}

LONG SCardControl(SCARDHANDLE card, DWORD code, LPCVOID send, DWORD sendLength, LPVOID receive,
                  DWORD receiveLength, LPDWORD returned) {
  FAKE_ENTER("SCardControl");
  Log(fake, "SCardControl 0x%lX %s out=%lu", static_cast<unsigned long>(code),
      Hex(static_cast<const unsigned char*>(send), sendLength).c_str(),
      static_cast<unsigned long>(receiveLength));
  Reader* r = CardReader(fake, card);
  if (r == nullptr) return SCARD_E_INVALID_HANDLE;
  bool featureQuery = code == CM_IOCTL_GET_FEATURE_REQUEST;
  // FeatureCode gives 0 for a feature the reader lacks, so without the test for 0 a control code
  // of 0 would be taken for PIN entry.
  if (!featureQuery && !r->keypad.empty() && code != 0 &&
      (code == FeatureCode(*r, FEATURE_VERIFY_PIN_DIRECT) ||
       code == FeatureCode(*r, FEATURE_MODIFY_PIN_DIRECT))) {
    Bytes typed;
    LONG rc = PinPadEntry(fake, *r, code == FeatureCode(*r, FEATURE_MODIFY_PIN_DIRECT),
                          static_cast<const unsigned char*>(send), sendLength, &typed);
    if (rc != SCARD_S_SUCCESS) return rc;
    if (typed.size() > receiveLength) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(receive, typed.data(), typed.size());
    *returned = typed.size();
    return SCARD_S_SUCCESS;
  }
  // Any code that is neither the feature query nor handled as PIN entry gets the same scripted
  // control answer; the log is where a test sees which code was sent.
  if (featureQuery ? !r->hasFeatures : !r->hasControl) return SCARD_E_UNSUPPORTED_FEATURE;
  const Bytes& answer = featureQuery ? r->features : r->control;
  if (answer.size() > receiveLength) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(receive, answer.data(), answer.size());
  *returned = answer.size();
  return SCARD_S_SUCCESS;
}

}  // extern "C"
