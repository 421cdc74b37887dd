#include "tools/install_host/doctor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/os_error.h"
#include "server/launch_plan.h"
#include "server/layout.h"
#include "server/spawn.h"
#include "tools/host_exchange.h"
#include "tools/install_host/manifest.h"

namespace tolvane::install_host {

namespace {

// What the extension reads in chrome.runtime.lastError, from Chromium's
// native_message_process_host.cc.
constexpr const char* NOT_FOUND = "Specified native messaging host not found.";
constexpr const char* FORBIDDEN = "Access to the specified native messaging host is forbidden.";
constexpr const char* FAILED_TO_START = "Failed to start native messaging host.";
constexpr const char* EXITED = "Native host has exited.";
constexpr const char* IO_ERROR = "Error when communicating with the native messaging host.";

// Findings for one target, one line each; `wired` false when it is not.
struct Checker {
  const Options& o;
  const Env& env;
  std::string label;
  bool wired = true;

  void ok(const std::string& what) { std::printf("%s: ok: %s\n", label.c_str(), what.c_str()); }
  void note(const std::string& what) { std::printf("%s: note: %s\n", label.c_str(), what.c_str()); }
  void warn(const std::string& what) { std::printf("%s: warning: %s\n", label.c_str(), what.c_str()); }
  // A fault, how to fix it, and what the extension is told.
  void fault(const std::string& what, const std::string& fix, const char* last_error) {
    wired = false;
    std::printf("%s: FAULT: %s; %s", label.c_str(), what.c_str(), fix.c_str());
    if (last_error)
      std::printf(" (the extension gets \"%s\")", last_error);
    std::printf("\n");
  }

  std::string reinstall() const {
    std::string line = "scripts/install-host --into LAUNCHER_FOLDER";
    line += label == "profile" ? " --user-data-dir " + o.user_data_dir : " --browser " + label;
    return "rewrite it: " + line + " --extension-id ID";
  }

  void check(const Target& t) {
    // The per-user (or profile) folder first, then the system one; the first
    // manifest that exists wins, broken or not.
    const std::string file = std::string(NAME) + ".json";
    std::string manifest, where;
    for (const auto& [folder, kind] : {std::pair{t.user_folder, "per user"}, std::pair{t.system_folder, "system"}}) {
      if (!folder.empty() && manifest.empty() && path_exists(join_path(folder, file)))
        manifest = join_path(folder, file), where = kind;
    }
    if (manifest.empty()) {
      std::string looked = join_path(t.user_folder, file);
      if (!t.system_folder.empty())
        looked += " nor " + join_path(t.system_folder, file);
      return fault("no manifest: neither " + looked + " exists",
                   "install one: scripts/install-host --into LAUNCHER_FOLDER --extension-id ID" +
                       (label == "profile" ? " --user-data-dir " + o.user_data_dir : " --browser " + label),
                   NOT_FOUND);
    }
    ok("the browser takes " + manifest + " (" + where + ")");
    std::string text;
    {
      int fd = open(manifest.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[4096];
      ssize_t n;
      while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
      if (fd < 0)
        return fault(os_error(manifest, errno), "make it readable", NOT_FOUND);
      close(fd);
    }
    nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object())
      return fault(manifest + " is not a JSON object", reinstall(), NOT_FOUND);
    ok("it parses as JSON");
    bool fields = true;
    const std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "";
    if (name != NAME) {
      fields = false;
      fault("its name is '" + name + "', not '" + std::string(NAME) + "' as its file's name says", reinstall(),
            NOT_FOUND);
    }
    if (!m.contains("description") || !m["description"].is_string() || m["description"].get<std::string>().empty()) {
      fields = false;
      fault("its description is missing or empty", reinstall(), NOT_FOUND);
    }
    if (!m.contains("type") || m["type"] != "stdio") {
      fields = false;
      fault("its type is not \"stdio\"", reinstall(), NOT_FOUND);
    }
    const std::string path = m.contains("path") && m["path"].is_string() ? m["path"].get<std::string>() : "";
    if (path.empty() || path.front() != '/') {
      return fault("its path '" + path + "' is not absolute", reinstall(), NOT_FOUND);
    }
    std::vector<std::string> origins;
    bool origins_ok = m.contains("allowed_origins") && m["allowed_origins"].is_array() && !m["allowed_origins"].empty();
    if (!origins_ok)
      fault("it allows no extension (allowed_origins is missing or empty)", reinstall(), NOT_FOUND);
    for (const auto& entry : origins_ok ? m["allowed_origins"] : nlohmann::json::array()) {
      const std::string origin = entry.is_string() ? entry.get<std::string>() : entry.dump();
      origins.push_back(origin);
      if (well_formed_origin(origin))
        continue;
      origins_ok = false;
      std::string why = origin.find('*') != std::string::npos ? "holds a wildcard, which Chrome refuses"
                        : origin.size() == 51 && origin.back() != '/' ? "lacks its trailing slash"
                                                                       : "is not chrome-extension://ID/";
      fault("allowed origin '" + origin + "' " + why, reinstall(), NOT_FOUND);
    }
    for (const std::string& id : o.ids) {
      const std::string origin = "chrome-extension://" + id + "/";
      if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
        origins_ok = false;
        fault("extension " + id + " is not among allowed_origins",
              "add it: scripts/install-host --extension-id " + id + " (with every other ID it should allow)",
              FORBIDDEN);
      }
    }
    if (!fields || !origins_ok)
      return;
    ok("name, description, type and allowed_origins are as Chrome wants them");
    if (!path_exists(path))
      return fault("its path " + path + " does not exist", reinstall(), NOT_FOUND);
    if (!is_executable_file(path))
      return fault(path + " is not an executable file", "make it one: chmod +x " + path, FAILED_TO_START);
    ok("its path " + path + " is an executable file");

    const std::string folder = parent_folder(real(path));
    if (folder != real(parent_folder(path)))
      note("the path is a symbolic link: the launcher folder, with its server, PID file and log, is " + folder +
           ", not " + parent_folder(path));
    if (!check_server(folder))
      return;
    run_launcher(path, folder, origins.front());
  }

  // Which server command start would pick, and whether its program can run.
  bool check_server(const std::string& folder) {
    const std::string repo = parent_folder(folder);
    const std::string script = join_path(folder, "server.py");
    const std::string venv = join_path(join_path(join_path(repo, ".venv"), "bin"), "python");
    const std::vector<std::string> command = plan_server_cmd(join_path(folder, "tolvane-server"), venv, script);
    if (command.size() > 1 && !path_exists(script)) {
      fault(folder + " holds neither tolvane-server nor server.py: start would have no server to run",
            "put the launcher beside the server: scripts/install-host --into THE_SERVERS_FOLDER", nullptr);
      return false;
    }
    std::string line;
    for (const std::string& word : command)
      line += (line.empty() ? "" : " ") + word;
    std::string err;
    const std::string program = find_program(command.front(), std::getenv("PATH"), repo, &err);
    if (program.empty()) {
      fault("start would run " + line + ", but " + err + " on this PATH",
            "install python3, or give the project " + venv + " or a tolvane-server", nullptr);
      return false;
    }
    if (!is_executable_file(program)) {
      fault(program + " is not an executable file", "chmod +x " + program, nullptr);
      return false;
    }
    const bool searched = program != command.front();
    ok("start runs " + line + (searched ? " (here " + program + ")" : ""));
    if (searched && env.mac)
      warn("a Chrome started from the Dock or Finder has launchd's PATH /usr/bin:/bin:/usr/sbin:/sbin, where "
           "python3 is /usr/bin/python3 (the Command Line Tools' Python, or a stub that only offers to install "
           "them); give the project " + venv + " or a tolvane-server");
    return true;
  }

  // A status run of the launcher as the browser makes it.
  void run_launcher(const std::string& path, const std::string& folder, const std::string& origin) {
    Exchange x = exchange_with_host({path, origin}, folder, R"({"command": "status"})", std::chrono::seconds(10));
    const std::string ended = x.exit_status >= 0 ? "exit status " + std::to_string(x.exit_status)
                                                 : "killed by signal " + std::to_string(x.signal);
    using End = Exchange::End;
    switch (x.end) {
      case End::replied:
        if (x.exit_status == 0)
          return ok("the launcher answers status: " + x.body + ", " + ended);
        return fault("the launcher answered " + x.body + " but ended with " + ended,
                     "rebuild and reinstall it", nullptr);
      case End::no_reply:
        return fault("the launcher gave no reply to a status message (" + ended + ")",
                     "rebuild it and install it again with --into", EXITED);
      case End::malformed:
        return fault("the launcher's reply is malformed: " + x.problem + " (" + ended + ")",
                     "rebuild it and install it again with --into", IO_ERROR);
      case End::timed_out:
        return fault("the launcher did not end within 10 s of a status message", "rebuild it", nullptr);
      case End::not_run:
        return fault("the launcher cannot run: " + x.problem, "rebuild it and install it again with --into",
                     FAILED_TO_START);
    }
  }
};

}  // namespace

int check(const Options& o, const Env& env) {
  std::string said;
  std::vector<Target> targets = choose(o, env, true, &said);
  for (const std::string& n : sandboxed_browsers(env))
    std::printf("note: %s\n", n.c_str());
  if (targets.empty()) {
    std::printf("FAULT: no browser profile folder found; name the browser with --browser\n");
    return FAULTS;
  }
  bool all_wired = true;
  for (const Target& t : targets) {
    Checker c{o, env, t.label()};
    c.check(t);
    all_wired = all_wired && c.wired;
  }
  std::printf("%s\n", all_wired ? "install-host: every browser checked is wired"
                                : "install-host: some browser checked is not wired (FAULT lines above)");
  return all_wired ? OK : FAULTS;
}

}  // namespace tolvane::install_host
