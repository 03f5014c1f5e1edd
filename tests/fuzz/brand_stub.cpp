// The brand for fuzz targets that only need the default names.
#include "common/base/brand.h"

BrandInfo Brand() {
  BrandInfo info;
  info.prefix = kBrandDefaultPrefix;
  info.configFile = std::string(kBrandDefaultPrefix) + ".ini";
  info.configVariable = std::string("config") + kBrandDefaultPrefix;
  return info;
}
