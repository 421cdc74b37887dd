// Arbitrary bytes, as stdin would bring them, through the launcher's own path
// from frame reading to the command word or no message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "messaging/channel.h"

namespace {

// Aborts with what failed, so that libFuzzer keeps the input that broke it.
void check(bool holds, const char* what) {
  if (holds)
    return;
  std::fprintf(stderr, "fuzz_message: failed: %s\n", what);
  std::abort();
}


// UTF-8 by the letter of RFC 3629, written apart from the launcher's decoder so
// that the two check each other.
bool strict_utf8(std::string_view s) {
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto in = [&](size_t k, unsigned lo, unsigned hi) { return k < s.size() && byte(k) >= lo && byte(k) <= hi; };
  while (i < s.size()) {
    unsigned char b = byte(i);
    if (b <= 0x7F) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF && in(i + 1, 0x80, 0xBF)) {
      i += 2;
    } else if (b == 0xE0 && in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF)) {
      i += 3;
    } else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(i + 1, 0x80, 0xBF) &&
               in(i + 2, 0x80, 0xBF)) {
      i += 3;
    } else if (b == 0xED && in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF)) {
      i += 3;
    } else if (b == 0xF0 && in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
      i += 4;
    } else if (b >= 0xF1 && b <= 0xF3 && in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) &&
               in(i + 3, 0x80, 0xBF)) {
      i += 4;
    } else if (b == 0xF4 && in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  // Hands the input out in pieces of varying size, as a pipe may, and counts
  // what the reader asked for.
  size_t consumed = 0;
  size_t calls = 0;
  tolvane::ByteSource source = [&](char* buf, size_t count) -> size_t {
    size_t piece = std::min({count, size - consumed, size_t{1} + (calls++ * 7) % 61});
    std::copy(bytes + consumed, bytes + consumed + piece, buf);
    consumed += piece;
    return piece;
  };
  std::optional<std::string> body = tolvane::read_frame_body(source);
  if (size < 4) {
    check(!body, "no body without a whole length field");
    return 0;
  }
  check(bool(body), "a body after a whole length field");
  const size_t announced = tolvane::frame_length(data);
  check(consumed == 4 + std::min(announced, size - 4), "nothing read past the announced body");
  check(*body == std::string_view(bytes + 4, consumed - 4), "the body is the bytes that came");
  check(body->capacity() <= std::max<size_t>(8192, 2 * body->size() + 64), "memory follows the bytes that came");

  std::optional<tolvane::Message> message = tolvane::decode_message(*body);
  const bool readable = strict_utf8(*body) && body->compare(0, 3, "\xEF\xBB\xBF") != 0 &&
                        body->find('\0') == std::string::npos;
  if (!readable) {
    check(!message, "no message from a body that is not UTF-8, has a byte-order mark or a NUL");
    return 0;
  }
  // The same body read as a whole document must agree on every count.
  nlohmann::json document = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || document.is_null()) {
    check(!message, "no message where the document reader finds none, or null");
    return 0;
  }
  check(bool(message), "a message where the document reader finds one");
  std::optional<std::string> word;
  if (document.is_object() && document.contains("command") && document["command"].is_string())
    word = document["command"].get<std::string>();
  check(message->command == word, "the same command word as the document reader");
  return 0;
}
