/*
 * Compiles the same header_abi_layout.inc against p11-kit's PKCS #11 header.
 */
#include <p11-kit/pkcs11.h>

#define VRN_LAYOUT_FUNCTION Layout_p11kit
#define VRN_VALUES_FUNCTION Values_p11kit
#include "header_abi_layout.inc"
