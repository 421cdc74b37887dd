#include "server/lock_holder.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <sys/sysmacros.h>
#include <vector>

#include "base/files.h"
#include "base/user_name.h"
#include "server/process_table.h"

namespace tolvane {

namespace {

// A bound on what is read of /proc/locks: one line per lock on the machine.
constexpr size_t LOCKS_LIMIT = 1 << 20;

template <typename T>
bool number(std::string_view word, int base, T* value) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value, base);
  return ec == std::errc() && end == word.data() + word.size();
}

// The words of `line`, split at blanks.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  size_t at = 0;
  while (at < line.size()) {
    const size_t begin = line.find_first_not_of(' ', at);
    if (begin == std::string_view::npos)
      break;
    const size_t end = std::min(line.find(' ', begin), line.size());
    found.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return found;
}

// The PID of the process holding a FLOCK on the file of `st`, in one line of
// /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF", the device's
// major and minor in hex as fs/locks.c prints them); absent for a waiter
// ("1: -> FLOCK ..."), another kind of lock or another file.
std::optional<pid_t> flock_holder(std::string_view line, const struct stat& st) {
  const std::vector<std::string_view> w = words(line);
  if (w.size() < 6 || w[1] != "FLOCK")
    return std::nullopt;
  const std::string_view file = w[5];
  const size_t first = file.find(':'), second = file.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos)
    return std::nullopt;
  unsigned major_number = 0, minor_number = 0;
  unsigned long long inode = 0;
  pid_t pid = 0;
  if (!number(file.substr(0, first), 16, &major_number) ||
      !number(file.substr(first + 1, second - first - 1), 16, &minor_number) ||
      !number(file.substr(second + 1), 10, &inode) || !number(w[4], 10, &pid))
    return std::nullopt;
  if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev) || inode != st.st_ino || pid <= 0)
    return std::nullopt;
  return pid;
}

}  // namespace

std::string lock_holder(const std::string& path, const struct stat& st) {
  const std::string text = read_text("/proc/locks", LOCKS_LIMIT);
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (std::optional<pid_t> pid = flock_holder(std::string_view(text).substr(at, end - at), st)) {
      // A PID of another namespace's process reads as 0 here, and is skipped.
      const std::optional<uid_t> owner = process_owner(*pid);
      if (!owner)
        return "held by PID " + std::to_string(*pid);
      std::string name = user_name(*owner);
      return "held by PID " + std::to_string(*pid) + " (user " +
             (name.rfind("uid ", 0) == 0 ? name : name + ", uid " + std::to_string(*owner)) + ")";
    }
    at = end + 1;
  }
  // No line for it: its holder is in a PID namespace this run cannot see.
  return "held by a process that /proc/locks does not name here (fuser -v " + path + " lists those that have it open)";
}

}  // namespace tolvane
