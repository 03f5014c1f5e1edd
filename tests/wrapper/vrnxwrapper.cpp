// A program of the suite that reaches its PKCS #11 module through the client
// wrapper, for the tests that compare its answers with other clients'.
//   vrnxwrapper [--unchecked] list        slots, tokens and the objects seen
//                                         without login, one per line
//   vrnxwrapper [--unchecked] sign <slot> <PIN> <id hex> <data> <signature>
//                                         CKM_SHA1_RSA_PKCS with that key
//   vrnxwrapper [--prompt <PIN>] -signlibrary <path> [<PIN>]
//   vrnxwrapper [--unchecked] repl        one command a line from stdin, one
//                                         answer line each (see Repl)
// --prompt: a PIN prompt that "types" the PIN and logs the token in, as the
// main library's dialog does.
// --unchecked: the module's signature is not checked.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/host_services.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/signature/signature.h"

namespace {

// Cuts the blank padding of a fixed-size PKCS #11 text field, which has no terminator. For an
// all-blank field find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string is
// erased.
std::string Field(const CK_UTF8CHAR* text, size_t size) {
  std::string s(reinterpret_cast<const char*>(text), size);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Two lower-case digits per byte, zero-padded: 0x0a becomes "0a". The third char of the buffer
// holds snprintf's terminator.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Reads one attribute in two calls: a null pValue makes the first return only the length, the
// second fills a buffer of that size. A failed read and an empty value both come back as an empty
// vector.
std::vector<uint8_t> Attribute(CWrapperPkcs11& w, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                               CK_ATTRIBUTE_TYPE t) {
  CK_ATTRIBUTE a{t, nullptr, 0};
  if (w.GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
  std::vector<uint8_t> value(a.ulValueLen);
  a.pValue = value.data();
  if (w.GetAttributeValue(s, o, &a, 1) != CKR_OK) return {};
  return value;
}

int List(CWrapperPkcs11& w) {
  CK_SLOT_ID slots[100];
  CK_ULONG count = 100;
  // count goes in as the array's capacity and comes back as the number of slots. CK_FALSE asks for
  // slots without a token too.
  if (w.GetSlotList(CK_FALSE, slots, &count) != CKR_OK) return 1;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_SLOT_INFO info{};
    w.GetSlotInfo(slots[i], &info);
    std::printf("slot %lu %s\n", slots[i], Field(info.slotDescription, sizeof info.slotDescription).c_str());
    CK_TOKEN_INFO token{};
    // The slot line is already out, so an empty slot is still listed; only its token and object
    // lines are skipped.
    if ((info.flags & CKF_TOKEN_PRESENT) == 0 || w.GetTokenInfo(slots[i], &token) != CKR_OK) continue;
    if ((token.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    std::printf("token %lu label=%s serial=%s\n", slots[i], Field(token.label, sizeof token.label).c_str(),
                Field(token.serialNumber, sizeof token.serialNumber).c_str());
    CK_SESSION_HANDLE session = 0;
    if (w.OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
    // An empty template matches every object the session may see. There is no login, so private
    // objects stay out of the list.
    if (w.FindObjectsInit(session, nullptr, 0) == CKR_OK) {
      CK_OBJECT_HANDLE objects[64];
      CK_ULONG found = 0;
      // One call fetches at most 64 handles, so a token's listing ends there.
      w.FindObjects(session, objects, 64, &found);
      w.FindObjectsFinal(session);
      for (CK_ULONG k = 0; k < found; ++k) {
        std::vector<uint8_t> cls = Attribute(w, session, objects[k], CKA_CLASS);
        std::vector<uint8_t> label = Attribute(w, session, objects[k], CKA_LABEL);
        CK_OBJECT_CLASS c = 0;
        // The class is copied only when its size fits; otherwise the line shows class 0.
        if (cls.size() == sizeof c) std::memcpy(&c, cls.data(), sizeof c);
        std::printf("object %lu class=%lu label=%s id=%s\n", slots[i], c,
                    std::string(label.begin(), label.end()).c_str(),
                    Hex(Attribute(w, session, objects[k], CKA_ID)).c_str());
      }
    }
    w.CloseSession(session);
  }
  return 0;
}

// Under single sign-on another process may have logged the token in
// already: CKR_USER_ALREADY_LOGGED_IN is then the normal answer.
bool LoggedIn(CK_RV rv) { return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN; }

// argv holds the five words after the command: slot, PIN, id, data file and signature file. main
// and Repl both pass them in this form. Returns 0 once the signature is written and 1 on failure.
int Sign(CWrapperPkcs11& w, char** argv) {
  // Base 0 lets the prefix choose the notation: 10 and 0xa both mean slot ten.
  CK_SLOT_ID slot = std::strtoul(argv[0], nullptr, 0);
  std::string pin = argv[1];
  // Two digits make one byte: "0a1f" gives 0x0a, 0x1f. An odd last digit is dropped by the
  // division.
  std::vector<uint8_t> id(std::strlen(argv[2]) / 2);
  for (size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<uint8_t>(std::stoul(std::string(argv[2] + 2 * i, 2), nullptr, 16));
  std::vector<uint8_t> data;
  HelperReadFile(&data, argv[3]);
  CK_SESSION_HANDLE session = 0;
  if (w.OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 1;
  CK_RV rv = w.Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
  // Folds the already-logged-in answer into CKR_OK, because the steps below run only while rv is
  // CKR_OK.
  if (LoggedIn(rv)) rv = CKR_OK;
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id.data(), id.size()}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  if (rv == CKR_OK) rv = w.FindObjectsInit(session, search, 2);
  if (rv == CKR_OK) rv = w.FindObjects(session, &key, 1, &found);
  w.FindObjectsFinal(session);
  // Only one handle was asked for, so found is 0 or 1: this catches a missing key, but not several
  // keys sharing the id.
  if (rv != CKR_OK || found != 1) return 1;
  CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
  // 512 bytes hold the signature of an RSA key of up to 4096 bits.
  uint8_t signature[512];
  CK_ULONG length = sizeof signature;
  // The mechanism hashes by itself, so Sign gets the file's whole content, not a digest. length
  // goes in as the buffer size and comes out as the signature's length.
  if (w.SignInit(session, &mechanism, key) != CKR_OK ||
      w.Sign(session, data.data(), data.size(), signature, &length) != CKR_OK)
    return 1;
  w.CloseSession(session);
  return HelperWriteFile(signature, length, argv[4]) ? 0 : 1;
}

// The commands of the interactive mode, for tests that drive several
// processes at once:
//   role                 server, client or direct
//   slots                the result and the slot ids
//   tokeninfo <slot>     the result and the token information's fields
//   login <slot> <PIN>   the result; the session stays open
//   state <slot>         the result and the state of a new session
//   event                the result and the slot of a non-blocking wait
//   sign ...             as the command line's sign
//   probe <slot> <PIN> <id hex>
//                        a signature size query and a too small buffer, and
//                        an attribute read with a sensitive value, a size
//                        query and a too small buffer: results and lengths
std::string Probe(CWrapperPkcs11& w, const std::vector<std::string>& word) {
  CK_SESSION_HANDLE session = 0;
  if (w.OpenSession(std::strtoul(word[1].c_str(), nullptr, 0), CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
      CKR_OK)
    return "no session";
  // The login's result is not part of the answer line. The const_cast is there because PKCS #11
  // takes the PIN through a non-const pointer.
  w.Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(word[2].data())), word[2].size());
  std::vector<uint8_t> id(word[3].size() / 2);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(std::stoul(word[3].substr(2 * i, 2), nullptr, 16));
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id.data(), id.size()}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  w.FindObjectsInit(session, search, 2);
  w.FindObjects(session, &key, 1, &found);
  w.FindObjectsFinal(session);
  CK_BYTE modulus[8], label[64];
  // One call mixes four cases: a normal read, a sensitive value, a size query and a buffer of 8
  // bytes for a longer modulus. PKCS #11 handles each entry even when another fails, and reports
  // an unreadable one through its length, CK_UNAVAILABLE_INFORMATION. For a 1024-bit key the size
  // query should give 128.
  CK_ATTRIBUTE read[] = {{CKA_LABEL, label, sizeof label}, {CKA_PRIVATE_EXPONENT, nullptr, 0},
                         {CKA_MODULUS, nullptr, 0}, {CKA_MODULUS, modulus, sizeof modulus}};
  CK_RV attributes = w.GetAttributeValue(session, key, read, 4);
  CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
  // sizeof data counts the terminator, so six bytes are signed.
  CK_BYTE data[] = "probe", small[1];
  CK_ULONG querySize = 0, smallSize = sizeof small;
  CK_RV init = w.SignInit(session, &mechanism, key);
  // Neither a size query nor a too small buffer ends a signing operation in PKCS #11, so one
  // SignInit serves both calls. Their order matters only for the answer line; closing the session
  // drops the operation left open.
  CK_RV query = w.Sign(session, data, sizeof data, nullptr, &querySize);
  CK_RV tooSmall = w.Sign(session, data, sizeof data, small, &smallSize);
  w.CloseSession(session);
  char line[512];
  // The label is printed only if its length fits the buffer: after a failed read the length can be
  // CK_UNAVAILABLE_INFORMATION, the largest CK_ULONG, and would run far past the array. The
  // temporary string lives until snprintf returns.
  std::snprintf(line, sizeof line,
                "found=%lu attributes=%lx label=%lu:%s exponent=%lx modulus=%lu/%lx init=%lx query=%lx:%lu small=%lx:%lu",
                found, attributes, read[0].ulValueLen,
                read[0].ulValueLen <= sizeof label ? std::string(reinterpret_cast<char*>(label), read[0].ulValueLen).c_str()
                                                   : "",
                read[1].ulValueLen, read[2].ulValueLen, read[3].ulValueLen, init, query, querySize, tooSmall,
                smallSize);
  return line;
}

int Repl(CWrapperPkcs11& w) {
  std::vector<CK_SESSION_HANDLE> kept;
  char line[1024];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::vector<std::string> word;
    // strtok cuts the line in place and each word is copied out. Runs of blanks count as one
    // separator, so a word can neither be empty nor contain a space.
    for (char* t = std::strtok(line, " \n"); t != nullptr; t = std::strtok(nullptr, " \n")) word.push_back(t);
    // A blank line gets no answer, and neither does quit.
    if (word.empty()) continue;
    const std::string& c = word[0];
    if (c == "quit") break;
    if (c == "role") {
      std::printf("%s\n", !w.singleSignOn() ? "direct" : w.server() ? "server" : "client");
    } else if (c == "slots") {
      CK_SLOT_ID slots[100];
      CK_ULONG count = 100;
      CK_RV rv = w.GetSlotList(CK_FALSE, slots, &count);
      std::printf("%lu", rv);
      // The ids follow only a successful result: "0 1 2" means CKR_OK with slots 1 and 2.
      for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) std::printf(" %lu", slots[i]);
      std::printf("\n");
    } else if (c == "tokeninfo" && word.size() == 2) {
      // Zero-filled, so the fields print as empty text and zeros if the call fails without
      // touching them.
      CK_TOKEN_INFO t{};
      CK_RV rv = w.GetTokenInfo(std::strtoul(word[1].c_str(), nullptr, 0), &t);
      std::printf("%lu label=%s manufacturer=%s model=%s serial=%s flags=%lx sessions=%lu/%lu rw=%lu/%lu pin=%lu-%lu"
                  " public=%lu/%lu private=%lu/%lu hw=%u.%u fw=%u.%u\n",
                  rv, Field(t.label, 32).c_str(), Field(t.manufacturerID, 32).c_str(), Field(t.model, 16).c_str(),
                  Field(t.serialNumber, 16).c_str(), t.flags, t.ulSessionCount, t.ulMaxSessionCount,
                  t.ulRwSessionCount, t.ulMaxRwSessionCount, t.ulMinPinLen, t.ulMaxPinLen, t.ulFreePublicMemory,
                  t.ulTotalPublicMemory, t.ulFreePrivateMemory, t.ulTotalPrivateMemory, t.hardwareVersion.major,
                  t.hardwareVersion.minor, t.firmwareVersion.major, t.firmwareVersion.minor);
    } else if ((c == "login" && word.size() == 3) || (c == "state" && word.size() == 2)) {
      CK_SESSION_HANDLE session = 0;
      CK_RV rv = w.OpenSession(std::strtoul(word[1].c_str(), nullptr, 0), CKF_SERIAL_SESSION, nullptr, nullptr,
                               &session);
      // The session is not closed here: a PKCS #11 login ends when the application's last session
      // with the token closes, so closing it would undo the login.
      if (rv == CKR_OK) kept.push_back(session);
      if (rv == CKR_OK && c == "login")
        rv = w.Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(word[2].data()), word[2].size());
      CK_SESSION_INFO info{};
      if (rv == CKR_OK && c == "state") rv = w.GetSessionInfo(session, &info);
      // The second number has a meaning only for state. For login it stays 0, which is also the
      // value of CKS_RO_PUBLIC_SESSION.
      std::printf("%lu %lu\n", rv, info.state);
    } else if (c == "event") {
      CK_SLOT_ID slot = 0;
      // CKF_DONT_BLOCK makes the call return CKR_NO_EVENT at once when nothing is pending, so the
      // loop cannot hang here.
      CK_RV rv = w.WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
      std::printf("%lu %lu\n", rv, slot);
    } else if (c == "probe" && word.size() == 4) {
      std::printf("%s\n", Probe(w, word).c_str());
    } else if (c == "sign" && word.size() == 6) {
      // Rebuilds the argument array Sign expects, leaving out the command word. The pointers refer
      // to the strings in word, which outlive the call. The answer is Sign's 0 or 1, not a CK_RV.
      std::vector<char*> args;
      for (size_t i = 1; i < word.size(); ++i) args.push_back(word[i].data());
      std::printf("%d\n", Sign(w, args.data()));
    } else {
      // Unknown commands and wrong word counts are answered too, which keeps the driver's lines
      // and answers in step.
      std::printf("?\n");
    }
    // stdout into a pipe is block-buffered; without the flush the driving process would wait for
    // an answer still in the buffer.
    std::fflush(stdout);
  }
  return 0;
}

// Set by main before the hook is installed, and read by PromptAndLogIn.
std::string promptPin;

// The enterPin hook: logs in to the slot named in the context and returns 1 if the token is logged
// in, else 0.
int PromptAndLogIn(void*, PinDialogContext* context) {
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_SESSION_HANDLE session = 0;
  if (w.OpenSession(context->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return 0;
  CK_RV rv =
      w.Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(promptPin.data()), promptPin.size());
  w.CloseSession(session);
  // Printed even when the PIN was refused, so a test can see that the prompt was asked for, and
  // with which purpose.
  std::printf("prompt slot %u purpose %u\n", context->slot, context->purpose);
  return LoggedIn(rv) ? 1 : 0;
}

}  // namespace

// Exit codes: 0 for success, 1 for a failed command, 2 for a missing or unknown one.
int main(int argc, char** argv) {
  HelperInitTrace(nullptr);
  int at = 1;
  bool verify = true;
  if (at < argc && std::strcmp(argv[at], "--unchecked") == 0) {
    verify = false;
    ++at;
  }
  // The options are recognised only in this order, --unchecked before --prompt, and --prompt only
  // with a word after it.
  if (at + 1 < argc && std::strcmp(argv[at], "--prompt") == 0) {
    promptPin = argv[at + 1];
    HostServices host;
    host.enterPin = PromptAndLogIn;
    HostServicesInstall(host);
    at += 2;
  }
  if (at >= argc) return 2;
  std::string command = argv[at];
  // Handled before Initialize, so main does not start the module for this command.
  if (command == "-signlibrary") {
    // The command function takes a single text, so the words are joined again with one space
    // between them, starting with "-signlibrary" itself.
    std::string text = command;
    for (int i = at + 1; i < argc; ++i) text += std::string(" ") + argv[i];
    CK_RV rv = SignatureSignLibraryCommand(text.c_str());
    std::printf("%lu\n", rv);
    return rv == CKR_OK ? 0 : 1;
  }
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_RV rv = w.Initialize(nullptr, verify);
  if (rv != CKR_OK) {
    std::printf("initialize %lu\n", rv);
    return 1;
  }
  int result = 2;
  if (command == "list") result = List(w);
  // Six words: the command and its five arguments. With another count result keeps its 2.
  if (command == "sign" && argc - at == 6) result = Sign(w, argv + at + 1);
  if (command == "repl") {
    // Tells the driver that the module is up, in the same form as the failure line above, so it
    // can read one line in either case.
    std::printf("initialize 0\n");
    std::fflush(stdout);
    result = Repl(w);
  }
  // Also reached after a failed command, so a successful Initialize is paired with Finalize.
  w.Finalize(nullptr);
  return result;
}
