// A long update list, as a hostile or merely large server could send: the
// product section naming every item, a plug-in section, then [Download]
// with the names in capitals. Items with an even number are newer than
// 2.3.1.4, the odd ones older; every item's entry is about 70 bytes.
#pragma once

#include <cstddef>
#include <string>

namespace updatetest {

inline constexpr const char* kLongListInstalled = "02030104";

inline std::string LongListDescription(size_t n) { return "Component " + std::to_string(n); }
inline std::string LongListData(size_t n) {
  return std::to_string(1000 + n) + ":http://updates.example/c/" + std::to_string(n) + ".cab";
}

inline std::string LongUpdateList(size_t items, size_t plugins) {
  std::string text = "[Varnel]\n";
  for (size_t n = 0; n < items; ++n) text += std::to_string(n) + "=item" + std::to_string(n) + "\n";
  text += "[Varnel - Plugins]\n";
  for (size_t n = 0; n < plugins; ++n) text += std::to_string(n) + "=plug" + std::to_string(n) + "\n";
  text += "[Download]\n";
  for (size_t n = 0; n < items + plugins; ++n) {
    const bool plugin = n >= items;
    const size_t number = plugin ? n - items : n;
    text += (plugin ? "PLUG" : "ITEM") + std::to_string(number) + "=" +
            (n % 2 == 0 ? "02030105" : "02030103") + ":Component%20" + std::to_string(n) + ":" +
            LongListData(n) + "\n";
  }
  return text;
}

}  // namespace updatetest
