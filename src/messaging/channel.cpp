#include "messaging/channel.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <unistd.h>

namespace tolvane {

namespace {

// Bytes held before the first read: every real command fits, and a long
// announced length costs memory only as its bytes arrive.
constexpr size_t FIRST_CHUNK = 4096;

// Fills buf until `count` bytes have come or the input ends; returns the bytes read.
size_t read_fully(const ByteSource& source, char* buf, size_t count) {
  size_t got = 0;
  while (got < count) {
    size_t n = source(buf + got, count - got);
    if (n == 0)
      break;
    got += n;
  }
  return got;
}

// Makes room for `size` bytes in *body; false, *body as it was, when memory
// cannot be had: an address-space limit must not end the run.
bool grow(std::string* body, size_t size) {
  try {
    body->resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Reads and drops up to `count` bytes, in a buffer of fixed size.
void discard(const ByteSource& source, size_t count) {
  char sink[FIRST_CHUNK];
  while (count > 0) {
    size_t n = source(sink, std::min(count, sizeof sink));
    if (n == 0)
      return;
    count -= n;
  }
}

}  // namespace

uint32_t frame_length(const unsigned char bytes[4]) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::optional<std::string> read_frame_body(const ByteSource& source) {
  unsigned char header[4];
  if (read_fully(source, reinterpret_cast<char*>(header), sizeof header) < sizeof header)
    return std::nullopt;
  const size_t length = frame_length(header);
  std::string body;
  size_t got = 0;
  while (got < length) {
    if (got == body.size()) {
      const size_t next = std::min(length, std::max(FIRST_CHUNK, body.size() * 2));
      if (next > MESSAGE_LIMIT || !grow(&body, next)) {
        discard(source, length - got);
        return std::nullopt;
      }
    }
    size_t n = read_fully(source, body.data() + got, body.size() - got);
    got += n;
    if (got < body.size())
      break;  // the input ended inside the body
  }
  body.resize(got);
  return body;
}

std::optional<std::string> read_frame_body(int fd) {
  return read_frame_body([fd](char* buf, size_t count) -> size_t {
    for (;;) {
      ssize_t n = read(fd, buf, count);
      if (n < 0 && errno == EINTR)
        continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  });
}

std::optional<Message> read_message(int fd) {
  std::optional<std::string> body = read_frame_body(fd);
  if (!body)
    return std::nullopt;
  return decode_message(*body);
}

std::string length_field(uint32_t length) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8)
    out += static_cast<char>((length >> shift) & 0xFF);
  return out;
}

std::string frame(std::string_view body) {
  std::string out = length_field(static_cast<uint32_t>(body.size()));
  out += body;
  return out;
}

std::string unframe(std::string_view bytes, std::string* body) {
  if (bytes.empty())
    return "no reply";
  if (bytes.size() < 4)
    return "short frame: " + std::to_string(bytes.size()) + " bytes, no whole length field";
  const size_t length = frame_length(reinterpret_cast<const unsigned char*>(bytes.data()));
  const size_t came = bytes.size() - 4;
  if (came < length)
    return "bad length: announces " + std::to_string(length) + " bytes, " + std::to_string(came) + " came";
  if (came > length)
    return std::to_string(came - length) + " bytes after the frame";
  body->assign(bytes.substr(4));
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool send_message(const Reply& reply, int fd) {
  // One buffer, one write: the browser sees the frame whole or not at all, and
  // there is no stream buffer left to flush.
  return write_all(fd, frame(reply_json(reply)));
}

}  // namespace tolvane
