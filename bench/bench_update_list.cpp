// Reading an update list of 2,500 to 200,000 items, as the update dialog
// does on its UI thread: the time grows with the list, not with its square.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "main/dialogs/update_list.h"
#include "tests/main/dialogs/update_list_fixture.h"

namespace {

void BM_UpdateListRead(benchmark::State& state) {
  const size_t items = static_cast<size_t>(state.range(0));
  char folder[] = "/tmp/vrnbench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(folder) + "/list.ini";
  const std::string text = updatetest::LongUpdateList(items, 0);
  std::ofstream(path, std::ios::binary) << text;
  for (auto _ : state) {
    UpdateList list;
    UpdateListRead(path.c_str(), "Varnel", updatetest::kLongListInstalled, &list);
    benchmark::DoNotOptimize(list.items.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["items"] = static_cast<double>(items);
  unlink(path.c_str());
  rmdir(folder);
}
BENCHMARK(BM_UpdateListRead)->Arg(2500)->Arg(10000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
