#include "server/listener.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/files.h"

namespace tolvane {

namespace {

// How much of /proc/net/tcp (about 150 bytes a socket) is read.
constexpr size_t TABLE_LIMIT = size_t(1) << 22;

// The address bytes of /proc/net/tcp's hex `hex`: each 8 digits one 32-bit
// word as the kernel printed it, in this machine's order.
bool address_bytes(std::string_view hex, unsigned char* out, size_t size) {
  if (hex.size() != size * 2)
    return false;
  for (size_t word = 0; word < size / 4; ++word) {
    uint32_t value = 0;
    const char* first = hex.data() + word * 8;
    auto [end, ec] = std::from_chars(first, first + 8, value, 16);
    if (ec != std::errc() || end != first + 8)
      return false;
    std::memcpy(out + word * 4, &value, 4);
  }
  return true;
}

// Whether a connect to 127.0.0.1 reaches a socket bound at `hex`: 127.0.0.1
// or every IPv4 address; in tcp6 every address, or ::ffff:127.0.0.1.
bool reached_from_loopback(std::string_view hex) {
  if (hex.size() == 8) {
    in_addr a;
    return address_bytes(hex, reinterpret_cast<unsigned char*>(&a), sizeof a) &&
           (a.s_addr == htonl(INADDR_LOOPBACK) || a.s_addr == htonl(INADDR_ANY));
  }
  in6_addr a;
  if (!address_bytes(hex, a.s6_addr, sizeof a.s6_addr))
    return false;
  static const unsigned char MAPPED_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return IN6_IS_ADDR_UNSPECIFIED(&a) || std::memcmp(a.s6_addr, MAPPED_LOOPBACK, 16) == 0;
}

// The white-space separated words of `line`.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < line.size();) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos)
      break;
    const size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

template <typename Number>
bool number(std::string_view text, Number* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The listening socket for `port` in the table at `path` ("sl local rem st
// tx:rx tr:tm retrnsmt uid timeout inode ..."; a listener's st is 0A): its
// user and inode, into *found and *inode.
bool find_socket(const char* path, int port, Listener* found, unsigned long* inode) {
  const std::string text = read_text(path, TABLE_LIMIT);
  for (size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();) {
    const size_t end = std::min(text.find('\n', at + 1), text.size());
    const std::vector<std::string_view> w = words_of(std::string_view(text).substr(at + 1, end - at - 1));
    at = end < text.size() ? end : std::string::npos;
    if (w.size() < 10 || w[3] != "0A")
      continue;
    const size_t colon = w[1].rfind(':');
    unsigned local_port = 0;
    uid_t uid = 0;
    if (colon == std::string_view::npos || !number(w[7], &uid) || !number(w[9], inode))
      continue;
    auto [port_end, ec] = std::from_chars(w[1].data() + colon + 1, w[1].data() + w[1].size(), local_port, 16);
    if (ec != std::errc() || port_end != w[1].data() + w[1].size() || local_port != static_cast<unsigned>(port) ||
        !reached_from_loopback(w[1].substr(0, colon)))
      continue;
    found->uid = uid;
    return true;
  }
  return false;
}

// Whether the descriptor folder `fd_folder` holds the socket `target`
// ("socket:[INODE]"); false for one this user may not read.
bool holds(const std::string& fd_folder, const std::string& target) {
  DIR* fds = opendir(fd_folder.c_str());
  if (!fds)
    return false;
  bool held = false;
  char link[64];
  while (dirent* fd = readdir(fds)) {
    const ssize_t n = readlinkat(dirfd(fds), fd->d_name, link, sizeof link);
    if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == target) {
      held = true;
      break;
    }
  }
  closedir(fds);
  return held;
}

}  // namespace

std::optional<Listener> port_listener(int port) {
  Listener found;
  unsigned long inode = 0;
  if (!find_socket("/proc/net/tcp", port, &found, &inode) && !find_socket("/proc/net/tcp6", port, &found, &inode))
    return std::nullopt;
  if (inode == 0)
    return found;
  // Another user's descriptors are not this user's to read: their process
  // goes unnamed, its user told by the table.
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = opendir("/proc");
  if (!proc)
    return found;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = 0;
    if (!number(entry->d_name, &pid) || pid <= 0)
      continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    if (!holds(folder + "/fd", target))
      continue;
    found.pid = pid;
    found.program = read_text(folder + "/comm", 64);
    if (!found.program.empty() && found.program.back() == '\n')
      found.program.pop_back();
    break;
  }
  closedir(proc);
  return found;
}

}  // namespace tolvane
