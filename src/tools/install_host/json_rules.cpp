#include "tools/install_host/json_rules.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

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

// One grammar, two dialects: Chromium's reader and JavaScript's JSON.parse.
// The containers still open are kept on a stack of the reader's own, not the
// thread's: JSON.parse has no bound on nesting (V8's and SpiderMonkey's
// parsers are not recursive either), and the stack's memory is linear in the
// text.
template <class Json>
struct Reader {
  std::string_view s;
  bool chromium;  // else JSON.parse
  size_t at = 0;
  std::string why;

  // A container still open: its value so far, the key whose value is being
  // read, and (JSON.parse's objects) where each key stands, so that a key
  // given again keeps its place and takes the later value.
  struct Open {
    Json value;
    std::string key;
    std::unique_ptr<std::unordered_map<std::string, size_t>> places;  // made at its first key
    // An ordered object's members until it closes. The ordered map is a
    // vector of pairs whose key is const, so it copies, not moves, what it
    // holds each time it grows: a deep member copied is a recursion as deep
    // as the member. These pairs move; the map is filled once, at its size.
    std::vector<std::pair<std::string, Json>> members;
  };

  // The container `o` closed: its value, whole.
  Json closed(Open& o) {
    if constexpr (!std::is_same_v<Json, nlohmann::json>) {
      if (o.value.is_object()) {
        auto& object = o.value.template get_ref<typename Json::object_t&>();
        object.reserve(o.members.size());
        for (auto& [name, member] : o.members)
          object.emplace_back(std::move(name), std::move(member));
      }
    }
    return std::move(o.value);
  }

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

  bool number(Json* out) {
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
        // Without JSON_REPLACE_INVALID_CHARACTERS, Chromium refuses a lone
        // surrogate; a JavaScript string holds one, kept here in its
        // three-byte form (WTF-8).
        if (chromium && cp >= 0xD800 && cp <= 0xDFFF)
          return fail("a lone surrogate escape");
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

  // A value that holds no other: text, number, true, false or null.
  bool scalar(Json* out) {
    const char c = s[at];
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

  // An object's key and its ':', into *key.
  bool key(std::string* key) {
    key->clear();
    if (!skip_space())
      return false;
    if (at >= s.size() || s[at] != '"')
      return fail("a key that is not a text");
    if (!string(key) || !skip_space())
      return false;
    if (at >= s.size() || s[at] != ':')
      return fail("a key without its ':'");
    ++at;
    return true;
  }

  // `item` into the object `o` under its key: a key given twice keeps the
  // later value (Chromium's reader and JSON.parse alike), and in JSON.parse
  // its first place (CreateDataProperty on a property that exists).
  void put(Open& o, Json&& item) {
    if constexpr (std::is_same_v<Json, nlohmann::json>) {
      o.value[o.key] = std::move(item);
    } else {
      if (!o.places)
        o.places = std::make_unique<std::unordered_map<std::string, size_t>>();
      const auto [place, fresh] = o.places->emplace(o.key, o.members.size());
      if (fresh)
        o.members.emplace_back(o.key, std::move(item));
      else
        o.members[place->second].second = std::move(item);
    }
  }

  bool whole(Json* out) {
    std::vector<Open> open;
    Json item;
    for (;;) {
      // A value begins.
      if (!skip_space())
        return false;
      if (at >= s.size())
        return fail("the end where a value belongs");
      const char c = s[at];
      if (c == '{' || c == '[') {
        // StackMarker::IsTooDeep: the container that reaches the limit fails.
        if (chromium && open.size() + 1 >= static_cast<size_t>(CHROMIUM_JSON_DEPTH))
          return fail("nesting " + std::to_string(CHROMIUM_JSON_DEPTH) + " levels deep");
        ++at;
        open.push_back({c == '{' ? Json::object() : Json::array(), {}, {}, {}});
        if (!skip_space())
          return false;
        if (at >= s.size() || s[at] != (c == '{' ? '}' : ']')) {
          if (c == '{' && !key(&open.back().key))
            return false;
          continue;  // its first value
        }
        ++at;
        item = closed(open.back());
        open.pop_back();
      } else if (!scalar(&item)) {
        return false;
      }
      // `item` is whole: it is the text's value, or joins the container it
      // stands in, which may close in turn.
      for (;;) {
        if (open.empty()) {
          *out = std::move(item);
          if (!skip_space())
            return false;
          return at == s.size() || fail("more after the value");
        }
        Open& top = open.back();
        const bool list = top.value.is_array();
        if (list)
          top.value.push_back(std::move(item));
        else
          put(top, std::move(item));
        if (!skip_space())
          return false;
        if (at < s.size() && s[at] == ',') {
          ++at;
          if (!list && !key(&top.key))
            return false;
          break;  // the next value
        }
        if (at >= s.size() || s[at] != (list ? ']' : '}'))
          return fail(list ? "a list without its ',' or ']'" : "an object without its ',' or '}'");
        ++at;
        item = closed(top);
        open.pop_back();
      }
    }
  }
};

// The shortest decimal digits that read back as `x` (finite, above 0), and
// the exponent n with x = 0.DIGITS × 10^n: ECMA-262's k digits and n.
std::string shortest_digits(double x, int* n) {
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, x);
    if (std::strtod(buf, nullptr) == x)
      break;
  }
  std::string digits;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (is_digit(*p))
      digits += *p;
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();
  *n = std::atoi(p + 1) + 1;
  return digits;
}

// A key that is an array index (a canonical decimal below 2^32 - 1), which
// JavaScript lists before any other key, in the order of their values.
bool is_array_index(const std::string& key, uint32_t* value) {
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0'))
    return false;
  uint64_t v = 0;
  for (char c : key) {
    if (!is_digit(c))
      return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v >= 0xFFFFFFFFull)
    return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// `text` as JSON.stringify quotes a string (QuoteJSONString, well-formed:
// a lone surrogate as its \u escape).
void append_quoted(std::string* out, const std::string& text) {
  static const char HEX[] = "0123456789abcdef";
  *out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': *out += "\\\""; continue;
      case '\\': *out += "\\\\"; continue;
      case '\b': *out += "\\b"; continue;
      case '\f': *out += "\\f"; continue;
      case '\n': *out += "\\n"; continue;
      case '\r': *out += "\\r"; continue;
      case '\t': *out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      *out += "\\u00";
      *out += HEX[c >> 4];
      *out += HEX[c & 0xF];
      continue;
    }
    if (c == 0xED && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
      const unsigned cp = 0xD000 | (static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6 |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      *out += "\\u";
      *out += HEX[cp >> 12];
      *out += HEX[(cp >> 8) & 0xF];
      *out += HEX[(cp >> 4) & 0xF];
      *out += HEX[cp & 0xF];
      i += 2;
      continue;
    }
    *out += static_cast<char>(c);
  }
  *out += '"';
}

void append_scalar(std::string* out, const nlohmann::ordered_json& v) {
  if (v.is_string())
    append_quoted(out, v.get_ref<const std::string&>());
  else if (v.is_boolean())
    *out += v.get<bool>() ? "true" : "false";
  else if (v.is_number())
    *out += javascript_number(v.get<double>());
  else
    *out += "null";
}

}  // namespace

std::optional<nlohmann::json> read_as_chromium(std::string_view text, std::string* why) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);
  Reader<nlohmann::json> reader{text, true, 0, {}};
  nlohmann::json value;
  if (!reader.whole(&value)) {
    *why = reader.why;
    return std::nullopt;
  }
  return value;
}

std::optional<nlohmann::ordered_json> read_as_javascript(std::string_view text, std::string* why) {
  Reader<nlohmann::ordered_json> reader{text, false, 0, {}};
  nlohmann::ordered_json value;
  if (!reader.whole(&value)) {
    *why = reader.why;
    return std::nullopt;
  }
  return value;
}

bool parses_as_javascript(std::string_view body, std::string* why) {
  return read_as_javascript(body, why).has_value();
}

std::string javascript_number(double x) {
  if (std::isnan(x))
    return "NaN";
  if (std::isinf(x))
    return x < 0 ? "-Infinity" : "Infinity";
  if (x == 0)
    return "0";  // -0 too
  if (x < 0)
    return std::string(1, '-').append(javascript_number(-x));
  // Number::toString (ECMA-262 6.1.6.1.20), radix 10.
  int n = 0;
  const std::string d = shortest_digits(x, &n);
  const int k = static_cast<int>(d.size());
  std::string out;
  if (k <= n && n <= 21) {
    out = d;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = d.substr(0, static_cast<size_t>(n));
    out += '.';
    out += d.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += d;
  } else {
    out = d.substr(0, 1);
    if (k > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::string javascript_text(const nlohmann::ordered_json& value) {
  // Iterative, as the reader is: a value as deep as JSON.parse reads it.
  struct Step {
    const nlohmann::ordered_json* value;
    std::vector<size_t> order;  // an object's members in JavaScript's order
    size_t next = 0;
  };
  std::string out;
  std::vector<Step> steps;
  const auto enter = [&](const nlohmann::ordered_json& v) {
    if (!v.is_structured()) {
      append_scalar(&out, v);
      return;
    }
    Step step{&v, {}, 0};
    if (v.is_object()) {
      const auto& members = v.get_ref<const nlohmann::ordered_json::object_t&>();
      std::vector<std::pair<uint32_t, size_t>> indices;
      std::vector<size_t> others;
      for (size_t i = 0; i < members.size(); ++i) {
        uint32_t index = 0;
        if (is_array_index(members.begin()[i].first, &index))
          indices.emplace_back(index, i);
        else
          others.push_back(i);
      }
      std::sort(indices.begin(), indices.end());
      for (const auto& [index, i] : indices)
        step.order.push_back(i);
      step.order.insert(step.order.end(), others.begin(), others.end());
    }
    out += v.is_object() ? '{' : '[';
    steps.push_back(std::move(step));
  };
  enter(value);
  while (!steps.empty()) {
    Step& top = steps.back();
    const bool object = top.value->is_object();
    const size_t size = object ? top.order.size() : top.value->size();
    if (top.next == size) {
      out += object ? '}' : ']';
      steps.pop_back();
      continue;
    }
    if (top.next > 0)
      out += ',';
    const size_t i = top.next++;
    if (!object) {
      enter((*top.value)[i]);  // may grow `steps`: `top` is not used after
      continue;
    }
    const auto& member = top.value->get_ref<const nlohmann::ordered_json::object_t&>().begin()[top.order[i]];
    append_quoted(&out, member.first);
    out += ':';
    enter(member.second);
  }
  return out;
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
