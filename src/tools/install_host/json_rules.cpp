#include "tools/install_host/json_rules.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tolvane::install_host {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string* out, unsigned long cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at `at`, or 0 (RFC 3629: no
// overlong form, no surrogate, nothing past U+10FFFF).
size_t utf8_length(std::string_view s, size_t at) {
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c = b(at);
  const auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
  if (c < 0x80)
    return 1;
  if (c >= 0xC2 && c <= 0xDF)
    return cont(at + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned d = b(at + 1);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F))
      return 0;
    return cont(at + 1) && cont(at + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned d = b(at + 1);
    if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
      return 0;
    return cont(at + 1) && cont(at + 2) && cont(at + 3) ? 4 : 0;
  }
  return 0;
}

// One grammar, two dialects: Chromium's reader (building the value) and
// JavaScript's JSON.parse (only judging). Recursive descent over bytes.
struct Reader {
  std::string_view s;
  bool chromium;  // else JSON.parse
  size_t at = 0;
  int depth = 0;
  std::string why;
  bool beyond = false;  // JSON.parse's dialect: nested deeper than this reader follows

  bool fail(const std::string& what) {
    if (why.empty())
      why = what + " at byte " + std::to_string(at);
    return false;
  }

  bool skip_space() {
    for (;;) {
      while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r'))
        ++at;
      if (!chromium || at + 1 >= s.size() || s[at] != '/')
        return true;
      if (s[at + 1] == '/') {
        while (at < s.size() && s[at] != '\n' && s[at] != '\r')
          ++at;
      } else if (s[at + 1] == '*') {
        const size_t end = s.find("*/", at + 2);
        if (end == std::string_view::npos)
          return fail("a comment that never ends");
        at = end + 2;
      } else {
        return true;
      }
    }
  }

  bool literal(std::string_view word) {
    if (s.substr(at, word.size()) != word)
      return fail("an unexpected character");
    at += word.size();
    return true;
  }

  bool number(nlohmann::json* out) {
    const size_t begin = at;
    if (at < s.size() && s[at] == '-')
      ++at;
    if (at >= s.size() || !is_digit(s[at]))
      return fail("a number without digits");
    if (s[at] == '0')
      ++at;
    else
      while (at < s.size() && is_digit(s[at]))
        ++at;
    bool whole = true;
    if (at < s.size() && s[at] == '.') {
      whole = false;
      ++at;
      if (at >= s.size() || !is_digit(s[at]))
        return fail("a number with no digit after its point");
      while (at < s.size() && is_digit(s[at]))
        ++at;
    }
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
      whole = false;
      ++at;
      if (at < s.size() && (s[at] == '+' || s[at] == '-'))
        ++at;
      if (at >= s.size() || !is_digit(s[at]))
        return fail("a number with no digit in its exponent");
      while (at < s.size() && is_digit(s[at]))
        ++at;
    }
    const std::string text(s.substr(begin, at - begin));
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    if (!chromium) {
      *out = value;  // JSON.parse takes any magnitude, Infinity included
      return true;
    }
    if (!std::isfinite(value))
      return fail("a number too large for a double");
    if (whole && std::abs(value) <= 2147483647.0)
      *out = static_cast<int>(value);
    else
      *out = value;
    return true;
  }

  bool string(std::string* out) {
    ++at;  // the opening quote
    for (;;) {
      if (at >= s.size())
        return fail("a text that never ends");
      const unsigned char c = static_cast<unsigned char>(s[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c == '\\') {
        if (!escape(out))
          return false;
        continue;
      }
      if (c < 0x20) {
        // JSON_ALLOW_NEWLINES_IN_STRINGS: exactly CR and LF.
        if (!chromium || (c != '\n' && c != '\r'))
          return fail("a control character inside a text");
        *out += static_cast<char>(c);
        ++at;
        continue;
      }
      if (c < 0x80) {
        *out += static_cast<char>(c);
        ++at;
        continue;
      }
      // JSON.parse meets a decoded text: what is not UTF-8 is U+FFFD there,
      // and any character other than a control one may stand in a string.
      const size_t n = utf8_length(s, at);
      if (n == 0) {
        if (chromium)
          return fail("bytes that are not UTF-8");
        out->append("\xEF\xBF\xBD");
        ++at;
        continue;
      }
      out->append(s.substr(at, n));
      at += n;
    }
  }

  bool escape(std::string* out) {
    if (at + 1 >= s.size())
      return fail("an escape cut short");
    const char e = s[at + 1];
    at += 2;
    switch (e) {
      case '"': *out += '"'; return true;
      case '\\': *out += '\\'; return true;
      case '/': *out += '/'; return true;
      case 'b': *out += '\b'; return true;
      case 'f': *out += '\f'; return true;
      case 'n': *out += '\n'; return true;
      case 'r': *out += '\r'; return true;
      case 't': *out += '\t'; return true;
      case 'x': {
        // JSON_ALLOW_X_ESCAPES: two hex digits, a code point below U+0100.
        if (!chromium)
          break;
        const int hi = at < s.size() ? hex_value(s[at]) : -1, lo = at + 1 < s.size() ? hex_value(s[at + 1]) : -1;
        if (hi < 0 || lo < 0)
          return fail("a \\x escape without two hex digits");
        at += 2;
        append_utf8(out, static_cast<unsigned long>(hi * 16 + lo));
        return true;
      }
      case 'u': {
        unsigned long cp = 0;
        if (!hex4(&cp))
          return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(at, 2) == "\\u") {
          const size_t mark = at;
          at += 2;
          unsigned long low = 0;
          if (!hex4(&low))
            return false;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            return true;
          }
          at = mark;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Without JSON_REPLACE_INVALID_CHARACTERS, Chromium refuses a lone
          // surrogate; JavaScript strings may hold one.
          if (chromium)
            return fail("a lone surrogate escape");
          out->append("\xEF\xBF\xBD");
          return true;
        }
        append_utf8(out, cp);
        return true;
      }
      default:
        break;
    }
    at -= 2;
    return fail("an escape that is not JSON's");
  }

  bool hex4(unsigned long* cp) {
    *cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = at < s.size() ? hex_value(s[at]) : -1;
      if (v < 0)
        return fail("a \\u escape without four hex digits");
      *cp = *cp * 16 + static_cast<unsigned long>(v);
      ++at;
    }
    return true;
  }

  bool value(nlohmann::json* out) {
    if (!skip_space())
      return false;
    if (at >= s.size())
      return fail("the end where a value belongs");
    const char c = s[at];
    if (c == '{' || c == '[') {
      // StackMarker::IsTooDeep: the container that reaches the limit fails.
      if (chromium && ++depth >= CHROMIUM_JSON_DEPTH)
        return fail("nesting " + std::to_string(CHROMIUM_JSON_DEPTH) + " levels deep");
      if (!chromium && ++depth > JAVASCRIPT_DEPTH_READ) {
        beyond = true;
        return fail("nesting deeper than the " + std::to_string(JAVASCRIPT_DEPTH_READ) + " levels this check reads");
      }
      const bool ok = c == '{' ? object(out) : array(out);
      --depth;
      return ok;
    }
    if (c == '"') {
      std::string text;
      if (!string(&text))
        return false;
      *out = std::move(text);
      return true;
    }
    if (c == 't' && literal("true")) {
      *out = true;
      return true;
    }
    if (c == 'f' && literal("false")) {
      *out = false;
      return true;
    }
    if (c == 'n' && literal("null")) {
      *out = nullptr;
      return true;
    }
    if (c == '-' || is_digit(c))
      return number(out);
    return fail("an unexpected character");
  }

  bool object(nlohmann::json* out) {
    *out = nlohmann::json::object();
    ++at;
    if (!skip_space())
      return false;
    if (at < s.size() && s[at] == '}') {
      ++at;
      return true;
    }
    for (;;) {
      if (!skip_space())
        return false;
      if (at >= s.size() || s[at] != '"')
        return fail("a key that is not a text");
      std::string key;
      if (!string(&key) || !skip_space())
        return false;
      if (at >= s.size() || s[at] != ':')
        return fail("a key without its ':'");
      ++at;
      nlohmann::json item;
      if (!value(&item) || !skip_space())
        return false;
      (*out)[key] = std::move(item);  // a key given twice: the last wins
      if (at < s.size() && s[at] == ',') {
        ++at;
        continue;
      }
      if (at < s.size() && s[at] == '}') {
        ++at;
        return true;
      }
      return fail("an object without its ',' or '}'");
    }
  }

  bool array(nlohmann::json* out) {
    *out = nlohmann::json::array();
    ++at;
    if (!skip_space())
      return false;
    if (at < s.size() && s[at] == ']') {
      ++at;
      return true;
    }
    for (;;) {
      nlohmann::json item;
      if (!value(&item) || !skip_space())
        return false;
      out->push_back(std::move(item));
      if (at < s.size() && s[at] == ',') {
        ++at;
        continue;
      }
      if (at < s.size() && s[at] == ']') {
        ++at;
        return true;
      }
      return fail("a list without its ',' or ']'");
    }
  }

  bool whole(nlohmann::json* out) {
    if (!value(out) || !skip_space())
      return false;
    if (at != s.size())
      return fail("more after the value");
    return true;
  }
};

}  // namespace

std::optional<nlohmann::json> read_as_chromium(std::string_view text, std::string* why) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);
  Reader reader{text, true, 0, 0, {}};
  nlohmann::json value;
  if (!reader.whole(&value)) {
    *why = reader.why;
    return std::nullopt;
  }
  return value;
}

std::optional<nlohmann::json> read_as_javascript(std::string_view text, std::string* why, bool* beyond) {
  Reader reader{text, false, 0, 0, {}};
  nlohmann::json value;
  if (!reader.whole(&value)) {
    *why = reader.why;
    if (beyond)
      *beyond = reader.beyond;
    return std::nullopt;
  }
  return value;
}

bool parses_as_javascript(std::string_view body, std::string* why, bool* beyond) {
  return read_as_javascript(body, why, beyond).has_value();
}

std::string without_bom(const std::string& text) {
  return text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
}

std::string decoded_utf8(std::string_view bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = utf8_length(bytes, at);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    out.append(bytes.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace tolvane::install_host
