// An arbitrary byte string as a reply's text member, through the launcher's
// own writer and framing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "messaging/channel.h"
#include "messaging/reply.h"
#include "messaging/utf8.h"


namespace {

// Aborts with what failed, so that libFuzzer keeps the input that broke it.
void check(bool holds, const char* what) {
  if (holds)
    return;
  std::fprintf(stderr, "fuzz_reply: failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  tolvane::Reply reply{{{"ok", tolvane::boolean(false)},
                        {"error", tolvane::text(input)},
                        {"pid", tolvane::integer(static_cast<long long>(size) - 3)}}};
  const std::string out = tolvane::frame(tolvane::reply_json(reply));
  std::string body;
  check(tolvane::unframe(out, &body).empty(), "the length field is the body's length");
  for (unsigned char c : body)
    check(c >= 0x20 && c <= 0x7E, "the body is printable ASCII");
  if (!tolvane::valid_utf8(input))
    return 0;  // stray bytes become lone surrogates, which JSON readers may refuse
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  check(!parsed.is_discarded(), "the body parses back");
  check(parsed.is_object() && parsed.size() == 3, "three members");
  auto member = parsed.begin();
  check(member.key() == "ok" && member.value() == false, "ok first");
  ++member;
  check(member.key() == "error" && member.value().is_string() && member.value().get<std::string>() == input, "error second, the same text");
  ++member;
  check(member.key() == "pid" && member.value() == static_cast<long long>(size) - 3, "pid third");
  return 0;
}
