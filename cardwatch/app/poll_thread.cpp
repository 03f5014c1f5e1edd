/*
 * Watches the smart card readers from a thread of its own. Run repeats PollCardReaders with a
 * pause between passes and turns its answer into a callback; each pass opens a fresh PC/SC
 * context, lists the readers and compares card presence with the pass before. One mutex guards the
 * stop flag and another the reader list, so a caller of Readers does not hold up Stop.
 */
#include "cardwatch/app/poll_thread.h"

#include <PCSC/winscard.h>

#include <chrono>
#include <cstring>

namespace cardwatch {
namespace {

constexpr auto kPause = std::chrono::milliseconds(200);

// A context released however the pass ends.
class CContext {
 public:
  CContext() { rv_ = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_); }
  ~CContext() {
    if (rv_ == SCARD_S_SUCCESS) SCardReleaseContext(context_);
  }
  CContext(const CContext&) = delete;
  CContext& operator=(const CContext&) = delete;
  LONG result() const { return rv_; }
  SCARDCONTEXT get() const { return context_; }

 private:
  SCARDCONTEXT context_ = 0;
  LONG rv_ = SCARD_F_INTERNAL_ERROR;
};

}  // namespace

CPollThread::CPollThread(std::function<void()> onChange, std::function<void()> onNoReader)
    : onChange_(std::move(onChange)), onNoReader_(std::move(onNoReader)) {}

CPollThread::~CPollThread() { Stop(); }

void CPollThread::Start() {
  // A thread that ended by itself after onNoReader is still joinable, so Stop must come before
  // Start can run it again.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void CPollThread::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  // Stop may be called from a callback on this very thread. Joining itself would fail, so the loop
  // just ends at its next wait.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CPollThread::Reset() {
  firstPass_ = 0;
  for (std::atomic<int>& present : lastPresence_) present = 0;
}

void CPollThread::Run() {
  for (;;) {
    // A PC/SC error code matches neither test below, so the loop simply tries again after the
    // pause.
    const long result = PollCardReaders();
    if (result == kNoReader) {
      if (onNoReader_) onNoReader_();
      return;
    }
    if (result == kChange && onChange_) onChange_();
    std::unique_lock<std::mutex> hold(lock_);
    // The wait ends early when Stop sets the flag, so stopping need not sit out the 200 ms.
    if (wake_.wait_for(hold, kPause, [this] { return stop_; })) return;
  }
}

std::vector<CPollThread::Reader> CPollThread::Readers() {
  std::lock_guard<std::mutex> hold(readersLock_);
  return readers_;
}

long CPollThread::PollCardReaders() {
  CContext context;
  if (context.result() != SCARD_S_SUCCESS) return context.result();
  LPSTR names = nullptr;
  // Asks the library to allocate the list itself, which is why it is given back with
  // SCardFreeMemory.
  DWORD length = SCARD_AUTOALLOCATE;
  if (SCardListReaders(context.get(), nullptr, reinterpret_cast<LPSTR>(&names), &length) != SCARD_S_SUCCESS ||
      names == nullptr) {
    return kNoReader;
  }
  SCARD_READERSTATE states[kPolledReaders];
  std::memset(states, 0, sizeof states);
  DWORD readers = 0;
  // A multi-string: names one after another, an empty one at the end.
  for (const char* name = names; *name != '\0' && readers < kPolledReaders; name += std::strlen(name) + 1) {
    // Points into the names buffer, which therefore must live until the names are copied into
    // found.
    states[readers].szReader = name;
    states[readers].dwCurrentState = SCARD_STATE_UNAWARE;
    ++readers;
  }
  // Every known state is unaware, so the call answers at once.
  const LONG status = SCardGetStatusChange(context.get(), INFINITE, states, readers);
  std::array<int, kPolledReaders> presence{};
  for (DWORD i = 0; i < readers; ++i)
    presence[i] = (states[i].dwEventState & SCARD_STATE_PRESENT) != 0 ? 1 : 0;
  std::vector<Reader> found;
  for (DWORD i = 0; status == SCARD_S_SUCCESS && i < readers; ++i)
    found.push_back({states[i].szReader, presence[i] != 0});
  SCardFreeMemory(context.get(), names);
  // Without event states nothing is known: the presence stays as it was.
  if (status != SCARD_S_SUCCESS) return kNoChange;
  {
    std::lock_guard<std::mutex> hold(readersLock_);
    readers_ = std::move(found);
  }
  bool changed = false;
  if (firstPass_.load() != 0) {
    // With a card in reader 0 the first pass stores 1 and reports no change; once it is pulled, 0
    // against 1 is a change. Slots without a reader count as 0, so an empty reader added at the
    // end goes unnoticed.
    for (int i = 0; i < kPolledReaders; ++i) changed = changed || presence[i] != lastPresence_[i].load();
  } else {
    firstPass_ = 1;
  }
  for (int i = 0; i < kPolledReaders; ++i) lastPresence_[i] = presence[i];
  return changed ? kChange : kNoChange;
}

}  // namespace cardwatch
