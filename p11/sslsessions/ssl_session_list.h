// The per-slot lists of processes that made an SSL client-authentication
// signature: [SSL Sessions] "slot<id>" = "<pid>;<pid>;..." in the user's
// configuration file. The browser session control creates the keys and
// clears them; the module only adds and removes its own process id. Its own
// library, so the CryptoAPI provider links it too.
#pragma once

#include <string>
#include <string_view>

// The longest list value kept.
inline constexpr size_t kSslSessionListMax = 255;

// Whole elements only: "12;" is not an element of "312;".
bool SslSessionListHas(std::string_view list, long pid);
// Appends "<pid>;" unless listed; false when it is listed already or the
// value would grow beyond kSslSessionListMax (left as it is).
bool SslSessionListAppend(std::string* list, long pid);
// Removes every element equal to pid; true when the list changed.
bool SslSessionListRemove(std::string* list, long pid);

// After an SSL client-authentication signature on the slot: adds this
// process to the slot's list when the key exists.
void Pkcs11AddSslSession(unsigned long slotId);
// At the last finalisation: removes this process from every list.
void Pkcs11RemoveSslSessions();
