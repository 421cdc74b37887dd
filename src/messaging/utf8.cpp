/*
 * Checks and decodes UTF-8 one sequence at a time; valid_utf8 steps through its input by the
 * lengths decode_utf8 returns and stops at the first 0.
 */
#include "messaging/utf8.h"

namespace tolvane {

size_t decode_utf8(std::string_view bytes, char32_t* c) {
  if (bytes.empty())
    return 0;
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = at(0);
  if (lead < 0x80) {
    *c = lead;
    return 1;
  }
  size_t length;
  char32_t value, least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, since `at` checks no bounds.
  if (bytes.size() < length)
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80)
      return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (at(i) & 0x3F);
  }
  // `least` refuses overlong forms the lead byte lets through: E0 80 80 decodes to 0, below 0x800.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  *c = value;
  return length;
}

bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the whole of every real command; skip them a byte at a time
    // without the general decoder.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    size_t length = decode_utf8(bytes.substr(i), &c);
    if (length == 0)
      return false;
    i += length;
  }
  return true;
}

}  // namespace tolvane
