// Helpers for the crypto and encoding tests: deterministic inputs, hex text,
// and running a peer program (openssl, Python) as the oracle.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace oracle {

inline std::string Hex(const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  auto p = static_cast<const uint8_t*>(data);
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}
inline std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Reproducible bytes that are not a short cycle (a 64-bit LCG's top byte).
inline std::string Pattern(size_t length, uint64_t seed = 1) {
  std::string out(length, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

// Calls feed(offset, count) over [0, length) in pieces that cycle through
// chunks (all at once when chunks is empty).
template <typename Feed>
void ForEachChunk(size_t length, const std::vector<size_t>& chunks, Feed feed) {
  size_t offset = 0, turn = 0;
  while (offset < length) {
    size_t n = chunks.empty() ? length : chunks[turn++ % chunks.size()];
    if (n > length - offset) n = length - offset;
    feed(offset, n);
    offset += n;
  }
}

// Runs argv with the input on stdin; returns its standard output, or "<failed>"
// when it cannot run or exits non-zero.
inline std::string Run(const std::vector<std::string>& argv, const std::string& input = "") {
  char inName[] = "/tmp/vrn-oracle-in-XXXXXX";
  char outName[] = "/tmp/vrn-oracle-out-XXXXXX";
  const int inFd = mkstemp(inName), outFd = mkstemp(outName);
  if (inFd < 0 || outFd < 0) return "<failed>";
  if (write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return "<failed>";
  close(inFd);
  close(outFd);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inName, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outName, O_WRONLY | O_TRUNC, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int status = -1;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (started) waitpid(pid, &status, 0);
  std::string output;
  if (FILE* f = std::fopen(outName, "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) output.append(buffer, n);
    std::fclose(f);
  }
  unlink(inName);
  unlink(outName);
  if (!started || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<failed>";
  return output;
}

// openssl's hex output of a digest or MAC ("...= <hex>\n") reduced to the hex.
inline std::string LastWord(const std::string& text) {
  size_t end = text.find_last_not_of(" \r\n");
  if (end == std::string::npos) return "";
  size_t begin = text.find_last_of(' ', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

inline const std::vector<std::string>& LegacyProviders() {
  static const std::vector<std::string> args = {"-provider", "legacy", "-provider", "default"};
  return args;
}

}  // namespace oracle
