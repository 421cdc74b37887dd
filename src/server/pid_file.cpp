#include "server/pid_file.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/layout.h"
#include "base/os_error.h"

namespace tolvane {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A link where a file of ours belongs: refused by O_NOFOLLOW. (FreeBSD says EMLINK.)
bool is_link_error(int error) { return error == ELOOP || error == EMLINK; }

// Reads a small record file without waiting on a FIFO and without following a
// link. True with *text (absent when the file is missing, not a regular file
// or too long) and *written; false with *error when it cannot be read.
bool read_record_file(const std::string& path, std::optional<std::string>* text,
                      std::optional<WallTime>* written, int* error) {
  *text = std::nullopt;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR || is_link_error(e))
      return true;
    *error = e;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return true;
  }
  *written = file_written(fd);
  char buf[RECORD_LIMIT + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *error = errno;
      close(fd);
      return false;
    }
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got <= RECORD_LIMIT)
    *text = std::string(buf, got);
  return true;
}

constexpr std::string_view PENDING_MARK = ".";

}  // namespace

std::optional<pid_t> parse_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return std::nullopt;
  for (char c : text)
    if (!is_digit(c))
      return std::nullopt;
  pid_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;  // too large for a process id
  if (negative || value <= 0)
    return std::nullopt;
  return value;
}

Recorded read_pid(const std::string& path) {
  Recorded recorded;
  std::optional<std::string> text;
  if (!read_record_file(path, &text, &recorded.written, &recorded.error))
    return recorded;
  if (text)
    recorded.pid = parse_pid(*text);
  return recorded;
}

Recorded read_pid() {
  Recorded recorded = read_pid(PID_FILE);
  if (recorded.pid)
    recorded.identity = recorded_identity(*recorded.pid);
  return recorded;
}

std::string recorded_identity(pid_t pid) {
  std::optional<std::string> text;
  std::optional<WallTime> written;
  int error = 0;
  if (!read_record_file(ID_FILE, &text, &written, &error) || !text)
    return {};
  // "PID IDENTITY"
  size_t blank = text->find(' ');
  if (blank == std::string::npos || parse_pid(std::string_view(*text).substr(0, blank)) != pid)
    return {};
  return text->substr(blank + 1);
}

bool write_identity(pid_t pid, const std::string& identity, std::string* err) {
  const std::string path = ID_FILE;
  // Made anew rather than truncated: it is written before the PID file that
  // names its pid, so a reader meanwhile finds another pid or none, and some
  // file systems flush a truncated file's data at its close.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *err = os_error(path, errno);
    return false;
  }
  const std::string text = std::to_string(pid) + " " + identity;
  size_t done = 0;
  int error = 0;
  while (done < text.size() && error == 0) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR)
      error = errno;
    if (n > 0)
      done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0)
    return true;
  unlink(path.c_str());
  *err = os_error(path, error);
  return false;
}

std::string pending_pid_file() { return PID_FILE + std::string(PENDING_MARK) + std::to_string(getpid()); }

bool publish_pid(const std::string& pending, std::string* err) {
  if (rename(pending.c_str(), PID_FILE.c_str()) == 0)
    return true;
  int error = errno;
  unlink(pending.c_str());
  *err = os_error(PID_FILE, error);
  return false;
}

std::vector<std::string> leftover_pid_files() {
  std::vector<std::string> found;
  DIR* folder = opendir(HERE.c_str());
  if (!folder)
    return found;
  const std::string start = PID_FILE.substr(PID_FILE.rfind('/') + 1) + std::string(PENDING_MARK);
  while (dirent* entry = readdir(folder)) {
    std::string_view name = entry->d_name;
    if (name.size() <= start.size() || name.substr(0, start.size()) != start)
      continue;
    std::string_view digits = name.substr(start.size());
    bool all_digits = true;
    for (char c : digits)
      all_digits = all_digits && is_digit(c);
    if (all_digits)
      found.push_back(join_path(HERE, name));
  }
  closedir(folder);
  return found;
}

void clear_pid() {
  unlink(PID_FILE.c_str());
  unlink(ID_FILE.c_str());
}

}  // namespace tolvane
