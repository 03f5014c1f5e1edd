#include "common/pkcs11.h"

#define VRN_LAYOUT_FUNCTION Layout_ours
#include "header_abi_layout.inc"
