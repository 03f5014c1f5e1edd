// Our declarations of the LDAP client library against OpenLDAP's headers:
// function types, the counted value's layout and the numbers we pass.
#define LDAP_DEPRECATED 1
#include <gtest/gtest.h>
#include <lber.h>
#include <ldap.h>

#include <cstddef>
#include <type_traits>

#include "common/net/ldap.h"

namespace {

// Exact identity, without any conversion. Two integer types of equal size, such as long and long
// long on 64-bit Linux, still count as different.
template <typename Ours, typename Theirs>
constexpr bool kSame = std::is_same_v<Ours, Theirs>;

// These come first because the function types below name these structs: a pointer to a look-alike
// struct would make every signature that uses it differ.
static_assert(kSame<LdapConnection, LDAP> && kSame<LdapMessage, LDAPMessage> &&
              kSame<LdapBerElement, BerElement>);
// Taking the address inside decltype yields the function's pointer type without calling it, so
// return type and parameters are all compared. The header declares this function, like ldap_unbind
// and ldap_search, only when LDAP_DEPRECATED is set before the include.
static_assert(kSame<ldapfn::Open, decltype(&::ldap_open)>);
static_assert(kSame<ldapfn::Unbind, decltype(&::ldap_unbind)>);
static_assert(kSame<ldapfn::SetOption, decltype(&::ldap_set_option)>);
static_assert(kSame<ldapfn::Search, decltype(&::ldap_search)>);
static_assert(kSame<ldapfn::Result, decltype(&::ldap_result)>);
static_assert(kSame<ldapfn::FirstEntry, decltype(&::ldap_first_entry)>);
static_assert(kSame<ldapfn::NextEntry, decltype(&::ldap_next_entry)>);
static_assert(kSame<ldapfn::CountEntries, decltype(&::ldap_count_entries)>);
static_assert(kSame<ldapfn::FirstAttribute, decltype(&::ldap_first_attribute)>);
static_assert(kSame<ldapfn::NextAttribute, decltype(&::ldap_next_attribute)>);
static_assert(kSame<ldapfn::MsgFree, decltype(&::ldap_msgfree)>);
static_assert(kSame<ldapfn::MemFree, decltype(&::ldap_memfree)>);
static_assert(kSame<ldapfn::BerFree, decltype(&::ber_free)>);
static_assert(kSame<ldapfn::Initialize, decltype(&::ldap_initialize)>);

// The counted value stands for struct berval.
static_assert(sizeof(LdapValue) == sizeof(berval) && alignof(LdapValue) == alignof(berval));
// Size and alignment alone would still match if the two members changed places on a 64-bit system,
// where both take 8 bytes; the offsets catch that.
static_assert(offsetof(LdapValue, length) == offsetof(berval, bv_len) &&
              offsetof(LdapValue, data) == offsetof(berval, bv_val));
static_assert(kSame<decltype(LdapValue::length), ber_len_t> && kSame<decltype(LdapValue::data), char*>);
// LdapValue and berval are distinct types, so the two signatures can't be compared directly. Each
// is checked against its written-out form, and the forms differ only in the struct.
static_assert(kSame<ldapfn::GetValuesLen, LdapValue** (*)(LDAP*, LDAPMessage*, const char*)> &&
              kSame<decltype(&::ldap_get_values_len), berval** (*)(LDAP*, LDAPMessage*, const char*)>);
static_assert(kSame<ldapfn::ValueFreeLen, void (*)(LdapValue**)> &&
              kSame<decltype(&::ldap_value_free_len), void (*)(berval**)>);

TEST(LdapAbi, NumbersMatchOpenLdap) {
  EXPECT_EQ(kLdapScopeSubtree, LDAP_SCOPE_SUBTREE);
  // The cast gives both sides the library's unsigned tag type.
  EXPECT_EQ(static_cast<ber_tag_t>(kLdapResultSearchEntry), LDAP_RES_SEARCH_ENTRY);
  EXPECT_EQ(kLdapOptionProtocolVersion, LDAP_OPT_PROTOCOL_VERSION);
  EXPECT_EQ(kLdapOptionNetworkTimeout, LDAP_OPT_NETWORK_TIMEOUT);
  EXPECT_EQ(kLdapVersion3, LDAP_VERSION3);
}

}  // namespace
