// Which SELECT answers without data a driver fetches with GET RESPONSE:
// for each case a fresh card selects 3F0050154401 with the driver's select
// command, the card answers the case's status word and then the fetch
// steps. The file size is 0x123 after a good answer, 0 after an error.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/card.h"
#include "tests/support/scripted_reader.h"

struct SelectFetch {
  const char* word;
  std::vector<testsupport::CScriptedReader::Step> fetch;
  CK_RV rv;
};

// An answer naming a size of 0x123 in its file control parameters.
inline const std::string kSelectFcp = "6F0A 8102 0123 820101 83024401 9000";

inline void ExpectSelectFetches(const std::function<std::unique_ptr<CCard>(CReader*)>& make,
                                const std::string& select, const std::vector<SelectFetch>& cases) {
  for (const SelectFetch& c : cases) {
    SCOPED_TRACE(c.word);
    testsupport::CScriptedReader reader;
    const std::unique_ptr<CCard> card = make(&reader);
    CardPath keep;
    reader.Expect(select, c.word);
    reader.Expect(c.fetch);
    EXPECT_EQ(card->Select(testsupport::Path("3F0050154401", &keep)), c.rv);
    EXPECT_EQ(card->selectedFileSize(), c.rv == CKR_OK ? 0x123u : 0u);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}
