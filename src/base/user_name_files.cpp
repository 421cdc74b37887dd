#include "base/user_name.h"

#include <charconv>
#include <string_view>

#include "base/files.h"

namespace tolvane {

namespace {

// A bound on what is read of the user list.
constexpr size_t PASSWD_LIMIT = 4 << 20;

}  // namespace

// Read from /etc/passwd itself: the launcher is linked statically, where
// glibc's getpwuid would load NSS modules of another build. A user known only
// to a directory service is named by number.
std::string user_name(uid_t uid) {
  const std::string text = read_text("/etc/passwd", PASSWD_LIMIT);
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    // name:password:uid:...
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    const size_t third = second == std::string_view::npos ? second : line.find(':', second + 1);
    if (third == std::string_view::npos || first == 0)
      continue;
    uid_t found = 0;
    const char* digits = line.data() + second + 1;
    auto [stop, ec] = std::from_chars(digits, line.data() + third, found);
    if (ec == std::errc() && stop == line.data() + third && found == uid)
      return std::string(line.substr(0, first));
  }
  return "uid " + std::to_string(uid);
}

}  // namespace tolvane
