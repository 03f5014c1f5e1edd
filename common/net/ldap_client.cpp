// The LDAP client library bound at run time: the use count, connections
// and the thin wrappers, and the certificate search over them.
#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/net/ldap.h"

namespace {

constexpr const char* kDefaultLibrary = "libldap-2.5.so.0";
constexpr const char* kPrefix = "ldap://";
constexpr const char* kSecurePrefix = "ldaps://";
constexpr size_t kHostSize = 260;
constexpr int kDefaultPort = 389;
constexpr int kDefaultSecurePort = 636;
// The search asks for every attribute, so this name picks out the certificate values on the client
// side. OfferCertificates compares it without regard to case.
constexpr const char* kCertificateAttribute = "userCertificate;binary";

// A plain table of pointers, copied as a whole by Bound(). A null member means that the function
// is not bound, and the wrappers test for that before they call.
struct Entries {
  ldapfn::Open open = nullptr;
  ldapfn::Unbind unbind = nullptr;
  ldapfn::SetOption setOption = nullptr;
  ldapfn::Search search = nullptr;
  ldapfn::Result result = nullptr;
  ldapfn::FirstEntry firstEntry = nullptr;
  ldapfn::NextEntry nextEntry = nullptr;
  ldapfn::CountEntries countEntries = nullptr;
  ldapfn::FirstAttribute firstAttribute = nullptr;
  ldapfn::NextAttribute nextAttribute = nullptr;
  ldapfn::GetValuesLen getValuesLen = nullptr;
  ldapfn::ValueFreeLen valueFreeLen = nullptr;
  // Not needed for the binding; without them results, attribute names and
  // attribute walks would never be given back.
  ldapfn::MsgFree msgFree = nullptr;
  ldapfn::MemFree memFree = nullptr;
  ldapfn::BerFree berFree = nullptr;
  // Only for "ldaps://" directories, which the old entry point cannot open.
  ldapfn::Initialize initialize = nullptr;
};

// The one state shared by the whole process; lock guards every field. The entries are filled only
// while handle is set, and uses counts the successful loads not yet given back.
struct Binding {
  std::mutex lock;
  void* handle = nullptr;
  int uses = 0;
  Entries entries;
  std::string name = kDefaultLibrary;
  int connectSeconds = 10;
  int resultSeconds = 60;
};

// A function-local static is built on first use, with initialization that the language makes
// thread-safe, so callers need no set-up step.
Binding& TheBinding() {
  static Binding binding;
  return binding;
}

// Returns a copy so that the lock is released before the library is called; a slow connect or a
// long wait for a result then does not hold up other threads. The library stays mapped after its
// last use, so the pointers in a copy still lead to its code.
Entries Bound() {
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  return b.entries;
}

// Connect and result bounds in seconds.
std::pair<int, int> Timeouts() {
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  return {b.connectSeconds, b.resultSeconds};
}

// T is deduced from the table member. dlsym checks no signature, so each type in ldapfn has to
// match the library's own declaration.
template <typename T>
bool Bind(void* handle, const char* name, T* slot) {
  *slot = reinterpret_cast<T>(dlsym(handle, name));
  return *slot != nullptr;
}

bool BindAll(void* handle, Entries* e) {
  // The single & runs every look-up even after one has failed; && would stop at the first miss and
  // leave the later members unset.
  bool all = Bind(handle, "ldap_open", &e->open) & Bind(handle, "ldap_unbind", &e->unbind) &
             Bind(handle, "ldap_set_option", &e->setOption) & Bind(handle, "ldap_search", &e->search) &
             Bind(handle, "ldap_result", &e->result) & Bind(handle, "ldap_first_entry", &e->firstEntry) &
             Bind(handle, "ldap_next_entry", &e->nextEntry) &
             Bind(handle, "ldap_count_entries", &e->countEntries) &
             Bind(handle, "ldap_first_attribute", &e->firstAttribute) &
             Bind(handle, "ldap_next_attribute", &e->nextAttribute) &
             Bind(handle, "ldap_get_values_len", &e->getValuesLen) &
             Bind(handle, "ldap_value_free_len", &e->valueFreeLen);
  // The results of these four are not part of the answer: a missing one leaves a null member,
  // which is tested where it is used.
  Bind(handle, "ldap_msgfree", &e->msgFree);
  Bind(handle, "ldap_memfree", &e->memFree);
  Bind(handle, "ber_free", &e->berFree);
  Bind(handle, "ldap_initialize", &e->initialize);
  return all;
}

// The caller must hold b.lock. The mutex is not recursive, so LdapLoadLibrary, which already holds
// it, comes here and not to LdapUnloadLibrary. With uses at 2 the count drops to 1 and the library
// stays; from 1 it drops to 0 and the handle is closed. A count already at 0 is not lowered
// further.
void UnloadLocked(Binding& b) {
  if (b.uses > 0) --b.uses;
  if (b.uses == 0 && b.handle != nullptr) {
    dlclose(b.handle);
    b.handle = nullptr;
    // With the table cleared, later wrapper calls return their failure values.
    b.entries = Entries{};
  }
}

// The connect bound is a library default: ldap_open connects before a
// handle exists to set it on.
void SetConnectTimeout(const Entries& e, int seconds) {
  timeval bound{seconds, 0};
  e.setOption(nullptr, kLdapOptionNetworkTimeout, &bound);
}

void FreeMessage(const Entries& e, LdapMessage* message) {
  if (message != nullptr && e.msgFree != nullptr) e.msgFree(message);
}

void FreeName(const Entries& e, char* name) {
  if (name != nullptr && e.memFree != nullptr) e.memFree(name);
}

// The host and port of "ldap://host[:port][/...]" or the same with
// "ldaps://": cut at '/' first.
bool ParseAddress(const char* address, char* host, int* port, bool* secure) {
  if (address == nullptr) return false;
  *secure = strncasecmp(address, kSecurePrefix, std::strlen(kSecurePrefix)) == 0;
  if (!*secure && strncasecmp(address, kPrefix, std::strlen(kPrefix)) != 0) return false;
  StringCopyN(host, address + std::strlen(*secure ? kSecurePrefix : kPrefix), kHostSize - 1);
  // Cutting the path before looking for ':' keeps a colon inside the path from being read as the
  // start of a port.
  if (char* slash = std::strchr(host, '/')) *slash = '\0';
  *port = *secure ? kDefaultSecurePort : kDefaultPort;
  if (char* colon = std::strchr(host, ':')) {
    *port = std::atoi(colon + 1);
    *colon = '\0';
  }
  return true;
}

}  // namespace

// Read only when LdapLoadLibrary finds no handle, so a library already loaded stays in use until
// its last use is dropped.
void LdapSetLibraryName(const char* name) {
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  b.name = name != nullptr ? name : kDefaultLibrary;
}

// The connect bound is read by each LdapOpen, the result bound once at the start of each
// certificate search, so a running search keeps its old value.
void LdapSetTimeouts(int connectSeconds, int resultSeconds) {
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  b.connectSeconds = connectSeconds;
  b.resultSeconds = resultSeconds;
}

int LdapUseCount() {
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  return b.uses;
}

int LdapLoadLibrary() {
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  // Only the first use loads: it leaves uses at 1, and a second call skips this block and leaves
  // 2. Each return of 0 needs one matching LdapUnloadLibrary.
  if (b.handle == nullptr) {
    b.uses = 0;
    // Kept mapped after the last use: the library's thread-key and TLS
    // clean-ups may still run after it is given back.
    b.handle = dlopen(b.name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (b.handle == nullptr) {
      Trace("Ldap - Failed to load ldap library");
      return 1;
    }
    if (!BindAll(b.handle, &b.entries)) {
      Trace("Ldap - Failed to load all functions");
      // uses is still 0 here, so this lowers nothing; it closes the handle and clears the partly
      // filled table, and the next call tries the load afresh.
      UnloadLocked(b);
      return 1;
    }
  }
  ++b.uses;
  return 0;
}

void LdapUnloadLibrary() {
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> guard(b.lock);
  UnloadLocked(b);
}

// A connection returned from here holds one library use until LdapClose. The use is taken first,
// and each failure path below gives it back.
LdapConnection* LdapOpen(const char* address) {
  if (LdapLoadLibrary() != 0) return nullptr;
  char host[kHostSize] = {};
  int port = 0;
  bool secure = false;
  if (!ParseAddress(address, host, &port, &secure)) {
    Trace("Ldap - Illegal address: '%s'", address != nullptr ? address : "");
    LdapUnloadLibrary();
    return nullptr;
  }
  // The load succeeded, so the twelve required members are set; initialize is optional and is
  // tested before use.
  Entries e = Bound();
  // Must come before either way of opening, as a new handle takes over the library's defaults at
  // that moment.
  SetConnectTimeout(e, Timeouts().first);
  LdapConnection* connection = nullptr;
  if (!secure) {
    connection = e.open(host, port);
  } else if (e.initialize != nullptr && host[0] != '\0') {
    // TLS from the first byte, the server's certificate checked by the
    // library's defaults; the connection is made by the first request.
    const std::string uri = std::string(kSecurePrefix) + host + ":" + std::to_string(port);
    if (e.initialize(&connection, uri.c_str()) != 0) connection = nullptr;
  }
  if (connection == nullptr) {
    Trace("Ldap - Failed to open %s:%d", host, port);
    LdapUnloadLibrary();
    return nullptr;
  }
  Trace("Ldap - Connected to %s:%d", host, port);
  // The library's default protocol is version 2; no bind is sent, so this
  // only changes how requests are encoded.
  int version = kLdapVersion3;
  e.setOption(connection, kLdapOptionProtocolVersion, &version);
  return connection;
}

// Unbinding comes before the use is dropped, since the last drop clears the table. A null
// connection costs a use too, so do not call this after a failed LdapOpen, which has already
// returned its own.
void LdapClose(LdapConnection* connection) {
  Entries e = Bound();
  if (connection != nullptr && e.unbind != nullptr && e.unbind(connection) == -1)
    Trace("Ldap - Failed to close");
  LdapUnloadLibrary();
}

// Only sends the request. The answer is the message id that LdapResult needs to collect the
// replies, or -1 on failure.
int LdapSearch(LdapConnection* connection, const char* base, int scope, const char* filter, char** attributes,
               int attributesOnly) {
  Entries e = Bound();
  if (connection == nullptr || e.search == nullptr) return kLdapNotCallable;
  Trace("Ldap - Search base:   '%s'", base != nullptr ? base : "");
  Trace("Ldap - Search filter: '%s'", filter != nullptr ? filter : "");
  int id = e.search(connection, base, scope, filter, attributes, attributesOnly);
  if (id == -1) Trace("Ldap - Failed to search");
  return id;
}

// Answers the type of the message received, 0 when the timeout ran out, or -1 on an error. A
// message stored in result belongs to the caller, who frees it with FreeMessage.
int LdapResult(LdapConnection* connection, int messageId, int all, struct timeval* timeout,
               LdapMessage** result) {
  Entries e = Bound();
  if (connection == nullptr || e.result == nullptr) return kLdapNotCallable;
  int type = e.result(connection, messageId, all, timeout, result);
  if (type == -1) Trace("Ldap - Failed to get result");
  return type;
}

// The entry is a part of result and is not freed by itself; it must not be used once the message
// is freed.
LdapMessage* LdapFirstEntry(LdapConnection* connection, LdapMessage* result) {
  Entries e = Bound();
  if (connection == nullptr || e.firstEntry == nullptr) return nullptr;
  LdapMessage* entry = e.firstEntry(connection, result);
  if (entry == nullptr) Trace("Ldap - Failed to first entry");
  return entry;
}

LdapMessage* LdapNextEntry(LdapConnection* connection, LdapMessage* entry) {
  Entries e = Bound();
  if (connection == nullptr || e.nextEntry == nullptr) return nullptr;
  // Null is the normal end of the walk, so it is not traced.
  return e.nextEntry(connection, entry);
}

int LdapCountEntries(LdapConnection* connection, LdapMessage* result) {
  Entries e = Bound();
  if (connection == nullptr || e.countEntries == nullptr) return 0;
  int count = e.countEntries(connection, result);
  // The error value becomes 0, so that a caller's test for non-zero is enough.
  if (count == -1) {
    Trace("Ldap - Failed to get number of entries");
    return 0;
  }
  return count;
}

// Starts a walk whose state the library keeps in position. Both the returned name and that state
// have to be given back, as ForEachAttribute does.
char* LdapFirstAttribute(LdapConnection* connection, LdapMessage* entry, LdapBerElement** position) {
  Entries e = Bound();
  if (connection == nullptr || e.firstAttribute == nullptr) return nullptr;
  char* name = e.firstAttribute(connection, entry, position);
  if (name == nullptr) Trace("Ldap - Failed to get first attribute");
  return name;
}

char* LdapNextAttribute(LdapConnection* connection, LdapMessage* entry, LdapBerElement* position) {
  Entries e = Bound();
  if (connection == nullptr || e.nextAttribute == nullptr) return nullptr;
  return e.nextAttribute(connection, entry, position);
}

// The result is an array ended by a null pointer, to be released with LdapValueFreeLen. The values
// are counted bytes and may contain zero bytes.
LdapValue** LdapGetValuesLen(LdapConnection* connection, LdapMessage* entry, const char* attribute) {
  Entries e = Bound();
  if (connection == nullptr || e.getValuesLen == nullptr) return nullptr;
  LdapValue** values = e.getValuesLen(connection, entry, attribute);
  if (values == nullptr) Trace("Ldap - Failed to get attribute value lengths");
  return values;
}

int LdapValueFreeLen(LdapValue** values) {
  Entries e = Bound();
  if (e.valueFreeLen == nullptr) return kLdapNotCallable;
  e.valueFreeLen(values);
  return 0;
}

namespace {

// Walks an entry's attributes other than objectClass, with the attribute
// names and the walk given back to the library.
template <typename Visit>
void ForEachAttribute(LdapConnection* connection, LdapMessage* entry, Visit visit) {
  // The name and values passed to visit are released right after it returns, so a visitor must
  // copy whatever it wants to keep.
  Entries e = Bound();
  LdapBerElement* position = nullptr;
  for (char* name = LdapFirstAttribute(connection, entry, &position); name != nullptr;
       name = LdapNextAttribute(connection, entry, position)) {
    if (strcasecmp(name, "objectClass") != 0) {
      if (LdapValue** values = LdapGetValuesLen(connection, entry, name)) {
        visit(name, values);
        LdapValueFreeLen(values);
      }
    }
    FreeName(e, name);
  }
  // The 0 frees only the walk's own structure; the buffer it reads belongs to the message.
  if (position != nullptr && e.berFree != nullptr) e.berFree(position, 0);
}

// "name=value, name=value" of the entry's text attributes, below 256
// characters; a value that does not fit is left out.
void EntryText(LdapConnection* connection, LdapMessage* entry, char text[kLdapFieldSize]) {
  text[0] = '\0';
  ForEachAttribute(connection, entry, [&](const char* name, LdapValue** values) {
    // Certificates and other values whose attribute name carries "binary" are no text, so the
    // whole attribute is passed over.
    if (std::strstr(name, "binary") != nullptr) return;
    for (LdapValue** v = values; *v != nullptr; ++v) {
      size_t used = std::strlen(text);
      // The 3 stands for ", " and "=". With 200 characters used, the name "cn" and a value of 50,
      // the sum is 255: it fits, and the terminator takes the last byte. A value of 51 makes 256
      // and is skipped, while a shorter one after it may still fit.
      if (std::strlen(name) + used + (*v)->length + 3 >= kLdapFieldSize) continue;
      std::string pair = used != 0 ? ", " : "";
      pair += name;
      pair += '=';
      // The value need not end in a zero byte, so its length bounds the read; a zero byte inside
      // it ends the copied text early.
      pair.append((*v)->data, strnlen((*v)->data, (*v)->length));
      std::memcpy(text + used, pair.c_str(), pair.size() + 1);
    }
  });
}

// Hands each certificate value of the entry to the callback; goOn keeps
// whether the last answer let the search go on.
void OfferCertificates(LdapConnection* connection, LdapMessage* entry, const char* text,
                       LdapCertificateCallback callback, void* context, int* count, bool* goOn) {
  ForEachAttribute(connection, entry, [&](const char* name, LdapValue** values) {
    if (strcasecmp(name, kCertificateAttribute) != 0) return;
    for (LdapValue** v = values; *v != nullptr; ++v) {
      // Counted before the callback is tested, so a search without a callback still answers the
      // number of values.
      ++*count;
      if (callback != nullptr)
        *goOn = callback(context, text, reinterpret_cast<const uint8_t*>((*v)->data), (*v)->length) != 0;
    }
  });
}

}  // namespace

int LdapSearchCertificates(LdapConnection* connection, const char* base, const char* filter,
                           LdapCertificateCallback callback, void* context) {
  int count = 0;
  if (filter != nullptr && filter[0] != '\0' && connection != nullptr) {
    // Null asks for all user attributes, as EntryText needs the others besides the certificate;
    // the final 0 asks for values along with the names.
    int id = LdapSearch(connection, base, kLdapScopeSubtree, filter, nullptr, 0);
    if (id != -1) {
      Entries e = Bound();
      int resultSeconds = Timeouts().second;
      bool goOn = true;
      while (goOn) {
        // Set anew on each round, so the bound applies to the wait for one message and not to the
        // whole search.
        timeval wait{resultSeconds, 0};
        LdapMessage* message = nullptr;
        // The 0 for all fetches one message at a time, so entries are handled as they arrive and
        // the callback can end the loop between them.
        int type = LdapResult(connection, id, 0, &wait, &message);
        // The closing result, a timeout and an error all end the loop here. message may still be
        // null then, which FreeMessage accepts.
        if (type != kLdapResultSearchEntry) {
          FreeMessage(e, message);
          break;
        }
        if (LdapCountEntries(connection, message) != 0) {
          for (LdapMessage* entry = LdapFirstEntry(connection, message); entry != nullptr;
               entry = LdapNextEntry(connection, entry)) {
            char text[kLdapFieldSize];
            EntryText(connection, entry, text);
            OfferCertificates(connection, entry, text, callback, context, &count, &goOn);
          }
        }
        // Freed only after the inner loop, because the entries it walks are parts of this message.
        FreeMessage(e, message);
      }
    }
    Trace("Ldap - Found %d entries", count);
  }
  // Made on every path, even when no search was sent, so the callback can rely on it to finish its
  // work; its answer is ignored.
  if (callback != nullptr) callback(context, nullptr, nullptr, 0);
  return count;
}
