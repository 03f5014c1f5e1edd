// The two Microsoft providers that other providers pass the parameters
// they do not answer themselves to. There are none on this system: these
// stand-ins answer the algorithm enumerations (PP_ENUMALGS,
// PP_ENUMALGS_EX) from fixed tables, and the name, type and version;
// every other parameter, and every key operation, is refused.
#pragma once

#include <memory>

#include "common/capi/provider.h"

namespace capi {

inline constexpr const char* kMicrosoftEnhancedProvider = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr const char* kMicrosoftBaseProvider = "Microsoft Base Cryptographic Provider v1.0";

// One of the two by its name (compared without case); null for any other.
std::shared_ptr<CProvider> MicrosoftProviderFind(const char* name);

}  // namespace capi
