// Which addresses the control fetches for a page.
#include <gtest/gtest.h>

#include "plugin/activex/plugin_ctl.h"
#include "tests/support/support.h"

namespace {

TEST(PluginFetch, RelativeOwnOriginAllowedServersAndFileOnlyFromAFilePage) {
  testsupport::TempTree tree;
  testsupport::WriteConfigFile(true, "[AllowedServers]\nhttps://data.example=1\nhttps://off.example=0\n");
  struct Case {
    const char* page;
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://shop.example/a/page.html", "data.bin", true},
      {"https://shop.example/a/page.html", "../b/data.bin", true},
      {"https://shop.example/a/page.html", "https://SHOP.example:443/x", true},
      {"https://shop.example/a/page.html", "https://shop.example:8443/x", false},
      {"https://shop.example/a/page.html", "http://shop.example/x", false},
      {"https://shop.example/a/page.html", "https://user@shop.example/x", true},
      {"https://shop.example/a/page.html", "https://shop.example.evil.net/x", false},
      {"https://shop.example/a/page.html", "https://data.example/x", true},
      {"https://shop.example/a/page.html", "https://data.example.evil.net/x", false},
      {"https://shop.example/a/page.html", "https://off.example/x", false},
      {"https://shop.example/a/page.html", "file:///etc/passwd", false},
      {"file:///home/u/page.html", "file:///home/u/data.bin", true},
      {"about:unknown", "https://shop.example/x", false},
      {"about:unknown", "file:///etc/passwd", false},
      {"", "https://shop.example/x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PluginFetchAllowed(c.page, c.url), c.allowed) << c.page << " " << c.url;
}

}  // namespace
