/*
 * Judges whether users other than root and this one could change a folder, by walking its path
 * from the root down. Judge walks it twice: as named, where links themselves are examined, and as
 * realpath resolves the part that exists. JudgeParts counts how many named parts exist, and
 * JudgePart writes the first refusal into the judgement, which ends the walk and which Reason
 * turns into text. FolderMakeJudged judges, makes the missing parts and judges again.
 */
#include "platform/folder_rule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/folders.h"

namespace platform {
namespace {

// "/", "/a", "/a/b" for "/a/b".
std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts{"/"};
  for (size_t cut = path.find('/', 1); path.size() > 1; cut = path.find('/', cut + 1)) {
    parts.push_back(path.substr(0, cut));
    if (cut == std::string::npos) break;
  }
  return parts;
}

// One part of the path: last says whether it is the folder itself (a sticky
// folder is allowed above it only).
bool JudgePart(const std::string& part, const struct stat& info, bool last, FolderJudgement* judgement) {
  judgement->part = part;
  // The owner comes before the link test, because a link's owner can point it elsewhere.
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    judgement->verdict = FolderVerdict::kOwner;
    judgement->uid = info.st_uid;
    return false;
  }
  // A link's own mode means nothing: where it leads is judged on its own.
  if (S_ISLNK(info.st_mode)) return true;
  if (!S_ISDIR(info.st_mode)) {
    judgement->verdict = FolderVerdict::kNotFolder;
    return false;
  }
  // /tmp with mode 1777 passes above the folder, but as the folder itself it is refused as
  // kWritable.
  const bool sticky = !last && (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & 022) != 0 && !sticky) {
    judgement->verdict = FolderVerdict::kWritable;
    judgement->mode = info.st_mode & 07777;
    return false;
  }
  return true;
}

// The parts of a path from the root down, as they stand; *there: how
// many of them are there. False at the first refused one.
bool JudgeParts(const std::vector<std::string>& parts, FolderJudgement* judgement, size_t* there) {
  *there = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    struct stat info {};
    if (lstat(parts[i].c_str(), &info) != 0) {
      // A missing part is no refusal: for "/a/b/c" with only "/a" made, *there is 2, counting "/"
      // and "/a".
      if (errno == ENOENT) return true;
      judgement->verdict = errno == ENOTDIR ? FolderVerdict::kNotFolder : FolderVerdict::kMissing;
      judgement->part = parts[i];
      judgement->error = errno;
      return false;
    }
    if (!JudgePart(parts[i], info, i + 1 == parts.size(), judgement)) return false;
    *there = i + 1;
  }
  return true;
}

FolderJudgement Judge(const std::string& folder, bool mustExist) {
  FolderJudgement judgement;
  judgement.folder = WithoutSeparator(folder);
  if (folder.empty() || folder[0] != '/') {
    judgement.verdict = FolderVerdict::kRelative;
    judgement.part = judgement.folder;
    return judgement;
  }
  const std::vector<std::string> named = Parts(judgement.folder);
  const size_t count = named.size();
  size_t there = 0;
  if (!JudgeParts(named, &judgement, &there)) return judgement;
  if (there < count && mustExist) {
    judgement.verdict = FolderVerdict::kMissing;
    judgement.part = judgement.folder;
    judgement.error = ENOENT;
    return judgement;
  }
  // Then as its links lead: the part that is there, resolved. When the
  // folder itself is not there yet, that part lies above it.
  const std::string& existing = named[there == 0 ? 0 : there - 1];
  // A link that leads nowhere passed the lstat walk but fails here and ends as kMissing. The
  // buffer is malloc's, hence the free.
  char* real = realpath(existing.c_str(), nullptr);
  if (real == nullptr) {
    judgement.verdict = FolderVerdict::kMissing;
    judgement.part = existing;
    judgement.error = errno;
    return judgement;
  }
  const std::string resolved = real;
  std::free(real);
  const std::vector<std::string> parts = Parts(resolved);
  for (size_t i = 0; i < parts.size(); ++i) {
    struct stat info {};
    if (lstat(parts[i].c_str(), &info) != 0) {
      judgement.verdict = FolderVerdict::kMissing;
      judgement.part = parts[i];
      judgement.error = errno;
      return judgement;
    }
    // While the folder is not made yet, no resolved part counts as last: for "/tmp/x" without x,
    // there is 2 of 3 and sticky "/tmp" is allowed.
    if (!JudgePart(parts[i], info, i + 1 == parts.size() && there == count, &judgement)) return judgement;
  }
  // JudgePart sets part for accepted parts too, so it is cleared.
  judgement.part.clear();
  return judgement;
}

}  // namespace

std::string FolderJudgement::Reason() const {
  char text[256];
  switch (verdict) {
    case FolderVerdict::kSafe:
      return {};
    case FolderVerdict::kRelative:
      return "it is not an absolute path";
    case FolderVerdict::kMissing:
      std::snprintf(text, sizeof text, "it is not there and cannot be made (%s)", std::strerror(error));
      break;
    case FolderVerdict::kNotFolder:
      std::snprintf(text, sizeof text, "it is no folder");
      break;
    case FolderVerdict::kOwner:
      std::snprintf(text, sizeof text, "it belongs to user %u", uid);
      break;
    case FolderVerdict::kWritable:
      std::snprintf(text, sizeof text, "others may write to it (mode %04o)", mode);
      break;
  }
  // The part is named only when it is not the folder itself.
  if (part.empty() || part == folder) return text;
  return "'" + part + "' above it: " + text;
}

FolderJudgement FolderJudge(const std::string& folder) { return Judge(folder, false); }

FolderJudgement FolderMakeJudged(const std::string& folder, unsigned mode) {
  // Judged before anything is made, so that no folder is created below a refused part.
  FolderJudgement judgement = Judge(folder, false);
  if (!judgement.Safe()) return judgement;
  for (const std::string& part : Parts(judgement.folder)) {
    // EEXIST accepts whatever holds the name, even a file or a link; the second judgement decides
    // about it.
    if (mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    judgement.verdict = FolderVerdict::kMissing;
    judgement.part = part;
    judgement.error = errno;
    return judgement;
  }
  return Judge(folder, true);
}

bool FolderIsAUsersForRoot(const std::string& folder) {
  if (geteuid() != 0 || folder.empty() || folder[0] != '/') return false;
  std::string path = WithoutSeparator(folder);
  for (;;) {
    struct stat info {};
    // The nearest part that exists decides, a link by its own owner. With neither "/a/b" nor "/a"
    // there, the search stops before "/" and answers false.
    if (lstat(path.c_str(), &info) == 0) return info.st_uid != 0;
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos || cut == 0) return false;
    path.resize(cut);
  }
}

}  // namespace platform
