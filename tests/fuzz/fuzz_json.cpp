// Arbitrary bytes through the check's two JSON readers, and the value
// JSON.parse makes of them through the writer that shows it as the
// extension's script holds it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/install_host/json_rules.h"

namespace {

// Aborts with what failed, so that libFuzzer keeps the input that broke it.
void check(bool holds, const char* what) {
  if (holds)
    return;
  std::fprintf(stderr, "fuzz_json: failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane::install_host;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (!read_as_chromium(input, &why))
    check(!why.empty(), "a text Chromium refuses says why");
  why.clear();
  const auto value = read_as_javascript(input, &why);
  if (!value) {
    check(!why.empty(), "a text JSON.parse refuses says why");
    return 0;
  }
  // What the writer shows is JSON once more, but where a number is
  // Infinity, and reads back to the same text: nothing lost, nothing moved.
  const std::string shown = javascript_text(*value);
  why.clear();
  const auto again = read_as_javascript(shown, &why);
  if (!again) {
    check(shown.find("Infinity") != std::string::npos, "the text shown reads back as JSON");
    return 0;
  }
  check(javascript_text(*again) == shown, "the text shown reads back to itself");
  return 0;
}
