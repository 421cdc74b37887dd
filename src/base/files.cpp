#include "base/files.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.h"

namespace tolvane {

bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/')
    out += '/';
  out += name;
  return out;
}

std::string parent_folder(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash == 0)
    return "/";
  return std::string(path.substr(0, slash));
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string read_text(const std::string& path, size_t limit) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buf[8192];
  for (ssize_t n; text.size() < limit && (n = read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

WholeRead read_whole_file(const std::string& path, size_t limit, std::string* text, std::string* err) {
  text->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = os_error(path, errno);
    return WholeRead::failed;
  }
  struct stat st;
  const bool looked = fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode)) {
    *err = looked ? not_regular_error(path) : os_error(path, errno);
    close(fd);
    return looked ? WholeRead::not_regular : WholeRead::failed;
  }
  char buf[8192];
  ssize_t n = 0;
  while (text->size() <= limit && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0)
      text->append(buf, static_cast<size_t>(n));
  const int error = errno;
  close(fd);
  if (text->size() > limit)
    return WholeRead::too_large;
  if (n < 0) {
    *err = os_error(path, error);
    return WholeRead::failed;
  }
  return WholeRead::read;
}

}  // namespace tolvane
