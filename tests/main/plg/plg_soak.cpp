// A busy host of the plug-in interface for the signing soak: several
// threads of one process, each with plug-in objects of its own (a host
// makes no two calls on one object at once), signing at the same moment
// with the certificate given. Every answer is written as a line, every
// signature (Base64 DER of the SignedData) into the folder given.
//
//   plgsoak LIBRARY pages THREADS OBJECTS ROUNDS CERT PIN FOLDER
//       THREADS threads with OBJECTS objects each; each thread signs ROUNDS
//       times with each of its objects in turn -> "sign T O R=CODE"; the
//       signature of a 0 into FOLDER/sig-T-O-R.b64, the data signed into
//       FOLDER/data-T-O-R.txt
//   plgsoak LIBRARY first THREADS CERT PIN
//       THREADS threads, each with a new object, start their first
//       signature together -> "first T=CODE"
//
// CERT is the certificate as Base64 text; the data signed names thread,
// object and round. Exit status 0 when every answer was 0, 1 otherwise, 2
// when the library cannot be used.
#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/plg/plg_interface.h"
#include "tests/support/plg_exports.h"

namespace {

using Exports = testsupport::PlgExports;

std::mutex outputLock;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> hold(outputLock);
  std::cout << line << '\n';
  std::cout.flush();
}

// All threads wait here until the last one arrives.
class CStartLine {
 public:
  explicit CStartLine(int count) : left_(count) {}
  void Arrive() {
    std::unique_lock<std::mutex> hold(lock_);
    if (--left_ == 0) {
      go_.notify_all();
      return;
    }
    go_.wait(hold, [this] { return left_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable go_;
  int left_;
};

PlgHandle NewSigner(const Exports& plg, const std::string& certificate) {
  PlgHandle handle = nullptr;
  if (plg.initialize(nullptr, nullptr, nullptr, nullptr, &handle) == 0) return nullptr;
  plg.setProperty(handle, "Certificate", certificate.c_str());
  plg.setProperty(handle, "Base64", "1");
  plg.setProperty(handle, "URLEncode", "0");
  return handle;
}

// One "Sign" with the data; the signature on success.
int32_t Sign(const Exports& plg, PlgHandle handle, const std::string& pin, const std::string& data,
             std::string* signature) {
  // Each "Sign" consumes the data; the password is given each time too, as
  // a page that signs again sets it again.
  plg.setProperty(handle, "Password", pin.c_str());
  plg.setProperty(handle, "DataToBeSigned", data.c_str());
  const int32_t code = plg.invoke(handle, "Sign");
  if (code == 0) *signature = plg.getProperty(handle, "Signature");
  return code;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

int Pages(const Exports& plg, int threads, int objects, int rounds, const std::string& certificate,
          const std::string& pin, const std::string& folder) {
  std::atomic<int> failures{0};
  CStartLine start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<PlgHandle> pages;
      for (int o = 0; o < objects; ++o) pages.push_back(NewSigner(plg, certificate));
      start.Arrive();
      for (int r = 0; r < rounds; ++r) {
        for (int o = 0; o < objects; ++o) {
          const std::string name = std::to_string(t) + "-" + std::to_string(o) + "-" + std::to_string(r);
          if (pages[o] == nullptr) {
            Say("sign " + name + "=initialize failed");
            ++failures;
            continue;
          }
          const std::string data = "page " + name;
          std::string signature;
          const int32_t code = Sign(plg, pages[o], pin, data, &signature);
          Say("sign " + name + "=" + std::to_string(code));
          if (code != 0 || !WriteText(folder + "/sig-" + name + ".b64", signature) ||
              !WriteText(folder + "/data-" + name + ".txt", data))
            ++failures;
        }
      }
      for (PlgHandle page : pages)
        if (page != nullptr) plg.finalize(page);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return failures == 0 ? 0 : 1;
}

int First(const Exports& plg, int threads, const std::string& certificate, const std::string& pin) {
  std::atomic<int> failures{0};
  CStartLine start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      PlgHandle page = NewSigner(plg, certificate);
      start.Arrive();
      std::string signature;
      const int32_t code =
          page != nullptr ? Sign(plg, page, pin, "first " + std::to_string(t), &signature) : -1;
      Say("first " + std::to_string(t) + "=" + std::to_string(code));
      if (code != 0) ++failures;
      if (page != nullptr) plg.finalize(page);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: plgsoak LIBRARY pages THREADS OBJECTS ROUNDS CERT PIN FOLDER\n"
                 "       plgsoak LIBRARY first THREADS CERT PIN\n";
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::cerr << "plgsoak: " << dlerror() << '\n';
    return 2;
  }
  Exports plg;
  if (!testsupport::PlgBindExports(library, "plgsoak", &plg)) return 2;
  const std::string mode = argv[2];
  if (mode == "pages" && argc == 9)
    return Pages(plg, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6], argv[7], argv[8]);
  if (mode == "first" && argc == 6) return First(plg, std::atoi(argv[3]), argv[4], argv[5]);
  std::cerr << "plgsoak: bad arguments\n";
  return 2;
}
