// Runs code on each Montgomery code path this CPU has: the portable one, the
// mulx one, and IFMA with or without mulx beside it.
#pragma once

#include <string>
#include <vector>

#include "common/crypto/bignum_mont.h"

namespace montpaths {

// Allows only the given paths while it lives, then all again.
class CAllow {
 public:
  explicit CAllow(unsigned paths) { BigNumMontAllowPaths(paths); }
  ~CAllow() { BigNumMontAllowPaths(kBigNumMontAdx | kBigNumMontIfma); }
  CAllow(const CAllow&) = delete;
  CAllow& operator=(const CAllow&) = delete;
};

struct Path {
  unsigned paths;
  std::string name;
};

inline std::vector<Path> Available() {
  const unsigned cpu = BigNumMontCpuPaths();
  std::vector<Path> out = {{0, "portable"}};
  if (cpu & kBigNumMontAdx) out.push_back({kBigNumMontAdx, "mulx"});
  if (cpu & kBigNumMontIfma) out.push_back({kBigNumMontIfma, "ifma"});
  if ((cpu & kBigNumMontAdx) && (cpu & kBigNumMontIfma)) out.push_back({kBigNumMontAdx | kBigNumMontIfma, "ifma+mulx"});
  return out;
}

}  // namespace montpaths
