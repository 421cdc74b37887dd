#include "server/pid_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>  // getdents64, where the system has it
#endif

#include "server/layout.h"
#include "server/trust.h"
#include "base/os_error.h"

namespace tolvane {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A link where a file of ours belongs: refused by O_NOFOLLOW. (FreeBSD says EMLINK.)
bool is_link_error(int error) { return error == ELOOP || error == EMLINK; }

// A record this user wrote: theirs, and nobody else's to write.
bool is_ours(const struct stat& st) {
  return st.st_uid == launcher_user() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads a small record file without waiting on a FIFO and without following a
// link. True with *text (absent when the file is missing, not a regular file,
// not ours or too long) and *written; false with *error when it cannot be read.
// *present, when asked: whether anything at all is at `path`.
bool read_record_file(const std::string& path, std::optional<std::string>* text,
                      std::optional<WallTime>* written, std::string* error, bool* present = nullptr) {
  *text = std::nullopt;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (present)
    *present = fd >= 0 || (errno != ENOENT && errno != ENOTDIR);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR || is_link_error(e))
      return true;
    // Another user's file is not ours whether or not its mode lets this user
    // read it: only a record of this user's own that cannot be read is
    // "cannot tell".
    struct stat seen;
    if (e == EACCES && lstat(path.c_str(), &seen) == 0 && seen.st_uid != launcher_user())
      return true;
    *error = os_error(path, e);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = os_error(path, errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode) || !is_ours(st)) {
    close(fd);
    return true;
  }
  if (written)
    *written = file_written(st);
  // A record is renamed into place whole: the size fstat gave is all there is
  // to read, and a read that reaches it needs no second one to see the end.
  char buf[RECORD_LIMIT + 1];
  // A size of 0 is read all the same, for a file system that gives none.
  const size_t size =
      st.st_size > 0 ? static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(sizeof buf))) : sizeof buf;
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *error = os_error(path, errno);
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

// The decimal number `text` is, whole; false for anything else.
bool whole_number(std::string_view text, unsigned long long* value) {
  if (text.empty())
    return false;
  for (char c : text)
    if (!is_digit(c))
      return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

constexpr std::string_view FOLDER_MARK = " folder=";
constexpr std::string_view NAMESPACE_MARK = " pidns=";

// The Place that `text` (what follows the identity) gives, into *place and
// *has: nothing at all (an older record), or FOLDER_MARK with the device and
// inode, then NAMESPACE_MARK with an inode, or not. False for any other text.
bool parse_place(std::string_view text, Place* place, bool* has) {
  *has = !text.empty();
  if (text.empty())
    return true;
  if (text.substr(0, FOLDER_MARK.size()) != FOLDER_MARK)
    return false;
  text.remove_prefix(FOLDER_MARK.size());
  const size_t colon = text.find(':');
  const size_t end = std::min(text.find(' '), text.size());
  if (colon == std::string_view::npos || colon > end || !whole_number(text.substr(0, colon), &place->device) ||
      !whole_number(text.substr(colon + 1, end - colon - 1), &place->inode))
    return false;
  text.remove_prefix(end);
  if (text.empty())
    return true;
  if (text.substr(0, NAMESPACE_MARK.size()) != NAMESPACE_MARK)
    return false;
  return whole_number(text.substr(NAMESPACE_MARK.size()), &place->pid_namespace) && place->pid_namespace != 0;
}

// "PID IDENTITY", then its Place or nothing: the PID, *identity and *place
// (*has_place: whether the text gives one); absent for any other text.
std::optional<pid_t> parse_identity(std::string_view text, std::string* identity, Place* place, bool* has_place) {
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos)
    return std::nullopt;
  std::optional<pid_t> pid = parse_pid(text.substr(0, blank));
  std::string_view rest = text.substr(blank + 1);
  const size_t end = std::min(rest.find(' '), rest.size());
  std::string_view own = rest.substr(0, end);
  if (!pid || own.empty() || own.find_first_of("\t\n") != std::string_view::npos ||
      !parse_place(rest.substr(end), place, has_place))
    return std::nullopt;
  *identity = std::string(own);
  return pid;
}

// Whether a record made at `made` is this folder's: "" and true when it is;
// true with *elsewhere when it names another launcher folder (a copy's, with
// its folder: the record is the original's); false with *err when it was made
// in another PID namespace, whose PIDs name other processes here.
bool judge_place(const Place& made, const std::string& path, pid_t pid, bool* elsewhere, std::string* err) {
  Place here;
  if (!this_place(&here, err))
    return false;
  if (made.device != here.device || made.inode != here.inode) {
    *elsewhere = true;
    return true;
  }
  if (made.pid_namespace == 0 || made.pid_namespace == here.pid_namespace)
    return true;
  *err = path + ": the server was recorded in another PID namespace (pid:[" + std::to_string(made.pid_namespace) +
         "]; this run's is pid:[" + std::to_string(here.pid_namespace) + "]), so PID " + std::to_string(pid) +
         " here may be another process: cannot tell whether it runs; stop it from where it was started";
  return false;
}

constexpr std::string_view PENDING_MARK = ".";

#if defined(__linux__)
constexpr const char* PID_NAMESPACE = "/proc/self/ns/pid";
#endif

// The run number of a temporary file named `name` whose record's name is `base`; 0 when it is not one.
pid_t run_of(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + PENDING_MARK.size() || name.substr(0, base.size()) != base ||
      name.substr(base.size(), PENDING_MARK.size()) != PENDING_MARK)
    return 0;
  std::string_view digits = name.substr(base.size() + PENDING_MARK.size());
  for (char c : digits)
    if (!is_digit(c))
      return 0;
  pid_t run = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), run);
  return ec == std::errc() && end == digits.data() + digits.size() ? run : 0;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Passes each name in the folder `path` to `take`; false with errno set when
// the folder cannot be read whole. Where the system has getdents64 the
// entries come into a buffer on the stack, without the fstat and the 32 KiB
// allocation of opendir; elsewhere readdir.
template <typename Take>
bool each_name(const std::string& path, Take take) {
#if defined(SYS_getdents64)
  const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (folder < 0)
    return false;
  // As session_members reads /proc.
  alignas(dirent64) char entries[4096];
  ssize_t n;
  while ((n = getdents64(folder, entries, sizeof entries)) != 0) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int e = errno;
      close(folder);
      errno = e;
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      take(std::string_view(entry->d_name));
      at += entry->d_reclen;
    }
  }
  close(folder);
  return true;
#else
  DIR* folder = opendir(path.c_str());
  if (!folder)
    return false;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(folder);
    if (!entry)
      break;
    take(std::string_view(entry->d_name));
  }
  const int e = errno;
  closedir(folder);
  errno = e;
  return e == 0;
#endif
}

// read_pid(path), with *present as read_record_file gives it.
Recorded read_pid_file(const std::string& path, bool* present) {
  Recorded recorded;
  std::optional<std::string> text;
  if (!read_record_file(path, &text, &recorded.written, &recorded.error, present))
    return recorded;
  if (text)
    recorded.pid = parse_pid(*text);
  return recorded;
}

// identity_owner(path), with *present as read_record_file gives it.
std::optional<pid_t> identity_file_owner(const std::string& path, std::string* identity, std::string* err,
                                         bool* present, bool* elsewhere) {
  err->clear();
  bool ignored = false;
  if (!elsewhere)
    elsewhere = &ignored;
  *elsewhere = false;
  std::optional<std::string> text;
  if (!read_record_file(path, &text, nullptr, err, present) || !text)
    return std::nullopt;
  Place made;
  bool has_place = false;
  std::optional<pid_t> pid = parse_identity(*text, identity, &made, &has_place);
  if (!pid || !has_place)
    return pid;
  if (!judge_place(made, path, *pid, elsewhere, err) || *elsewhere) {
    identity->clear();
    return std::nullopt;
  }
  return pid;
}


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
  bool present = false;
  return read_pid_file(path, &present);
}

Recorded read_pid() {
  bool pid_there = false;
  Recorded recorded = read_pid_file(PID_FILE, &pid_there);
  if (!recorded.error.empty() || (!recorded.pid && pid_there))
    return recorded;
  std::string identity;
  std::optional<pid_t> owner =
      identity_file_owner(ID_FILE, &identity, &recorded.error, &recorded.identity_file, &recorded.elsewhere);
  if (!recorded.error.empty())
    return recorded;
  if (recorded.pid) {
    if (owner == recorded.pid)
      recorded.identity = std::move(identity);
    return recorded;
  }
  // The PID file alone is gone: the identity file still names the server.
  recorded.pid = owner;
  if (owner)
    recorded.identity = std::move(identity);
  recorded.written.reset();
  return recorded;
}

bool read_identity(const std::string& path, pid_t pid, std::string* identity, std::string* err, bool* elsewhere) {
  identity->clear();
  std::string found;
  std::optional<pid_t> owner = identity_owner(path, &found, err, elsewhere);
  if (!err->empty())
    return false;
  if (owner == pid)
    *identity = std::move(found);
  return true;
}

std::optional<pid_t> identity_owner(const std::string& path, std::string* identity, std::string* err,
                                    bool* elsewhere) {
  bool present = false;
  return identity_file_owner(path, identity, err, &present, elsewhere);
}

bool this_place(Place* place, std::string* err) {
  // Asked once for each launcher folder: a run does not change folder or
  // namespace.
  static Place found;
  static std::string failure;
  static std::string asked;
  if (asked != HERE || asked.empty()) {
    asked = HERE;
    found = {};
    failure.clear();
    struct stat st;
    if (stat(HERE.c_str(), &st) != 0) {
      failure = os_error(HERE, errno);
    } else {
      found.device = static_cast<unsigned long long>(st.st_dev);
      found.inode = static_cast<unsigned long long>(st.st_ino);
#if defined(__linux__)
      // The namespace the run's PIDs are counted in, and its child's with them.
      if (stat(PID_NAMESPACE, &st) != 0)
        failure = os_error(PID_NAMESPACE, errno);
      else
        found.pid_namespace = static_cast<unsigned long long>(st.st_ino);
#endif
    }
  }
  *place = found;
  if (!failure.empty())
    *err = failure;
  return failure.empty();
}

std::string place_text(const Place& place) {
  std::string text = std::string(FOLDER_MARK) + std::to_string(place.device) + ":" + std::to_string(place.inode);
  if (place.pid_namespace != 0)
    text += std::string(NAMESPACE_MARK) + std::to_string(place.pid_namespace);
  return text;
}

std::string pending_pid_file(pid_t run) { return PID_FILE + std::string(PENDING_MARK) + std::to_string(run); }

std::string pending_id_file(pid_t run) { return ID_FILE + std::string(PENDING_MARK) + std::to_string(run); }

bool write_new_file(const std::string& path, std::string_view text, const std::string& named, std::string* err) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *err = os_error(named, errno);
    return false;
  }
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
  *err = os_error(named, error);
  return false;
}

bool publish_pid(const std::string& pending_pid, const std::string& pending_id, std::string* err) {
  // The identity first: a run that dies between the two leaves a temporary
  // PID file whose identity the identity file already holds.
  if (!pending_id.empty() && rename(pending_id.c_str(), ID_FILE.c_str()) != 0) {
    *err = os_error(ID_FILE, errno);
    return false;
  }
  if (rename(pending_pid.c_str(), PID_FILE.c_str()) != 0) {
    *err = os_error(PID_FILE, errno);
    return false;
  }
  return true;
}

bool leftover_runs(std::vector<pid_t>* runs, std::string* err) {
  runs->clear();
  const std::string pid_base = base_name(PID_FILE), id_base = base_name(ID_FILE);
  const bool whole = each_name(HERE, [&](std::string_view name) {
    pid_t run = run_of(name, pid_base);
    if (run == 0)
      run = run_of(name, id_base);
    if (run != 0 && std::find(runs->begin(), runs->end(), run) == runs->end())
      runs->push_back(run);
  });
  if (!whole)
    *err = os_error(HERE, errno);
  return whole;
}

void remove_own(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && st.st_uid == launcher_user())
    unlink(path.c_str());
}

void clear_pid() {
  remove_own(PID_FILE);
  remove_own(ID_FILE);
}

}  // namespace tolvane
