// The update list and the transfer's progress as plain functions: which
// items a list offers and in what order, redirects, the version rules, the
// item data, the %XX decoding, and the progress percentage and text with
// sizes past 21 MB and 4 GiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "main/dialogs/dlg_download.h"
#include "main/dialogs/update_list.h"
#include "tests/main/dialogs/update_list_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::WriteFile;

constexpr const char* kInstalled = "02030104";  // version 2.3.1.4

// A percent sign that does not start a valid pair stays, and decoding goes on with the very next
// character. In "%%41" the first sign is followed by "%4", so it is kept, and the second gives
// "A", hence "%A".
TEST(UpdateList, UrlDecodeInPlaceTakesOnlyTwoHexDigits) {
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"Core%20library", "Core library"},
      {"%41%42c", "ABc"},
      {"%4a%4A", "JJ"},
      {"100%", "100%"},
      {"%2", "%2"},
      {"%zz%2g", "%zz%2g"},
      {"a+b", "a+b"},
      {"%%41", "%A"},
      {"", ""},
      {"a%00b", "a"},
      {"%C3%A9t%C3%A9", "été"},
      {"%3A:%3a", ":::"},
  };
  for (const auto& c : cases) {
    // The function writes into the text it gets, so it needs a writable copy and not the literal
    // in the table.
    std::string text = c.text;
    UrlDecodeInPlace(text.data());
    // Decoding shortens the text but cannot change the std::string's length: "%41%42c" still
    // counts seven characters afterwards. Comparing as C strings stops at the new terminator,
    // which is also why "a%00b" is expected as "a".
    EXPECT_STREQ(text.c_str(), c.decoded) << c.text;
  }
  // Null has to be accepted; the check is simply that the call returns.
  UrlDecodeInPlace(nullptr);
}

// Four numbers field by field, however the texts write them: a field
// above 99 is no longer cut to two digits, so 2.3.1.100 is newer than
// 2.3.1.99 and 2.3.1.5, never older.
TEST(UpdateList, VersionsCompareAsFourNumbersFieldByField) {
  const struct {
    const char* offered;
    const char* installed;
    bool newer;
  } cases[] = {
      {"02030105", "02030104", true},
      {"02030105", "02030105", false},
      {"02030104", "02030105", false},
      {"02030200", "02030199", true},
      {"2.3.1.100", "02030199", true},
      {"2.3.1.100", "02030105", true},
      {"2.3.1.3", "2.3.1.100", false},
      {"2.3.1.5", "2.3.1.100", false},
      {"2.3.1.100", "2.3.1.100", false},
      {"2.3.1.101", "2.3.1.100", true},
      {"2.3.1.5", "02030105", false},
      {"2.4", "02030105", true},
      {"1.0", "02030105", false},
      {"0.9", "02030105", false},
      {"020301051", "02030105", false},
      {"0203010", "02030105", false},
      {"2.3.1.70000", "02030105", false},
      {"", "02030105", false},
      {"02030105 (beta)", "02030105", false},
      {"02030105", "", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateVersionIsNewer(c.offered, c.installed), c.newer)
        << c.offered << " against " << c.installed;
  }
}

TEST(UpdateList, ItemDataGivesSizeAddressAndAFileNameThatStaysInItsFolder) {
  const struct {
    const char* data;
    bool ok;
    uint64_t size;
    const char* address;
    const char* name;
  } cases[] = {
      {"1234:http://h/p/comp.cab", true, 1234, "http://h/p/comp.cab", "comp.cab"},
      {"99999999999:ftp://h:21/big.cab", true, 99999999999ull, "ftp://h:21/big.cab", "big.cab"},
      {"x:http://h/a.cab", true, 0, "http://h/a.cab", "a.cab"},
      {"12:http://h/a.cab:b", true, 12, "http://h/a.cab:b", "a.cab:b"},
      {"no colon at all/", false, 0, "", ""},
      {"12:noslash", false, 0, "", ""},
      {"12:http://h/", false, 0, "", ""},
      {"12:http://h/.", false, 0, "", ""},
      {"12:http://h/dir/..", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    // A new target for every row, so that the 0 and the empty texts of a refused row cannot be
    // left over from the row before. "12:noslash" expects size 0 although the 12 is readable: a
    // refusal leaves no half-filled target.
    UpdateTarget target;
    EXPECT_EQ(UpdateParseItemData(c.data, &target), c.ok) << c.data;
    EXPECT_EQ(target.size, c.size) << c.data;
    EXPECT_EQ(target.address, c.address) << c.data;
    EXPECT_EQ(target.fileName, c.name) << c.data;
  }
}

TEST(UpdateList, ARedirectIsStoredOnlyFromTheConfiguredHostOverHttps) {
  // Only the new address must be https; the configured one may still be http. Hosts are compared
  // whole and without regard to capitals, while port and path may differ. A comparison of the
  // beginning alone would accept "updates.example.evil". With an empty configured address there is
  // no host to match, so nothing is stored.
  const struct {
    const char* list;
    const char* configured;
    bool stored;
  } cases[] = {
      {"https://updates.example/list.ini", "https://updates.example/list.ini", true},
      {"https://UPDATES.example:8443/other.ini", "http://updates.example/list.ini", true},
      {"http://updates.example/list.ini", "http://updates.example/list.ini", false},
      {"https://mirror.example/list.ini", "https://updates.example/list.ini", false},
      {"ftps://updates.example/list.ini", "ftps://updates.example/list.ini", false},
      {"https://updates.example/list.ini", "", false},
      {"https://updates.example.evil/list.ini", "https://updates.example/list.ini", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateMayStoreRedirect(c.list, c.configured), c.stored)
        << c.list << " configured " << c.configured;
  }
}

TEST(UpdateList, AnOlderLibraryIsNeverInstalledAndTheSameOneOnlyAsARepair) {
  const struct {
    const char* downloaded;
    bool exists;
    const char* installed;
    bool installedVerifies;
    UpdateVerdict verdict;
  } cases[] = {
      {"02030105", false, "", false, UpdateVerdict::kInstall},
      {"", false, "", false, UpdateVerdict::kInstall},
      {"02030105", true, "02030104", true, UpdateVerdict::kInstall},
      {"02030105", true, "", true, UpdateVerdict::kInstall},
      {"02030103", true, "02030104", true, UpdateVerdict::kRefuseOlder},
      {"02030103", true, "02030104", false, UpdateVerdict::kRefuseOlder},
      {"", true, "02030104", false, UpdateVerdict::kRefuseOlder},
      {"02030104", true, "02030104", true, UpdateVerdict::kRefuseSame},
      {"02030104", true, "02030104", false, UpdateVerdict::kRepair},
      {"2.3.1.100", true, "02030199", true, UpdateVerdict::kInstall},
      {"2.3.1.100", true, "02030105", true, UpdateVerdict::kInstall},
      {"02030105", true, "2.3.1.100", true, UpdateVerdict::kRefuseOlder},
      {"02030103", true, "2.3.1.100", false, UpdateVerdict::kRefuseOlder},
      {"2.3.1.100", true, "2.3.1.100", true, UpdateVerdict::kRefuseSame},
      {"2.3.1.100", true, "2.3.1.100", false, UpdateVerdict::kRepair},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateJudgeComponent(c.downloaded, c.exists, c.installed, c.installedVerifies), c.verdict)
        << c.downloaded << " over " << c.installed << (c.exists ? "" : " (none)");
  }
}

// The plug-in section comes first in the file; the product's items still
// come first in the tree.
constexpr const char* kList =
    "; the suite's components\n"
    "[Varnel - Plugins]\n"
    "1=Plugin\n"
    "x=Core\n"
    "[Varnel]\n"
    "2=Core\n"
    "Name=Ignored\n"
    "3=Old\n"
    "4=Dotted\n"
    "5=NoSlash\n"
    "6=OneColon\n"
    "7=Missing\n"
    "8=OlderDotted\n"
    "9 =Core\n"
    "10=NoVersion\n"
    "11=HugeField\n"
    "12=WithText\n"
    "[Other Product]\n"
    "1=Foreign\n"
    "[Download]\n"
    "Core=02030105:Core%20library%3A new:1234:http://h/core.cab\n"
    "Old=02030104:Old library:10:http://h/old.cab\n"
    "Dotted=2.3.1.100:Dotted:10:http://h/dotted.cab\n"
    "NoSlash=02030109:No slash:10:nowhere\n"
    "OneColon=02030109:http//h/x.cab\n"
    "Plugin=02030200:Plug-in:20:https://h/p/plugin.cab\n"
    "OlderDotted=2.3.1.3:Older:1:http://h/x.cab\n"
    "NoVersion=2.3.x:No version:1:http://h/x.cab\n"
    "HugeField=2.3.1.70000:Huge:1:http://h/x.cab\n"
    "WithText=02030109 (beta):Beta:1:http://h/x.cab\n"
    "Foreign=09999999:Foreign:1:http://h/f.cab\n"
    "Ignored=09999999:Ignored:1:http://h/i.cab\n";

// Reduces the items to pairs that can be compared and printed as a whole, so one check covers
// order, duplicates and missing entries.
std::vector<std::pair<std::string, std::string>> Items(const UpdateList& list) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const UpdateItem& item : list.items) items.emplace_back(item.description, item.data);
  return items;
}

TEST(UpdateList, TheProductSectionThenThePluginSectionOfferWhatIsNewer) {
  testsupport::TempTree tree;
  // Core appears twice because "2" and "9 " both name it: repeats are kept, and the blank before
  // the equals sign does not spoil the number. "Name" and "x" are no numbers and are passed over.
  // Old equals the installed version, OlderDotted is below it, NoSlash has no slash in its
  // address, OneColon lacks fields and Missing has no entry under [Download]. The colon in "Core
  // library: new" shows that %3A is decoded only after the entry has been split at its colons.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Core library: new", "1234:http://h/core.cab"},
      {"Dotted", "10:http://h/dotted.cab"},
      {"Core library: new", "1234:http://h/core.cab"},
      {"Plug-in", "20:https://h/p/plugin.cab"},
  };
  WriteFile(tree.Path("list.ini"), kList);
  // The same list as UTF-16 with its byte-order mark.
  std::string wide = "\xFF\xFE";
  // Each character becomes its own byte followed by a zero byte, the little-endian order that FF
  // FE announces. This works because kList is plain ASCII.
  for (const char* c = kList; *c != '\0'; ++c) wide += std::string{*c, '\0'};
  WriteFile(tree.Path("wide.ini"), wide);
  for (const char* file : {"list.ini", "wide.ini"}) {
    UpdateList list;
    ASSERT_TRUE(UpdateListRead(tree.Path(file).c_str(), "Varnel", kInstalled, &list)) << file;
    EXPECT_EQ(list.redirect, "") << file;
    EXPECT_EQ(Items(list), expected) << file;
  }
  // With 2.3.1.5 installed only the plug-in and 2.3.1.100 are newer; with
  // 2.3.1.100, only the plug-in (2.3.2.0).
  UpdateList list;
  ASSERT_TRUE(UpdateListRead(tree.Path("list.ini").c_str(), "Varnel", "02030105", &list));
  EXPECT_EQ(Items(list),
            (std::vector<std::pair<std::string, std::string>>{{"Dotted", "10:http://h/dotted.cab"},
                                                              {"Plug-in", "20:https://h/p/plugin.cab"}}));
  // The same object is filled a second time. Reading must replace the earlier items, or "Dotted"
  // would still be there.
  ASSERT_TRUE(UpdateListRead(tree.Path("list.ini").c_str(), "Varnel", "2.3.1.100", &list));
  EXPECT_EQ(Items(list),
            (std::vector<std::pair<std::string, std::string>>{{"Plug-in", "20:https://h/p/plugin.cab"}}));
}

// An item whose version cannot be read is skipped, and the trace says why.
TEST(UpdateList, AnItemWhoseVersionCannotBeReadIsRefusedWithTheReason) {
  testsupport::TempTree tree;
  WriteFile(tree.Path("list.ini"), kList);
  // Must be set before the list is read, as the refusals are written during the reading.
  TraceSetFile(tree.Path("trace.txt").c_str());
  UpdateList list;
  ASSERT_TRUE(UpdateListRead(tree.Path("list.ini").c_str(), "Varnel", kInstalled, &list));
  // Ends the tracing before the file is read back and before the tree that holds it goes out of
  // scope.
  TraceSetFile(nullptr);
  const std::string trace = testsupport::ReadFile(tree.Path("trace.txt"));
  for (const char* line :
       {" DlgUpdate - Version '2.3.x' of 'NoVersion' refused: not a version of two to four numbers with dots "
        "or of eight digits\n",
        " DlgUpdate - Version '2.3.1.70000' of 'HugeField' refused: a field above 65535\n",
        " DlgUpdate - Version '02030109 (beta)' of 'WithText' refused: not a version of two to four numbers "
        "with dots or of eight digits\n"}) {
    // The trace may hold other lines too, so each refusal is searched for. The texts end in a line
    // break, which pins the reason down to its last word.
    EXPECT_NE(trace.find(line), std::string::npos) << line << trace;
  }
  for (const UpdateItem& item : list.items) EXPECT_NE(item.description, "Huge");
}

TEST(UpdateList, ARedirectTakesThePlaceOfEverythingElseUnlessItIsEmpty) {
  testsupport::TempTree tree;
  // The redirect stands in a [Varnel] section of its own ahead of kList, whose newer items would
  // be offered without it.
  WriteFile(tree.Path("moved.ini"), std::string("[Varnel]\nRedirect=https://new.example/list.ini\n") + kList);
  WriteFile(tree.Path("empty.ini"),
            "[Varnel]\nRedirect=\n1=Core\n[Download]\nCore=02030105:Core:1:http://h/c.cab\n");
  UpdateList list;
  ASSERT_TRUE(UpdateListRead(tree.Path("moved.ini").c_str(), "Varnel", kInstalled, &list));
  EXPECT_EQ(list.redirect, "https://new.example/list.ini");
  EXPECT_TRUE(list.items.empty());
  // Reads into the object that still holds the redirect of the first file, so the empty text
  // expected next also shows that it is cleared.
  ASSERT_TRUE(UpdateListRead(tree.Path("empty.ini").c_str(), "Varnel", kInstalled, &list));
  EXPECT_EQ(list.redirect, "");
  EXPECT_EQ(list.items.size(), 1u);
}

TEST(UpdateList, AMissingFileIsNoListAndAnotherProductsListOffersNothing) {
  testsupport::TempTree tree;
  UpdateList list;
  // False means that no file could be read. A readable file with nothing to offer, even an HTML
  // page, returns true with no items, so callers have to tell the two results apart.
  EXPECT_FALSE(UpdateListRead(tree.Path("none.ini").c_str(), "Varnel", kInstalled, &list));
  EXPECT_FALSE(UpdateListRead(nullptr, "Varnel", kInstalled, &list));
  WriteFile(tree.Path("other.ini"), kList);
  ASSERT_TRUE(UpdateListRead(tree.Path("other.ini").c_str(), "Nobody", kInstalled, &list));
  EXPECT_TRUE(list.items.empty());
  WriteFile(tree.Path("html.ini"), "<html><body>Not found</body></html>\n");
  ASSERT_TRUE(UpdateListRead(tree.Path("html.ini").c_str(), "Varnel", kInstalled, &list));
  EXPECT_TRUE(list.items.empty());
}

// One pass with an index by name reads a long list whole and in order (its
// speed is bench_update_list's): every newer item of the product, then of
// the plug-ins, found by a name in other capitals.
TEST(UpdateList, ALongListIsReadWholeAndInOrder) {
  testsupport::TempTree tree;
  // kItems has to stay even: the plug-ins are numbered on from it, and the check below expects the
  // even numbers to run on without a gap.
  constexpr size_t kItems = 200000, kPlugins = 1000;
  WriteFile(tree.Path("long.ini"), updatetest::LongUpdateList(kItems, kPlugins));
  UpdateList list;
  ASSERT_TRUE(UpdateListRead(tree.Path("long.ini").c_str(), "Varnel", updatetest::kLongListInstalled, &list));
  // Every even number is newer than the installed version, which gives (200000 + 1000) / 2 =
  // 100500 items.
  ASSERT_EQ(list.items.size(), (kItems + kPlugins) / 2);
  for (size_t i = 0; i < list.items.size(); ++i) {
    // Only even numbers are offered, so position i holds number 2 * i. Position 100000 is number
    // 200000, the first plug-in.
    const size_t n = 2 * i;
    // Stops at the first mismatch; one lost item would otherwise report a failure for every
    // position after it.
    ASSERT_EQ(list.items[i].description, updatetest::LongListDescription(n)) << i;
    ASSERT_EQ(list.items[i].data, updatetest::LongListData(n)) << i;
  }
}

// What a look-up by name found, the index finds too: the first [Download]
// section only, the first line of a repeated name, any capitals; a value
// too long for the look-up's buffer is no item.
TEST(UpdateList, TheIndexFindsWhatALookUpByNameFinds) {
  testsupport::TempTree tree;
  const std::string longValue = "02030105:" + std::string(4100, 'x') + ":1:http://h/l.cab";
  // [Download] stands before the section that refers to it, so the order of the sections must not
  // matter. "Second" is found only in the later [Download] block and is therefore dropped, like
  // "Long" and "Nowhere", without making the read fail.
  WriteFile(tree.Path("list.ini"),
            "[Download]\nFirst=02030105:First block:1:http://h/a.cab\n"
            "Twice=02030105:Twice, first:1:http://h/t1.cab\n"
            "twice=02030105:Twice, second:1:http://h/t2.cab\n"
            "Long=" +
                longValue +
                "\n"
                "[Varnel]\n1=first\n2=Second\n3=TWICE\n4=Long\n5=Nowhere\n"
                "[Download]\nSecond=02030105:Second block:1:http://h/b.cab\n");
  UpdateList list;
  ASSERT_TRUE(UpdateListRead(tree.Path("list.ini").c_str(), "Varnel", kInstalled, &list));
  EXPECT_EQ(Items(list), (std::vector<std::pair<std::string, std::string>>{
                             {"First block", "1:http://h/a.cab"}, {"Twice, first", "1:http://h/t1.cab"}}));
}

TEST(UpdateList, ACabinetMayBringALittleMoreThanTheListSays) {
  // Size 0 is what an unreadable size in the item data becomes, so the general download limit
  // applies instead.
  EXPECT_EQ(UpdateCabinetLimit(0), kHttpDownloadLimit);
  EXPECT_EQ(UpdateCabinetLimit(1), 1u + 4096);
  // The allowance is a sixteenth of the stated size plus 4096 bytes: 160000 / 16 = 10000. For a
  // size of 1 the sixteenth is 0.
  EXPECT_EQ(UpdateCabinetLimit(160000), 160000u + 10000 + 4096);
  // Adding the allowance here would wrap round to a tiny limit, so the result stops at the largest
  // value.
  EXPECT_EQ(UpdateCabinetLimit(UINT64_MAX - 10), UINT64_MAX);
}

TEST(TransferProgress, PercentagesUse64BitSizesAndNeverExceedTheBytesDone) {
  constexpr uint64_t kMiB = 1024 * 1024, kGiB = 1024 * kMiB;
  const struct {
    // The expected size goes in and comes out changed. A known total replaces it, as 4096 replaces
    // 10000; without a total it is kept, but raised to the bytes done, so 15000 of an expected
    // 10000 gives 100 percent and 15000. Percentages are rounded down: one byte short of 5 GiB is
    // still 99.
    uint64_t done, total, expectedBefore;
    int percent;
    uint64_t expectedAfter;
  } cases[] = {
      {0, 0, 0, 100, 0},
      {1024, 0, 0, 100, 1024},
      {1024, 4096, 0, 25, 4096},
      {1, 3, 0, 33, 3},
      {5000, 0, 10000, 50, 10000},
      {15000, 0, 10000, 100, 15000},
      {1024, 4096, 10000, 25, 4096},
      {25 * kMiB, 30 * kMiB, 0, 83, 30 * kMiB},
      {3 * kGiB, 4 * kGiB, 0, 75, 4 * kGiB},
      {5 * kGiB, 5 * kGiB, 0, 100, 5 * kGiB},
      {5 * kGiB - 1, 5 * kGiB, 0, 99, 5 * kGiB},
  };
  for (const auto& c : cases) {
    uint64_t expected = c.expectedBefore;
    EXPECT_EQ(DownloadProgressPercent(c.done, c.total, &expected), c.percent) << c.done << " of " << c.total;
    EXPECT_EQ(expected, c.expectedAfter) << c.done << " of " << c.total;
  }
  // Every step of a 30 MB transfer in blocks rises and ends at 100.
  uint64_t expected = 0;
  // Starts below 0 so that the first step, with 0 percent, passes the check for a rising value.
  int last = -1;
  for (uint64_t done = 0; done <= 30 * kMiB; done += 1024) {
    int percent = DownloadProgressPercent(done, 30 * kMiB, &expected);
    ASSERT_GE(percent, last) << done;
    ASSERT_LE(percent, 100) << done;
    last = percent;
  }
  EXPECT_EQ(last, 100);
}

TEST(TransferProgress, TheTextTakesItsValuesInOrderWhateverTheFormat) {
  const char* kDownloading = "Downloading %s: %d%% (%d of %d downloaded)";
  // Values go by position, not by the letter in the format: name, percentage, bytes done, total.
  // So "%d %s" gives "f.cab 75". Conversions beyond the fourth become empty, which leaves the two
  // trailing blanks in the fifth row. "%n", "%x" and "%p" are copied as they stand and use up no
  // value, so the "%s" after them still gets the name.
  const struct {
    const char* format;
    const char* text;
  } cases[] = {
      {kDownloading, "Downloading f.cab: 75% (3221225472 of 4294967296 downloaded)"},
      {"%s %ld%% %lu/%llu", "f.cab 75% 3221225472/4294967296"},
      {"%s %I64d %u %i", "f.cab 75 3221225472 4294967296"},
      {"%d %s", "f.cab 75"},
      {"%s %s %s %s %s %d", "f.cab 75 3221225472 4294967296  "},
      {"%n%x%p %s", "%n%x%p f.cab"},
      {"100%", "100%"},
      {"", ""},
  };
  // 3 GiB is 3221225472, too large for a signed 32-bit number, and 4 GiB is 4294967296, too large
  // for an unsigned one, so "%d" and "%u" must print the full 64 bits.
  constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadProgressText(c.format, "f.cab", 75, 3 * kGiB, 4 * kGiB), c.text) << c.format;
  }
  EXPECT_EQ(DownloadProgressText(nullptr, "f.cab", 1, 2, 3), "");
}

TEST(TransferProgress, TheFileNameIsWhatFollowsTheLastSlash) {
  EXPECT_STREQ(DownloadFileName("/tmp/a/b.cab"), "b.cab");
  EXPECT_STREQ(DownloadFileName("b.cab"), "b.cab");
  EXPECT_STREQ(DownloadFileName("/tmp/dir/"), "");
  // Null gives an empty text and not null; EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(DownloadFileName(nullptr), "");
}

}  // namespace
