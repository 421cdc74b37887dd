// Whole-process cost of launcher runs, side by side with two floors. The
// same-promise floor does what the command promises (docs/protocol.md) in the
// fewest calls: the launcher's target. The bare floor does the command's work
// and keeps no promise: for status a static C host that reads a frame and
// takes the two looks, for start one that starts the server and records it,
// for stop one that ends the recorded server and waits for its end; the gap
// between the two floors is the price of the promises. For each scenario the
// three run N times in turn from the same tree, in a private network
// namespace; set-up happens outside the timed span. Prints median, p90 and
// peak RSS per scenario and the ratios to each floor.
//
// With --prices, each same-promise floor runs instead beside itself with one
// promise left out, and the difference of their medians is that promise's
// price in microseconds a run.
//
//   tolvane-bench [--runs N] [--only COMMAND] [--prices]
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "messaging/channel.h"
#include "server/process_table.h"
#include "support/netns.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Sample {
  double micros;
  long max_rss_kib;
  long faults;  // minor page faults: each costs a trip through the kernel's page tables
};

// One whole process, frame in and reply out, timed and measured by the
// measure helper from fork to reap.
Sample run_once(const std::string& program, const std::string& input) {
  int in[2], out[2], report[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(report) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  // The whole frame is in the pipe before the host starts, as the browser writes it.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  for (int fd : {in[0], in[1], out[0], out[1], report[0], report[1]})
    if (fd > 3)  // 0, 1 and 3 are the helper's own by now
      posix_spawn_file_actions_addclose(&actions, fd);
  const std::string measure = TOLVANE_MEASURE_PATH;
  char* argv[] = {const_cast<char*>(measure.c_str()), const_cast<char*>(program.c_str()), nullptr};
  pid_t pid;
  if (int e = posix_spawn(&pid, measure.c_str(), &actions, nullptr, argv, environ)) {
    std::fprintf(stderr, "%s: %s\n", measure.c_str(), std::strerror(e));
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(report[1]);
  char buf[512];
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  std::string line;
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0)
    line.append(buf, static_cast<size_t>(n));
  int status;
  waitpid(pid, &status, 0);
  close(in[1]);
  close(out[0]);
  close(report[0]);
  Sample sample{};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(line.c_str(), "%lf %ld %ld", &sample.micros, &sample.max_rss_kib, &sample.faults) != 3) {
    std::fprintf(stderr, "%s ended badly (status %d)\n", program.c_str(), status);
    std::exit(1);
  }
  return sample;
}

struct Stats {
  double median, p90;
  long peak_rss, faults;  // the peak RSS; the median page faults
};

Stats summarise(std::vector<Sample> samples) {
  std::vector<double> times;
  std::vector<long> faults;
  long peak = 0;
  for (const Sample& s : samples) {
    times.push_back(s.micros);
    faults.push_back(s.faults);
    peak = std::max(peak, s.max_rss_kib);
  }
  std::sort(times.begin(), times.end());
  std::sort(faults.begin(), faults.end());
  return {times[times.size() / 2], times[times.size() * 9 / 10], peak, faults[faults.size() / 2]};
}

// A program that leads its own session and idles, as a recorded server does;
// returns once it runs.
pid_t start_idle_leader() {
  int started[2];
  if (pipe(started) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  fcntl(started[1], F_SETFD, FD_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a benchmark that ended early
#endif
    close(started[0]);
    setsid();
    execl(TOLVANE_IDLE_PATH, TOLVANE_IDLE_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(started[1]);
  char c;
  while (read(started[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(started[0]);  // closed by exec: the idler runs
  return pid;
}

void write_text(const fs::path& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

void reap_strays() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Lets what a set-up started (a process's start, the file system's journal)
// finish before the timed span begins.
void settle() {
  timespec pause = {0, 2000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

struct Scenario {
  const char* name;
  const char* command;
  const char* same;   // the same-promise floor's file in the launcher folder; the target's
  const char* floor;  // the bare floor's
  double target;  // the median's ratio to the same-promise floor's that it must stay within
  // Outside the timed span, and around the floor's runs too: what the set-up
  // leaves going (a file just written, a process just forked) weighs on both.
  void (*before)(const fs::path& here);
  void (*after)(const fs::path& here);        // after the launcher's run
  void (*after_floor)(const fs::path& here);  // after the floor's, which changes nothing
};

pid_t live_server = 0;

void end_live_server() {
  if (live_server > 1) {
    kill(live_server, SIGKILL);
    waitpid(live_server, nullptr, 0);
  }
  live_server = 0;
}

// The record a start leaves: the PID file and the identity beside it, which
// is what makes a stop prove the server's session empty once it has gone.
void record(const fs::path& here, pid_t pid) {
  std::string err;
  std::optional<tolvane::ProcessFacts> facts = tolvane::process_facts(pid, &err);
  if (!facts) {
    std::fprintf(stderr, "tolvane-bench: no facts of the recorded server: %s\n", err.c_str());
    std::exit(1);
  }
  write_text(here / ".tolvane.id", std::to_string(pid) + " " + facts->identity);
  write_text(here / ".tolvane.pid", std::to_string(pid));
}

void nothing(const fs::path&) {}
void record_live_server(const fs::path& here) {
  if (!live_server)
    live_server = start_idle_leader();
  record(here, live_server);
}
void clear_record(const fs::path& here) {
  fs::remove(here / ".tolvane.pid");
  fs::remove(here / ".tolvane.id");
  reap_strays();
}
void record_fresh_server(const fs::path& here) {
  end_live_server();  // the status scenario's, which would hold the caller's stdout open
  live_server = start_idle_leader();
  record(here, live_server);
}
void reap_stopped_server(const fs::path&) {
  waitpid(live_server, nullptr, 0);
  live_server = 0;
}

// A machine of many processes, as a desktop is: the stop's cost must not grow
// with them. Plain forks of this driver, each idle in pause().
constexpr int CROWD = 1000;
std::vector<pid_t> crowd;

void gather_crowd() {
  while (crowd.size() < CROWD) {
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid == 0) {
#if defined(__linux__)
      prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
      for (;;)
        pause();
    }
    crowd.push_back(pid);
  }
}

void end_crowd() {
  for (pid_t pid : crowd)
    kill(pid, SIGKILL);
  for (pid_t pid : crowd)
    waitpid(pid, nullptr, 0);
  crowd.clear();
}

void record_fresh_server_in_crowd(const fs::path& here) {
  gather_crowd();
  record_fresh_server(here);
}

const Scenario SCENARIOS[] = {
    {"status, nothing running", "status", "same-status", "floor", 1.03, nothing, nothing, nothing},
    {"status, recorded server alive", "status", "same-status", "floor", 1.03, record_live_server, nothing, nothing},
    {"start, server exits at once", "start", "same-start", "floor-start", 1.05, clear_record, clear_record,
     clear_record},
    // The same against posix_spawn's bare floor, to show which way of
    // starting a child is the limit.
    {"start, against posix_spawn", "start", "same-start", "floor-start-spawn", 1.05, clear_record, clear_record,
     clear_record},
    {"stop, live recorded server", "stop", "same-stop", "floor-stop", 1.05, record_fresh_server,
     reap_stopped_server, reap_stopped_server},
    {"stop, 1000 more processes", "stop", "same-stop", "floor-stop", 1.05, record_fresh_server_in_crowd,
     reap_stopped_server, reap_stopped_server},
};

// A promise's price: a same-promise floor beside its build without it.
struct Price {
  const char* promise;
  const char* without;  // the floor built with it left out, in the launcher folder
  const Scenario& scenario;
};

const Price PRICES[] = {
    {"the proof of a recorded server (its stat, the boot id, the null signal)", "same-status-without-proof",
     SCENARIOS[1]},
    {"the lock", "same-start-without-lock", SCENARIOS[2]},
    {"the leftover listing", "same-start-without-leftovers", SCENARIOS[2]},
    {"the self-record (the child's two files and two renames, for one file)", "same-start-without-self-record",
     SCENARIOS[2]},
    {"the lock", "same-stop-without-lock", SCENARIOS[4]},
    {"the leftover listing", "same-stop-without-leftovers", SCENARIOS[4]},
    {"the proof before the signal", "same-stop-without-proof", SCENARIOS[4]},
    {"the walk for the session's members", "same-stop-without-walk", SCENARIOS[4]},
    {"the walk for the session's members, 1000 more processes", "same-stop-without-walk", SCENARIOS[5]},
};

// Runs `programs` in turn, each taking each place, `runs` times, with the
// scenario's set-up around each; their samples in the same order.
std::vector<std::vector<Sample>> run_in_turn(const Scenario& s, const std::vector<std::string>& programs,
                                             const std::vector<void (*)(const fs::path&)>& afters, int runs,
                                             const fs::path& here) {
  const std::string input = tolvane::frame(std::string("{\"command\": \"") + s.command + "\"}");
  const size_t count = programs.size();
  std::vector<std::vector<Sample>> samples(count);
  // Each iteration takes the next of every order there is: each program runs
  // in each place, and after each other one, as often as the rest. A run
  // leaves the machine a little different for the next, and a mere rotation,
  // which puts each program after one of the others twice as often as after
  // the other, measured a stop floor 1.05-1.07x itself.
  std::vector<size_t> order(count);
  for (size_t k = 0; k < count; ++k)
    order[k] = k;
  for (int i = 0; i < runs; ++i) {
    for (size_t which : order) {
      s.before(here);
      settle();
      samples[which].push_back(run_once(programs[which], input));
      afters[which](here);
    }
    std::next_permutation(order.begin(), order.end());
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1000;
  const char* only = nullptr;
  bool prices = false;
  constexpr const char* USAGE =
      "usage: tolvane-bench [--runs N] [--only COMMAND] [--prices]   (N runs of each scenario, 1000 unless\n"
      "       given; with --only, the scenarios of that command alone: status, start or stop; with --prices,\n"
      "       each promise's price: a same-promise floor beside itself without it)\n";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--runs") == 0) {
      char* end = nullptr;
      const long n = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
      if (i + 1 >= argc || *end != '\0' || n < 1 || n > 1000000) {
        std::fprintf(stderr, "tolvane-bench: --runs needs a whole number from 1 to 1000000\n%s", USAGE);
        return 2;
      }
      runs = static_cast<int>(n);
      ++i;
      continue;
    }
    if (std::strcmp(argv[i], "--prices") == 0) {
      prices = true;
      continue;
    }
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
      continue;
    }
    std::fprintf(stderr, "tolvane-bench: unknown argument '%s'\n%s", argv[i], USAGE);
    return 2;
  }
  const std::string why = tolvane::testing::claim_port();
  if (!why.empty()) {
    std::fprintf(stderr, "tolvane-bench: %s\n", why.c_str());
    return 1;
  }
#if defined(__linux__)
  // Servers that the start scenario leaves behind are reaped here, not by init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  char pattern[] = "/tmp/tolvane-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = fs::canonical(pattern);  // as the launcher reports it; on a Mac /tmp is a link
  const fs::path here = root / "project" / "host";
  fs::create_directories(here);
  fs::copy_file(TOLVANE_LAUNCHER_PATH, here / "tolvane-launcher");
  fs::copy_file(TOLVANE_EXIT_AT_ONCE_PATH, here / "tolvane-server");
  // The floors that look beside themselves, as the launcher does, live beside it.
  fs::copy_file(TOLVANE_FLOOR_PATH, here / "floor");
  fs::copy_file(TOLVANE_FLOOR_START_PATH, here / "floor-start");
  fs::copy_file(TOLVANE_FLOOR_START_SPAWN_PATH, here / "floor-start-spawn");
  fs::copy_file(TOLVANE_FLOOR_STOP_PATH, here / "floor-stop");
#if defined(TOLVANE_SAME_START_PATH)
  fs::copy_file(TOLVANE_SAME_STATUS_PATH, here / "same-status");
  fs::copy_file(TOLVANE_SAME_START_PATH, here / "same-start");
  fs::copy_file(TOLVANE_SAME_STOP_PATH, here / "same-stop");
  for (const Price& price : PRICES)
    if (!fs::exists(here / price.without))
      fs::copy_file(fs::path(TOLVANE_BENCH_FOLDER) / ("tolvane-bench-" + std::string(price.without)),
                    here / price.without);
  constexpr bool SAME_PROMISE = true;
#else
  // Without them (macOS) the target is judged against the bare floor.
  constexpr bool SAME_PROMISE = false;
#endif
  const std::string launcher = (here / "tolvane-launcher").string();
  if (prices && !SAME_PROMISE) {
    std::fprintf(stderr, "tolvane-bench: --prices needs the same-promise floors, which only Linux builds\n");
    return 2;
  }
  if (prices) {
    std::printf("%d runs each; medians in microseconds\n\n%-8s %-72s %7s %8s %6s\n", runs, "command", "promise",
                "kept", "without", "price");
    for (const Price& price : PRICES) {
      const Scenario& s = price.scenario;
      if (only && std::strcmp(only, s.command) != 0)
        continue;
      const auto samples = run_in_turn(s, {(here / s.same).string(), (here / price.without).string()},
                                       {s.after_floor, s.after_floor}, runs, here);
      const Stats kept = summarise(samples[0]), without = summarise(samples[1]);
      std::printf("%-8s %-72s %7.0f %8.0f %6.0f\n", s.command, price.promise, kept.median, without.median,
                  kept.median - without.median);
    }
    end_live_server();
    end_crowd();
    reap_strays();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
  }

  std::printf("%d runs each; times are whole-process wall times in microseconds, RSS in KiB\n", runs);
  std::printf("same: the same-promise floor, the target; bare: the floor that keeps no promise\n\n");
  std::printf("%-30s %7s %7s %7s %8s %7s %5s %5s %6s %5s %7s %7s\n", "scenario", "median", "p90", "same", "same p90",
              "bare", "RSS", "same", "faults", "same", "x same", "x bare");
  bool within = true;
  for (const Scenario& s : SCENARIOS) {
    if (only && std::strcmp(only, s.command) != 0)
      continue;
    const auto samples = run_in_turn(
        s, {launcher, (here / (SAME_PROMISE ? s.same : s.floor)).string(), (here / s.floor).string()},
        {s.after, s.after_floor, s.after_floor}, runs, here);
    const Stats ours = summarise(samples[0]), same = summarise(samples[1]), bare = summarise(samples[2]);
    const double to_same = ours.median / same.median, to_bare = ours.median / bare.median;
    const double rss_ratio = static_cast<double>(ours.peak_rss) / static_cast<double>(same.peak_rss);
    const bool ok = to_same <= s.target && rss_ratio <= 1.5;
    within = within && ok;
    std::printf("%-30s %7.0f %7.0f %7.0f %8.0f %7.0f %5ld %5ld %6ld %5ld %6.3fx %6.2fx  (target %.2fx)%s\n", s.name,
                ours.median, ours.p90, same.median, same.p90, bare.median, ours.peak_rss, same.peak_rss, ours.faults,
                same.faults, to_same, to_bare, s.target, ok ? "" : "  over");
  }
  end_live_server();
  end_crowd();
  reap_strays();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::printf("\n%s\n", within ? "every scenario within its target" : "some scenario over its target");
  return within ? 0 : 1;
}
