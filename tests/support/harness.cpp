#include "support/harness.h"

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


#include "messaging/channel.h"
#include "server/probes.h"
#include "server/process_table.h"

extern char** environ;

namespace tolvane::testing {

#if defined(__linux__)
// GNU make, like every program that starts its commands with glibc's
// posix_spawn, leaves the C library's own signals 32 and 33 ignored in them.
// The tests begin from every signal at its default, as a browser starts its
// host, so that only the signals a test ignores itself reach the launcher:
// the Linux child puts those two back itself, while the POSIX child cannot
// name them (and a Mac has no such signals). The raw call reaches them.
const bool HIDDEN_SIGNALS_RESET = [] {
  alignas(8) unsigned char action[64] = {};  // the kernel's struct sigaction, all zero: SIG_DFL
  for (int sig : {32, 33})
    syscall(SYS_rt_sigaction, sig, action, nullptr, (NSIG - 1) / 8);
  return true;
}();
#endif

std::string launcher_binary() { return TOLVANE_LAUNCHER_PATH; }
std::string fixture_server_binary() { return TOLVANE_FIXTURE_SERVER_PATH; }
std::string nm_binary() { return TOLVANE_NM_PATH; }
std::string with_port_binary() { return TOLVANE_WITH_PORT_PATH; }

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition())
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string temporary_base() {
  const char* base = std::getenv("TOLVANE_TEST_TMPDIR");
  return base && *base ? base : "/tmp";
}

Tree make_tree(std::string_view host) {
  std::string pattern = temporary_base() + "/tolvane-test-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  if (!made)
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  Tree tree;
  // Through its canonical path: the launcher reports real paths, and on a Mac
  // /tmp is a link into /private.
  tree.root = fs::canonical(made);
  tree.repo = tree.root / "project";
  tree.here = tree.repo / std::string(host);
  tree.launcher = tree.here / "tolvane-launcher";
  fs::create_directories(tree.here);
  // Writable by their owner alone, whatever the umask: start refuses others' hands.
  for (const fs::path& folder : {tree.repo, tree.here})
    fs::permissions(folder, fs::perms(0755));
  fs::copy_file(launcher_binary(), tree.launcher);
  return tree;
}

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  if (pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return {fds[0], fds[1]};
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra)
      replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced)
      env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

Started start_launcher(const fs::path& launcher, const RunOptions& options) {
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = launcher.string();

  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in.read, 0);
    dup2(out.write, 1);
    dup2(err.write, 2);
    for (int sig : options.ignore_signals)
      signal(sig, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : options.block_signals)
      sigaddset(&blocked, sig);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    if (options.extra_fds) {
      int fd = open("/dev/null", O_RDONLY);
      dup2(fd, 7);
      dup2(out.write, 9);  // as a browser's stray pipe end would be
    }
    std::vector<std::string> words = options.wrapper;
    words.push_back(path);
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    environ = envp.data();
    if (options.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0))
      _exit(125);
    execvp(argv[0], argv.data());
    _exit(126);
  }
  close(in.read);
  close(out.write);
  close(err.write);
  if (options.close_reply_pipe) {
    close(out.read);
    out.read = -1;
  }
  return {pid, in.write, out.read, err.read};
}

Outcome finish_launcher(const Started& started, std::string_view input, const RunOptions& options) {
  const pid_t pid = started.pid;
  Pipe out = {started.out, -1}, err = {started.err, -1};
  Outcome run;
  size_t written = 0;
  int in_fd = started.in;
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (input.empty() && options.end_input) {
    close(in_fd);
    in_fd = -1;
  }
  // Beyond any bound of the launcher's own: a lock wait, a stop's wait for its server.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool exited = false;
  int status = 0;
  while (out.read >= 0 || err.read >= 0) {
    if (std::chrono::steady_clock::now() > deadline)
      break;
    pollfd fds[3];
    nfds_t n = 0;
    if (out.read >= 0)
      fds[n++] = {out.read, POLLIN, 0};
    if (err.read >= 0)
      fds[n++] = {err.read, POLLIN, 0};
    if (in_fd >= 0 && written < input.size())
      fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, 50) < 0 && errno != EINTR)
      break;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents)
        continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0)
          written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) {
          close(in_fd);
          in_fd = -1;
        } else if (written == input.size() && options.end_input) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out.read ? run.out : run.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
        continue;
      }
      close(fds[i].fd);
      (fds[i].fd == out.read ? out.read : err.read) = -1;
    }
    if (!exited && wait4(pid, &status, WNOHANG, &run.usage) == pid)
      exited = true;
  }
  run.closed = out.read < 0 && err.read < 0;
  if (out.read >= 0)
    close(out.read);
  if (err.read >= 0)
    close(err.read);
  if (in_fd >= 0)
    close(in_fd);
  if (!exited) {
    if (!wait_until([&] { return wait4(pid, &status, WNOHANG, &run.usage) == pid; },
                    std::chrono::seconds(5))) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &run.usage);
    }
  }
  if (WIFEXITED(status))
    run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    run.signal = WTERMSIG(status);
  return run;
}

Outcome run_launcher(const fs::path& launcher, std::string_view input, const RunOptions& options) {
  return finish_launcher(start_launcher(launcher, options), input, options);
}

std::vector<Outcome> run_at_once(const fs::path& launcher, const std::vector<std::string>& inputs,
                                 const RunOptions& options) {
  std::vector<Started> runs;
  for (size_t i = 0; i < inputs.size(); ++i)
    runs.push_back(start_launcher(launcher, options));
  // Every launcher is up before any frame goes out; a frame fits the pipe whole.
  for (size_t i = 0; i < inputs.size(); ++i)
    if (write(runs[i].in, inputs[i].data(), inputs[i].size()) != static_cast<ssize_t>(inputs[i].size()))
      throw std::runtime_error("a frame did not fit the pipe");
  std::vector<Outcome> outcomes;
  for (const Started& run : runs)
    outcomes.push_back(finish_launcher(run, "", options));
  return outcomes;
}

std::optional<std::string> reply_body(std::string_view out) {
  std::string body;
  if (!unframe(out, &body).empty())
    return std::nullopt;
  return body;
}

std::string ask(const Tree& tree, std::string_view command, const RunOptions& options) {
  std::string body = "{\"command\": \"" + std::string(command) + "\"}";
  Outcome run = run_launcher(tree.launcher, frame(body), options);
  EXPECT_EQ(run.exit_code, 0) << "for " << body;
  EXPECT_EQ(run.err, "") << "for " << body;
  EXPECT_TRUE(run.closed) << "stdout stayed open after the run, for " << body;
  return reply_body(run.out).value_or("<no reply>");
}

Ran run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0)
    return {-1, std::string("pipe: ") + std::strerror(errno)};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    execv(args[0], args.data());
    _exit(126);
  }
  close(out[1]);
  Ran ran;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    ran.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

long max_rss_kib(const rusage& usage) {
#if defined(__APPLE__)
  return usage.ru_maxrss / 1024;
#else
  return usage.ru_maxrss;
#endif
}

bool process_exists(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

bool process_gone(pid_t pid) {
  if (!process_exists(pid))
    return true;
  std::string err;
  std::optional<ProcessFacts> facts = process_facts(pid, &err);
  return facts ? facts->ended : err.empty();
}

std::vector<pid_t> recorded_servers(std::string_view log) {
  std::vector<pid_t> pids;
  const std::string_view tag = "fixture-server pid=";
  for (size_t at = log.find(tag); at != std::string_view::npos; at = log.find(tag, at + 1)) {
    pid_t pid = 0;
    std::from_chars(log.data() + at + tag.size(), log.data() + log.size(), pid);
    if (pid > 1)
      pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string> temporary_pid_files(const fs::path& here) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(here, ignored)) {
    std::string name = entry.path().filename().string();
    for (std::string_view start : {".tolvane.pid.", ".tolvane.id."})
      if (name.rfind(start, 0) == 0 && name.size() > start.size() &&
          name.find_first_not_of("0123456789", start.size()) == std::string::npos)
        names.push_back(name);
  }
  return names;
}

void kill_group(pid_t pid) {
  if (pid > 1 && getpgid(pid) == pid)
    kill(-pid, SIGKILL);
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listener on 127.0.0.1:port with room for `backlog` unaccepted connections; -1 on failure.
int listener(int port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);  // the launchers under test must not inherit it
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // past tests' closed connections
  sockaddr_in address = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int listen_on(int port) { return listener(port, 16); }

namespace {

// Forks a child that idles after `become` (setsid or a new group), as `uid`
// when that is not 0, and waits until it has taken effect.
pid_t idle_child(bool session, uid_t uid = 0) {
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (session)
      setsid();
    else
      setpgid(0, 0);
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
      _exit(125);
    for (;;)
      pause();
  }
  wait_until([&] { return session ? getsid(pid) == pid : getpgid(pid) == pid; });
  return pid;
}

void end_child(pid_t pid) {
  if (pid > 1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace

SessionLeader::SessionLeader(uid_t uid) : pid(idle_child(true, uid)) {}
SessionLeader::~SessionLeader() { end_child(pid); }
GroupLeader::GroupLeader() : pid(idle_child(false)) {}
GroupLeader::~GroupLeader() { end_child(pid); }

pid_t start_session_with_worker(bool leader_stays) {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  pid_t leader = fork();
  if (leader == 0) {
    setsid();
    if (fork() == 0) {
      setpgid(0, 0);
      close(ready[0]);
      close(ready[1]);
      for (;;)
        pause();
    }
    if (!leader_stays)
      _exit(0);
    close(ready[0]);
    close(ready[1]);
    for (;;)
      pause();
  }
  close(ready[1]);
  char c;
  if (leader > 0)
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {  // 0 once every end is closed: both are up
    }
  close(ready[0]);
  return leader;
}

pid_t ended_pid() {
  pid_t pid = fork();
  if (pid == 0)
    _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

bool child_alive(pid_t pid) { return pid > 1 && waitpid(pid, nullptr, WNOHANG) == 0; }

int listen_unanswered(int port, std::vector<int>* fillers) {
  // A backlog of 1, not 0: XNU takes 0 for its default of 128.
  int fd = listener(port, 1);
  if (fd < 0)
    return -1;
  sockaddr_in address = loopback(port);
  // Fill the queue that nobody accepts from, until connection requests go unanswered.
  for (int i = 0; i < UNANSWERED_TRIES; ++i) {
    if (!port_alive(port))
      return fd;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(c, F_SETFD, FD_CLOEXEC);
    fcntl(c, F_SETFL, O_NONBLOCK);
    connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers->push_back(c);
  }
  for (int c : *fillers)
    close(c);
  fillers->clear();
  close(fd);
  return -1;
}

pid_t start_non_leader(pid_t* leader) {
  Pipe report = make_pipe();
  pid_t shell = fork();
  if (shell < 0)
    return -1;
  if (shell == 0) {
    setsid();
    dup2(report.write, 1);
    execl("/bin/sh", "sh", "-c", "sleep 60 & echo $!; wait", static_cast<char*>(nullptr));
    _exit(126);
  }
  close(report.write);
  *leader = shell;
  std::string digits;
  char c;
  while (read(report.read, &c, 1) == 1 && c != '\n')
    digits += c;
  close(report.read);
  return digits.empty() ? -1 : static_cast<pid_t>(std::stol(digits));
}

std::string Record::get(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key)
      return v;
  return "<missing " + std::string(key) + ">";
}

Record find_record(std::string_view log, pid_t pid) {
  std::istringstream lines{std::string(log)};
  std::string line;
  const std::string tag = "fixture-server pid=" + std::to_string(pid) + " ";
  while (std::getline(lines, line)) {
    if (line.rfind(tag, 0) != 0)
      continue;
    Record record;
    std::istringstream words(line.substr(std::strlen("fixture-server ")));
    std::string word;
    while (words >> word) {
      size_t eq = word.find('=');
      record.fields.emplace_back(word.substr(0, eq), eq == std::string::npos ? "" : word.substr(eq + 1));
    }
    return record;
  }
  return {};
}

Record wait_for_record(const fs::path& log_file, pid_t pid) {
  Record record;
  wait_until([&] { return !(record = find_record(read_file(log_file), pid)).fields.empty(); });
  return record;
}

void expect_detached(const Record& record, pid_t pid, const fs::path& cwd, std::string_view mark,
                     std::string_view args) {
  ASSERT_FALSE(record.fields.empty()) << "the server " << pid << " wrote no record";
  EXPECT_EQ(record.get("sid"), std::to_string(pid));
  EXPECT_EQ(record.get("pgid"), std::to_string(pid));
  EXPECT_EQ(record.get("cwd"), cwd.string());
  EXPECT_EQ(record.get("fds"), "0,1,2");
  EXPECT_EQ(record.get("ignored"), "none");
  EXPECT_EQ(record.get("blocked"), "none");
#if defined(__linux__)
  // The kernel's view, which also holds the C library's own signals 32 and 33.
  EXPECT_EQ(record.get("sigign"), "0000000000000000");
  EXPECT_EQ(record.get("sigblk"), "0000000000000000");
#endif
  EXPECT_EQ(record.get("stdin_null"), "1");
  EXPECT_EQ(record.get("out_is_err"), "1");
  EXPECT_EQ(record.get("mark"), mark);
  EXPECT_EQ(record.get("args"), args);
}

void LauncherTest::SetUp() {
  // The files a test makes are its user's alone, as under the usual umask,
  // whatever the one it was started with: start refuses others' hands.
  umask(022);
  const std::string why = claim_port();
  if (!why.empty())
    GTEST_SKIP() << why;
  tree = make_tree();
}

void LauncherTest::TearDown() {
  if (tree.root.empty())
    return;
  for (pid_t pid : servers_)
    kill_group(pid);
  std::string recorded = read_file(tree.pid_file());
  if (!recorded.empty() && recorded.find_first_not_of("0123456789") == std::string::npos)
    kill_group(static_cast<pid_t>(std::stol(recorded)));
  // On the machine's own port, the next test must find it free.
  if (!enter_private_network().empty())
    wait_until([] { return !port_alive(); }, std::chrono::seconds(5));
  std::error_code ignored;
  fs::remove_all(tree.root, ignored);
}

void LauncherTest::install_fixture_binary(const fs::path& where) {
  fs::create_directories(where.parent_path());
  fs::copy_file(fixture_server_binary(), where, fs::copy_options::overwrite_existing);
  fs::permissions(where, fs::perms(0755));
}

}  // namespace tolvane::testing
