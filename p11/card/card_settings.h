// Module-wide values of the smart-card layer, set by the supervisor from
// [Smart Card Reader] and read by the readers and the card cache. Atomic,
// because the supervisor's finalisation writes LockTimeout while a reader
// on another thread may be waiting for a card.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct CardSettings {
  std::atomic<uint32_t> mode{1};
  std::atomic<uint32_t> lockTimeout{60};
  std::atomic<uint32_t> maxTransfer{255};
  std::atomic<int32_t> protocol{-1};
  std::atomic<uint32_t> cacheValidity{1440};
  std::atomic<uint32_t> reloadOnError{0};
  std::atomic<bool> singleConnection{false};
  std::atomic<bool> allowReaderRemoval{false};
  std::atomic<bool> checkPinPad{false};

  // Mode bits.
  static constexpr uint32_t kModeShared = 0x1;
  static constexpr uint32_t kModeKeepConnection = 0x2;

  // Every value but CacheValidity back to its default.
  void ResetDefaults();

  // The pause between two connection attempts to a card another
  // application holds; GiveUpWaits ends it at once.
  void PauseBeforeRetry(std::chrono::milliseconds pause);
  // LockTimeout 0: connections waiting for a card give up after the
  // attempt they made, and a pause between two attempts ends now.
  void GiveUpWaits();

 private:
  std::mutex pauseLock_;
  std::condition_variable givenUp_;
};

CardSettings& CardSettingsGet();
