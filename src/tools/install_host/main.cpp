// tolvane-install-host: writes, removes and checks the native messaging host
// manifest through which a browser finds the launcher. scripts/install-host
// runs it; --help says how.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/os_error.h"
#include "messaging/utf8.h"
#include "server/layout.h"
#include "tools/install_host/browsers.h"
#include "tools/install_host/deploy.h"
#include "tools/install_host/doctor.h"
#include "tools/install_host/manifest.h"
#include "tools/install_host/options.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::install_host;

std::string folder_of(const Target& t, const Options& o) { return o.system ? t.system_folder : t.user_folder; }

std::string who(const Target& t, const Options& o) {
  return t.browser ? "for " + t.label() : "for the browser profile " + o.user_data_dir;
}

int install(const Options& o, const Env& env) {
  if (o.ids.empty())
    refuse("give the extension's ID with --extension-id (repeat it for several extensions)");
  std::string said;
  std::vector<Target> targets = choose(o, env, false, &said);
  if (targets.empty())
    refuse("--browser all found no browser profile folder; name the browser with --browser");
  if (!said.empty() && o.action != "print")
    std::printf("install-host: found %s\n", said.c_str());
  const std::string launcher = prepare_launcher(o, o.action != "print");
  if (!valid_utf8(launcher))
    refuse("launcher path '" + launcher + "' is not UTF-8, which a manifest cannot hold");
  const std::string text = manifest_text(launcher, o.ids);
  std::vector<std::string> done;
  for (const Target& t : targets) {
    const std::string folder = folder_of(t, o);
    if (o.action == "print") {
      std::printf("folder: %s\n%s", folder.c_str(), text.c_str());
      continue;
    }
    const std::string manifest = join_path(folder, std::string(NAME) + ".json");
    if (std::find(done.begin(), done.end(), manifest) == done.end()) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      std::string err;
      if (ec)
        refuse("cannot create it: " + os_error(folder, ec.value()));
      if (!replace_file(manifest, text, 0644, &err))
        refuse("cannot write " + manifest + ": " + err);
      done.push_back(manifest);
    }
    std::printf("install-host: installed %s %s, launcher %s\n", manifest.c_str(), who(t, o).c_str(),
                launcher.c_str());
  }
  for (const std::string& note : sandboxed_browsers(env))
    std::printf("install-host: note: %s\n", note.c_str());
  return OK;
}

int uninstall(const Options& o, const Env& env) {
  std::string said;
  for (const Target& t : choose(o, env, false, &said)) {
    const std::string manifest = join_path(folder_of(t, o), std::string(NAME) + ".json");
    struct stat st;
    if (lstat(manifest.c_str(), &st) != 0) {
      std::printf("install-host: nothing to remove: %s does not exist\n", manifest.c_str());
      continue;
    }
    if (unlink(manifest.c_str()) != 0)
      refuse("cannot remove it: " + os_error(manifest, errno));
    std::printf("install-host: removed %s\n", manifest.c_str());
  }
  return OK;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  Env env = read_env();
  if (o.action == "uninstall")
    return uninstall(o, env);
  if (o.action == "check")
    return check(o, env);
  return install(o, env);
}
