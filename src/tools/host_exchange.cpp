#include "tools/host_exchange.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "messaging/channel.h"
#include "base/os_error.h"

namespace tolvane {

namespace {

using clock = std::chrono::steady_clock;

int left_ms(clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// "10 s", "0.5 s".
std::string seconds_text(std::chrono::milliseconds span) {
  const long long ms = span.count();
  std::string text = std::to_string(ms / 1000);
  if (long long rest = ms % 1000) {
    std::string fraction = std::to_string(rest + 1000).substr(1);  // three digits
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + " s";
}

void close_pair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Whether `out` already holds what a browser decides on: a whole first frame,
// or a length field over its limit.
bool browser_decided(const std::string& out) {
  if (out.size() < 4)
    return false;
  const auto* b = reinterpret_cast<const unsigned char*>(out.data());
  const size_t length = b[0] | b[1] << 8 | b[2] << 16 | static_cast<size_t>(b[3]) << 24;
  return length > BROWSER_FRAME_LIMIT || out.size() >= 4 + length;
}

// How many bytes of what was sent the host has read; -1 if unknown.
long long taken(int unread, size_t sent) {
  int left = 0;
  if (unread < 0 || ioctl(unread, FIONREAD, &left) != 0)
    return -1;
  return static_cast<long long>(sent) - left;
}

Exchange exchange(const std::vector<std::string>& argv, const std::string& cwd, std::string_view message,
                  std::chrono::milliseconds limit, bool first_frame_decides) {
  Exchange result;
  int in[2], out[2], report[2];
  if (pipe(in) != 0) {
    result.problem = os_error("pipe", errno);
    return result;
  }
  if (pipe(out) != 0) {
    result.problem = os_error("pipe", errno);
    close_pair(in);
    return result;
  }
  if (pipe(report) != 0) {
    result.problem = os_error("pipe", errno);
    close_pair(in);
    close_pair(out);
    return result;
  }
  for (int fd : {in[1], out[0], report[0], report[1]})
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  // As a browser reads, whether the host read its message matters: one that
  // ends without reading it may be gone before a browser's write, which then
  // fails. A copy of the read end counts what is left unread, with FIONREAD,
  // which Linux answers for a pipe's read end, and XNU too by its pipe_ioctl
  // (bsd/kern/sys_pipe.c; not yet tried on a Mac). Holding it means a write
  // here never fails; the frame is small enough for the pipe's buffer.
  const int unread = first_frame_decides ? fcntl(in[0], F_DUPFD_CLOEXEC, 0) : -1;
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t host = fork();
  if (host == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_DFL);  // as a browser's host starts
    int code = 0;  // negative: the folder could not be entered
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
      code = -errno;
    if (code == 0) {
      execvp(args[0], args.data());
      code = errno;
    }
    ssize_t ignored = write(report[1], &code, sizeof code);
    (void)ignored;
    _exit(127);
  }
  int fork_error = errno;
  close(in[0]);
  close(out[1]);
  close(report[1]);
  if (host < 0) {
    if (unread >= 0)
      close(unread);
    close(in[1]);
    close(out[0]);
    close(report[0]);
    result.problem = os_error("fork", fork_error);
    return result;
  }
  int code = 0;
  ssize_t got;
  do
    got = read(report[0], &code, sizeof code);
  while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    if (unread >= 0)
      close(unread);
    close(in[1]);
    close(out[0]);
    waitpid(host, nullptr, 0);
    result.problem = code < 0 ? os_error(cwd, -code) : os_error(argv.at(0), code);
    return result;
  }

  // The host runs. A host that reads nothing or only part of it ends the write
  // early; its reply, or its lack of one, tells the rest.
  const auto deadline = clock::now() + limit;
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string frame_bytes = frame(message);
  size_t sent = 0;
  std::string reply;
  bool out_open = true;
  bool decided = false;
  while (out_open && !decided && left_ms(deadline) > 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    nfds_t n = sent < frame_bytes.size() && in[1] >= 0 ? 2 : 1;
    int ready = poll(fds, n, left_ms(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    if (n == 2 && fds[1].revents) {
      ssize_t w = write(in[1], frame_bytes.data() + sent, frame_bytes.size() - sent);
      if (w > 0)
        sent += static_cast<size_t>(w);
      else if (errno != EAGAIN)
        sent = frame_bytes.size();  // the host closed its input: nothing more to send
    }
    if (fds[0].revents) {
      char buf[4096];
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r > 0)
        reply.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR)
        out_open = false;
      decided = first_frame_decides && browser_decided(reply);
    }
  }
  // Chromium reads the end of a host's output as its exit
  // (NativeMessageProcessHost::OnRead, native_message_process_host.cc): the
  // channel closes at once, whether or not the process lingers.
  const bool output_ended = first_frame_decides && !out_open && !decided;
  if (decided || output_ended) {
    // The browser closes the one-time channel and ends the host; one that has
    // read nothing yet is first given a moment to show whether it ends.
    int status = 0;
    bool ended = false;
    if (taken(unread, sent) == 0) {
      const auto grace = clock::now() + ANSWER_GRACE;
      while (!(ended = waitpid(host, &status, WNOHANG) == host) && taken(unread, sent) == 0 &&
             clock::now() < grace)
        usleep(2000);
    }
    result.ended_unread = ended && taken(unread, sent) == 0;
    if (unread >= 0)
      close(unread);
    close(in[1]);
    close(out[0]);
    if (!ended) {
      kill(host, SIGKILL);
      waitpid(host, &status, 0);
    }
    if (WIFEXITED(status))
      result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
      result.signal = WTERMSIG(status);
    if (output_ended) {
      result.problem = unframe(reply, &result.body);
      result.end = reply.empty() ? Exchange::End::no_reply : Exchange::End::malformed;
      return result;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(reply.data());
    const size_t length = b[0] | b[1] << 8 | b[2] << 16 | static_cast<size_t>(b[3]) << 24;
    if (length > BROWSER_FRAME_LIMIT) {
      result.end = Exchange::End::too_long;
      result.length = length;
      result.problem = "its length field says " + std::to_string(length) + " bytes, over the browser's limit of " +
                       std::to_string(BROWSER_FRAME_LIMIT);
      return result;
    }
    result.end = Exchange::End::replied;
    result.body = reply.substr(4, length);
    result.after = reply.substr(4 + length);
    return result;
  }

  close(out[0]);
  int status = 0;
  bool ended = false;
  while (!ended) {
    pid_t w = waitpid(host, &status, WNOHANG);
    if (w == host) {
      ended = true;
      break;
    }
    if (w < 0 && errno != EINTR)
      break;
    if (left_ms(deadline) == 0)
      break;
    usleep(5000);
  }
  close(in[1]);  // the browser keeps stdin open until the host has ended
  if (unread >= 0) {
    result.ended_unread = ended && taken(unread, sent) == 0;
    close(unread);
  }
  if (!ended) {
    kill(host, SIGKILL);
    waitpid(host, &status, 0);
    result.end = Exchange::End::timed_out;
    result.problem = "it did not end within " + seconds_text(limit);
    result.signal = SIGKILL;
    unframe(reply, &result.body);
    return result;
  }
  if (WIFEXITED(status))
    result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  std::string problem = unframe(reply, &result.body);
  if (problem.empty())
    result.end = Exchange::End::replied;
  else if (reply.empty())
    result.end = Exchange::End::no_reply;
  else
    result.end = Exchange::End::malformed;
  result.problem = std::move(problem);
  return result;
}

}  // namespace

namespace {

Exchange exchange_without_sigpipe(const std::vector<std::string>& argv, const std::string& cwd,
                                  std::string_view message, std::chrono::milliseconds limit,
                                  bool first_frame_decides) {
  // A host that ends before it has read the whole frame must not end this
  // process with SIGPIPE; the failed write is seen instead.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old);
  Exchange result = exchange(argv, cwd, message, limit, first_frame_decides);
  sigaction(SIGPIPE, &old, nullptr);
  return result;
}

}  // namespace

Exchange exchange_with_host(const std::vector<std::string>& argv, const std::string& cwd,
                            std::string_view message, std::chrono::milliseconds limit) {
  return exchange_without_sigpipe(argv, cwd, message, limit, false);
}

Exchange exchange_as_browser(const std::vector<std::string>& argv, const std::string& cwd,
                             std::string_view message, std::chrono::milliseconds limit) {
  return exchange_without_sigpipe(argv, cwd, message, limit, true);
}

}  // namespace tolvane
