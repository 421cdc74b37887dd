#include "server/pid_file.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "server/layout.h"
#include "server/os_error.h"

namespace tolvane {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

std::optional<pid_t> read_pid(const std::string& path, std::optional<WallTime>* written) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0)
      break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (written)
    *written = file_written(fd);
  close(fd);
  return parse_pid(text);
}

std::optional<pid_t> read_pid(std::optional<WallTime>* written) { return read_pid(PID_FILE, written); }

bool write_pid(const std::string& path, pid_t pid, std::string* err) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, pid).ptr;
  // Only this process writes a temporary file of this name: no live process
  // shares its id. One left by a run that died is overwritten.
  const std::string temporary = path + "." + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *err = os_error(path, errno);
    return false;
  }
  const size_t length = static_cast<size_t>(end - digits);
  size_t done = 0;
  int error = 0;
  while (done < length && error == 0) {
    ssize_t n = write(fd, digits + done, length - done);
    if (n < 0 && errno != EINTR)
      error = errno;
    if (n > 0)
      done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0)
    error = errno;
  if (error == 0)
    return true;
  unlink(temporary.c_str());
  *err = os_error(path, error);
  return false;
}

void clear_pid() { unlink(PID_FILE.c_str()); }

}  // namespace tolvane
