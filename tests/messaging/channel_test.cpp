#include "messaging/channel.h"

#include <algorithm>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// A pipe holding `bytes`, its write end closed unless `keep_open`; returns the read end.
int pipe_with(const std::string& bytes, bool keep_open, int* write_end = nullptr) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (keep_open && write_end)
    *write_end = fds[1];
  else
    close(fds[1]);
  return fds[0];
}

std::string rest_of(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// Catches: a reader that takes a short header for a length, reads past the body,
// or throws away a body that the end of input cut short.
TEST(ReadFrameBody, TakesTheAnnouncedBytesAndNoMore) {
  const struct {
    std::string input;
    std::optional<std::string> body;
    std::string left;
  } CASES[] = {
      {"", std::nullopt, ""},
      {std::string("\x02\x00\x00", 3), std::nullopt, ""},
      {length_field(0), "", ""},
      {length_field(2) + "{}", "{}", ""},
      {length_field(2) + "{}{\"command\"", "{}", "{\"command\""},  // the rest stays unread
      {length_field(10) + "{}", "{}", ""},                           // cut short: used as far as it came
      {length_field(0x100) + "x", "x", ""},                          // byte order: 0x100, not 0x01000000
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    int fd = pipe_with(c.input, false);
    EXPECT_EQ(read_frame_body(fd), c.body);
    EXPECT_EQ(rest_of(fd), c.left);
    close(fd);
  }
}

// Catches: a reader that waits for the end of input after the body; the browser
// keeps stdin open, so such a reader hangs the extension.
TEST(ReadFrameBody, ReturnsOnceTheBodyIsInWhileInputStaysOpen) {
  int write_end = -1;
  int fd = pipe_with(length_field(4) + "true", true, &write_end);
  EXPECT_EQ(read_frame_body(fd), "true");
  close(write_end);
  close(fd);
}

// Catches: a reader that treats a short read() as the end of the frame.
TEST(ReadFrameBody, GathersATrickledFrame) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = length_field(20) + "{\"command\": \"stop\"}";
  // A 19-byte body announced as 20: the end of input cuts it short.
  std::thread writer([&] {
    for (char c : input) {
      ASSERT_EQ(write(fds[1], &c, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fds[1]);
  });
  EXPECT_EQ(read_frame_body(fds[0]), "{\"command\": \"stop\"}");
  writer.join();
  close(fds[0]);
}

// Catches: memory taken for the announced length rather than the bytes that came.
TEST(ReadFrameBody, HugeAnnouncedLengthCostsOnlyWhatArrives) {
  int fd = pipe_with(length_field(0xFFFFFFFFu) + "{\"command\": \"status\"}", false);
  std::optional<std::string> body = read_frame_body(fd);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"command\": \"status\"}");
  EXPECT_LT(body->capacity(), 1u << 20);
  close(fd);
}

// Catches: the limit off by one (a body of exactly MESSAGE_LIMIT refused), and
// a longer body left unread: the browser, still writing it, would tell the
// extension "Error when communicating with the native messaging host."
// rather than "Native host has exited.".
TEST(ReadFrameBody, TakesABodyUpToTheLimitAndDrainsALongerOne) {
  const struct {
    size_t length;
    bool taken;
  } CASES[] = {{MESSAGE_LIMIT, true}, {MESSAGE_LIMIT + 1, false}};
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.length);
    const std::string header = length_field(static_cast<uint32_t>(c.length));
    const size_t total = header.size() + c.length + 100;  // 100 bytes past the body stay unread
    size_t served = 0;
    ByteSource source = [&](char* buf, size_t count) -> size_t {
      const size_t n = std::min(count, total - served);
      for (size_t i = 0; i < n; ++i)
        buf[i] = served + i < header.size() ? header[served + i] : 'x';
      served += n;
      return n;
    };
    std::optional<std::string> body = read_frame_body(source);
    EXPECT_EQ(body.has_value(), c.taken);
    if (body) {
      EXPECT_EQ(body->size(), c.length);
    }
    EXPECT_EQ(served, header.size() + c.length);  // the body read to its end, and no further
  }
}

// Catches: a length field in the machine's order, or a flush left to chance.
TEST(SendMessage, WritesOneLittleEndianFrame) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Reply reply{{{"ok", boolean(true)}, {"running", boolean(false)}, {"pid", null()}}};
  ASSERT_TRUE(send_message(reply, fds[1]));
  close(fds[1]);
  EXPECT_EQ(rest_of(fds[0]), std::string("\x2B\x00\x00\x00", 4) + R"({"ok": true, "running": false, "pid": null})");
  close(fds[0]);
}

// Catches: a malformed reply passed off as a frame by the tools that read replies.
TEST(Unframe, NamesWhatIsWrong) {
  const struct {
    std::string bytes;
    std::string problem;
  } CASES[] = {
      {frame("{}"), ""},
      {"", "no reply"},
      {std::string("\x02\x00", 2), "short frame: 2 bytes, no whole length field"},
      {length_field(5) + "{}", "bad length: announces 5 bytes, 2 came"},
      {frame("{}") + "\n", "1 bytes after the frame"},
  };
  for (const auto& c : CASES) {
    std::string body;
    EXPECT_EQ(unframe(c.bytes, &body), c.problem);
    if (c.problem.empty()) {
      EXPECT_EQ(body, "{}");
    }
  }
}

// Catches: a vanished reader turned into a success, or into a SIGPIPE death.
TEST(SendMessage, ReportsAReaderThatHasGone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  auto previous = signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(send_message(failed("x"), fds[1]));
  signal(SIGPIPE, previous);
  close(fds[1]);
}

}  // namespace
}  // namespace tolvane
