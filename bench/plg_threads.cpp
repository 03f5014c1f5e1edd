// Pages of one process signing at once: THREADS threads, each with a
// plug-in object of vrn.so of its own, sign SIGNATURES times each with the
// page's certificate and PIN, all starting together after one untimed
// "Sign" each (the first login, the sessions opened). Prints "threads N",
// "signed N", "failed N", "seconds S" (from the start to the last
// signature) and "cpu S" (the process's CPU time meanwhile), one line
// each; after the clock stopped, writes every signature (Base64 DER of the
// SignedData) and its data into FOLDER as sig-T-R.b64 and data-T-R.txt,
// for openssl to judge. bench/compare_threads.sh runs it.
//
//   plg_threads LIBRARY CERT PIN THREADS SIGNATURES FOLDER   (CERT as Base64)
//
// Exit status 0 when every "Sign" answered 0, 1 otherwise, 2 when the
// library cannot be used.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/plg/plg_interface.h"
#include "tests/support/plg_exports.h"

namespace {

using Clock = std::chrono::steady_clock;

using Exports = testsupport::PlgExports;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The workers wait here until the clock starts.
class CStartLine {
 public:
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    go_.wait(hold, [this] { return started_; });
  }
  void Start() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      started_ = true;
    }
    go_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable go_;
  bool started_ = false;
};

struct Page {
  PlgHandle handle = nullptr;
  std::vector<std::string> data;
  std::vector<std::string> signatures;
  int failed = 0;
};

// One "Sign"; the signature on 0. The password goes with each, as a page
// that signs again sets it again.
bool Sign(const Exports& plg, PlgHandle handle, const char* pin, const std::string& data,
          std::string* signature) {
  plg.setProperty(handle, "Password", pin);
  plg.setProperty(handle, "DataToBeSigned", data.c_str());
  if (plg.invoke(handle, "Sign") != 0) return false;
  const char* text = plg.getProperty(handle, "Signature");
  if (text == nullptr || *text == '\0') return false;
  *signature = text;
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: plg_threads LIBRARY CERT PIN THREADS SIGNATURES FOLDER\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "plg_threads: %s\n", dlerror());
    return 2;
  }
  Exports plg;
  if (!testsupport::PlgBindExports(library, "plg_threads", &plg)) return 2;
  const char* certificate = argv[2];
  const char* pin = argv[3];
  const int threads = std::atoi(argv[4]);
  const int count = std::atoi(argv[5]);
  const std::string folder = argv[6];
  if (threads < 1 || count < 1) return 2;

  std::vector<Page> pages(static_cast<size_t>(threads));
  CStartLine start;
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Page& page = pages[static_cast<size_t>(t)];
      if (plg.initialize(nullptr, nullptr, nullptr, nullptr, &page.handle) != 0 && page.handle != nullptr) {
        plg.setProperty(page.handle, "Certificate", certificate);
        plg.setProperty(page.handle, "Base64", "1");
        plg.setProperty(page.handle, "URLEncode", "0");
        std::string first;
        if (!Sign(plg, page.handle, pin, "first " + std::to_string(t), &first)) ++page.failed;
      } else {
        page.handle = nullptr;
        ++page.failed;
      }
      ++ready;
      start.Wait();
      for (int r = 0; r < count && page.handle != nullptr; ++r) {
        std::string data = "page " + std::to_string(t) + " signature " + std::to_string(r);
        std::string signature;
        if (!Sign(plg, page.handle, pin, data, &signature)) {
          ++page.failed;
          continue;
        }
        page.data.push_back(std::move(data));
        page.signatures.push_back(std::move(signature));
      }
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu = CpuSeconds();
  const Clock::time_point begun = Clock::now();
  start.Start();
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  const double busy = CpuSeconds() - cpu;

  int signedCount = 0;
  int failed = 0;
  for (size_t t = 0; t < pages.size(); ++t) {
    Page& page = pages[t];
    failed += page.failed;
    for (size_t r = 0; r < page.signatures.size(); ++r) {
      const std::string name = std::to_string(t) + "-" + std::to_string(r);
      if (!WriteText(folder + "/sig-" + name + ".b64", page.signatures[r]) ||
          !WriteText(folder + "/data-" + name + ".txt", page.data[r]))
        ++failed;
      ++signedCount;
    }
    if (page.handle != nullptr) plg.finalize(page.handle);
  }
  std::printf("threads %d\nsigned %d\nfailed %d\nseconds %.6f\ncpu %.6f\n", threads, signedCount, failed,
              seconds, busy);
  return failed == 0 ? 0 : 1;
}
