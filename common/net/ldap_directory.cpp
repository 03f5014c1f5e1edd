// The configured directories, the result tree of one token certificate and
// the registration of what was found through the certificate-store sink.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/host_services.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/net/ldap.h"

namespace {

constexpr const char* kSection = "Directory";
constexpr size_t kValueSize = 512;
constexpr size_t kKeySize = 256;

// The functions that read or change head take lock first. LdapSearchAll keeps it for its whole
// round, so LdapFreeDirectories cannot close a connection while that round uses it.
struct Directories {
  std::mutex lock;
  LdapDirectory* head = nullptr;
};

Directories& TheDirectories() {
  static Directories directories;
  return directories;
}

// LdapExpandFilter allocates the text with malloc, so it goes back through free, not delete. A
// null text is harmless, as free ignores it.
struct FilterText {
  char* text;
  ~FilterText() { std::free(text); }
};

struct ResultTree {
  LdapResultNode* root;
  ~ResultTree() { LdapFreeResults(root); }
};

void Register(CK_SLOT_ID slot, const LdapResultNode& node) {
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (!CertItemGetEncoding(node.certificate, &der, &length)) return;
  Trace("Ldap - Add '%s'", node.certificate->certificate.SubjectText().c_str());
  HostCertificateStoreAdd(slot, der, length, nullptr, 0, 0);
}

}  // namespace

// Splits "address|base|filter" at the bars, counting fields from 1. A null value, an empty field
// or a connection that does not open gives null, and the unique_ptr drops the half-built entry. On
// success the caller owns the entry and its open connection.
LdapDirectory* LdapAddDirectory(const char* value) {
  if (value == nullptr) return nullptr;
  auto directory = std::make_unique<LdapDirectory>();
  HelperGetField(value, '|', 1, directory->address, sizeof directory->address);
  HelperGetField(value, '|', 2, directory->searchBase, sizeof directory->searchBase);
  HelperGetField(value, '|', 3, directory->filter, sizeof directory->filter);
  if (directory->address[0] == '\0' || directory->searchBase[0] == '\0' || directory->filter[0] == '\0') {
    return nullptr;
  }
  directory->connection = LdapOpen(directory->address);
  if (directory->connection == nullptr) return nullptr;
  Trace("Ldap - Added '%s':'%s'", directory->address, directory->searchBase);
  return directory.release();
}

void LdapLoadDirectories() {
  CConfig config;
  if (config.Open(false) != kConfigOk) return;
  Directories& d = TheDirectories();
  std::lock_guard<std::mutex> guard(d.lock);
  // New entries go behind those already present, so a second load without LdapFreeDirectories in
  // between extends the list instead of replacing it. Pointing at the link rather than the entry
  // makes an empty list no special case.
  LdapDirectory** tail = &d.head;
  while (*tail != nullptr) tail = &(*tail)->next;
  int32_t index = 0;
  char key[kKeySize];
  // The loop relies on EnumKeys to move index on. The limit is compared with that index, not with
  // the number of entries added.
  while (index < kLdapMaxDirectories &&
         config.EnumKeys(false, kSection, key, sizeof key, &index) == kConfigOk) {
    char value[kValueSize] = {};
    if (config.GetStringFrom(false, kSection, key, value, sizeof value) != kConfigOk) continue;
    if (LdapDirectory* directory = LdapAddDirectory(value)) {
      *tail = directory;
      tail = &directory->next;
    }
  }
  config.Close();
}

void LdapFreeDirectories() {
  Directories& d = TheDirectories();
  std::lock_guard<std::mutex> guard(d.lock);
  while (d.head != nullptr) {
    std::unique_ptr<LdapDirectory> directory(d.head);
    d.head = directory->next;
    LdapClose(directory->connection);
  }
}

const LdapDirectory* LdapDirectories() {
  Directories& d = TheDirectories();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.head;
}

void LdapSearchAll(CK_SLOT_ID slot, const uint8_t* der, size_t length) {
  Directories& d = TheDirectories();
  // The mutex is not recursive: nothing called during the round may take it again, so a search
  // callback that called LdapDirectories would deadlock.
  std::lock_guard<std::mutex> guard(d.lock);
  for (const LdapDirectory* directory = d.head; directory != nullptr; directory = directory->next) {
    LdapSearchDirectory(*directory, slot, der, length);
  }
}

void LdapSearchDirectory(const LdapDirectory& directory, CK_SLOT_ID slot, const uint8_t* der, size_t length) {
  // A CA certificate starts no search. For others the root node holds the certificate itself, and
  // its key digest later separates finds for the same key from the rest.
  if (CertItemIsCaDer(der, length)) return;
  ResultTree tree{LdapNewResultNode(der, length)};
  if (tree.root == nullptr) return;
  FilterText filter{LdapExpandFilter(slot, tree.root->certificate, directory.filter)};
  if (filter.text == nullptr) return;
  LdapSearchCertificates(directory.connection, directory.searchBase, filter.text, LdapOnCertificateFound,
                         tree.root);
  LdapRegisterResults(slot, tree.root);
}

LdapResultNode* LdapNewResultNode(const uint8_t* der, size_t length) {
  CertItem* certificate = CertItemCreate(der, length);
  if (certificate == nullptr) return nullptr;
  auto* node = new LdapResultNode;
  LdapKeyDigest(certificate, node->keyDigest);
  node->certificate = certificate;
  return node;
}

// Groups hang on nextGroup, one per key digest, and further certificates of a key hang on sameKey.
// With a root of key A, finds B1, A2, C1, B2 give the groups A, B1, C1, with A2 behind the root
// and B2 behind B1. The tree owns the node from here on, and the root never changes, so the search
// can keep passing the same pointer.
void LdapInsertResult(LdapResultNode* root, LdapResultNode* node) {
  LdapResultNode* current = root;
  while (std::memcmp(current->keyDigest, node->keyDigest, kLdapKeyDigestLength) != 0) {
    if (current->nextGroup == nullptr) {
      current->nextGroup = node;
      return;
    }
    current = current->nextGroup;
  }
  while (current->sameKey != nullptr) current = current->sameKey;
  current->sameKey = node;
}

// Iterative, so a long chain of finds cannot exhaust the stack.
void LdapFreeResults(LdapResultNode* node) {
  std::vector<LdapResultNode*> pending;
  if (node != nullptr) pending.push_back(node);
  while (!pending.empty()) {
    LdapResultNode* current = pending.back();
    pending.pop_back();
    // Both links are read before the node is deleted. Each node hangs on just one link, so none is
    // queued twice.
    if (current->sameKey != nullptr) pending.push_back(current->sameKey);
    if (current->nextGroup != nullptr) pending.push_back(current->nextGroup);
    CertItemFree(current->certificate);
    delete current;
  }
}

// Returns 1 on every path, so an entry that cannot be used is reported to the search just like a
// stored one.
int LdapOnCertificateFound(void* root, const char* entryText, const uint8_t* der, size_t length) {
  if (root == nullptr || der == nullptr || length == 0) return 1;
  Trace("Ldap - Found '%s'", entryText != nullptr ? entryText : "");
  if (LdapResultNode* node = LdapNewResultNode(der, length)) {
    LdapInsertResult(static_cast<LdapResultNode*>(root), node);
  }
  return 1;
}

// The token certificate's own key: every certificate of it. Other keys:
// the first CA certificate found for each; a certificate of someone
// else's key would be registered as one the token holds a key for.
void LdapRegisterResults(CK_SLOT_ID slot, const LdapResultNode* root) {
  if (root == nullptr) return;
  for (const LdapResultNode* node = root; node != nullptr; node = node->sameKey) Register(slot, *node);
  for (const LdapResultNode* head = root->nextGroup; head != nullptr; head = head->nextGroup) {
    if (CertItemIsCA(head->certificate)) {
      Register(slot, *head);
    } else {
      Trace("Ldap - Not the token's key: '%s'", head->certificate->certificate.SubjectText().c_str());
    }
  }
}
