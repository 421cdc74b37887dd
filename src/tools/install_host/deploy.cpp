#include "tools/install_host/deploy.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/os_error.h"
#include "server/launch_plan.h"
#include "server/layout.h"
#include "server/spawn.h"
#include "tools/install_host/refuse.h"

namespace tolvane::install_host {

namespace fs = std::filesystem;

bool holds_server(const std::string& folder) {
  return path_exists(join_path(folder, "tolvane-server")) || path_exists(join_path(folder, "server.py"));
}

std::string no_server(const std::string& folder) {
  return "start would have no server to run: " + folder +
         " holds neither tolvane-server nor server.py. The launcher starts the server from its own "
         "folder: put it beside the server with --into FOLDER (the folder that holds server.py or "
         "tolvane-server), or point --launcher at a launcher that already lies there";
}

bool replace_file(const std::string& path, const std::string& text, mode_t mode, std::string* err) {
  std::string name = ".";
  name += fs::path(path).filename().string();
  name += ".";
  name += std::to_string(getpid());
  const std::string temporary = join_path(parent_folder(path), name);
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = os_error(temporary, errno);
    return false;
  }
  // Short writes go on; the error is the call's own, not a stale errno.
  bool ok = true;
  int error = 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      ok = false, error = n < 0 ? errno : ENOSPC;
  }
  if (ok && fchmod(fd, mode) != 0)
    ok = false, error = errno;
  if (close(fd) != 0 && ok)
    ok = false, error = errno;
  if (ok && rename(temporary.c_str(), path.c_str()) != 0)
    ok = false, error = errno;
  if (!ok) {
    unlink(temporary.c_str());
    *err = os_error(path, error);
  }
  return ok;
}

bool copy_executable(const std::string& from, const std::string& path, std::string* err) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *err = os_error(from, errno);
    return false;
  }
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    bytes.append(buf, static_cast<size_t>(n));
  int error = n < 0 ? errno : 0;
  close(in);
  if (error) {
    *err = os_error(from, error);
    return false;
  }
  return replace_file(path, bytes, 0755, err);
}

std::string prepare_launcher(const Options& o, bool write) {
  std::string err;
  std::string built;
  std::string source = o.launcher;
  if (source.empty()) {
    std::string here = executable_folder(&err);
    if (here.empty())
      refuse("cannot find the built launcher: " + err);
    built = join_path(here, "tolvane-launcher");
    source = built;
  }
  if (!path_exists(source))
    refuse("launcher '" + source + "' does not exist" + (source == built ? " (build it with 'make')" : ""));
  if (!is_executable_file(source))
    refuse("launcher '" + source + "' is not an executable file");
  if (o.into.empty()) {
    const std::string folder = parent_folder(real_path(source));
    if (!holds_server(folder))
      refuse(no_server(folder));
    std::string absolute = real_path(parent_folder(fs::absolute(source).string()));
    return join_path(absolute, fs::path(source).filename().string());
  }
  if (!is_dir(o.into))
    refuse("launcher folder '" + o.into + "' does not exist");
  const std::string folder = real_path(o.into);
  if (!holds_server(folder))
    refuse(no_server(folder));
  const std::string target = join_path(folder, "tolvane-launcher");
  if (!write || real_path(source) == real_path(target))
    return target;
  if (!copy_executable(source, target, &err))
    refuse("cannot copy the launcher: " + err);
  std::printf("install-host: copied %s to %s\n", source.c_str(), target.c_str());
  return target;
}

}  // namespace tolvane::install_host
