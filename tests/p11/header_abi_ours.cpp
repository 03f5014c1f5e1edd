/*
 * Compiles header_abi_layout.inc against the project's own PKCS #11 header.
 */
#include "common/pkcs11/pkcs11_api.h"

#define VRN_LAYOUT_FUNCTION Layout_ours
#define VRN_VALUES_FUNCTION Values_ours
#include "header_abi_layout.inc"
