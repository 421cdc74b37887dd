#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::install_host {

/// The nesting of arrays and objects at which Chromium's JSON reader fails
/// (kAbsoluteMaxDepth in base/json/json_common.h): 199 levels read, 200 do not.
constexpr int CHROMIUM_JSON_DEPTH = 200;

/// A host manifest's text read as Chromium reads one: JSONFileValueDeserializer
/// with its default JSON_PARSE_CHROMIUM_EXTENSIONS (base/json/json_reader.h):
/// RFC 8259 JSON, plus comments, raw CR and LF in strings and \xNN escapes, a
/// leading byte-order mark, nesting below CHROMIUM_JSON_DEPTH, numbers that
/// are finite doubles, valid UTF-8 and no lone surrogate. The value, or absent
/// with *why (where, and what) when Chromium refuses the text.
std::optional<nlohmann::json> read_as_chromium(std::string_view text, std::string* why);

/// The nesting past which this check does not follow JSON.parse, which has no
/// limit of its own: the reader's recursion is bounded by it, not by the
/// stack, with room to spare under the sanitizers' larger frames and on a
/// thread's smaller stack.
constexpr int JAVASCRIPT_DEPTH_READ = 1000;

/// Whether a reply body is JSON to the extension's JavaScript: the bytes
/// decoded as UTF-8 with U+FFFD for what is not, then JSON.parse's grammar
/// (ECMA-262's JSON text: no byte-order mark, no comments, no raw control
/// characters in strings, numbers of any size, lone surrogate escapes
/// allowed). False with *why when JSON.parse would throw; false too, with
/// *beyond set (when given), for a text nested deeper than
/// JAVASCRIPT_DEPTH_READ, whose answer this check does not know.
bool parses_as_javascript(std::string_view body, std::string* why, bool* beyond = nullptr);

/// The value of `text` as JSON.parse gives it (parses_as_javascript's rules),
/// with U+FFFD for a lone surrogate and for what is not UTF-8, and Infinity
/// for a number beyond a double; absent with *why (and *beyond) where
/// parses_as_javascript is false.
std::optional<nlohmann::json> read_as_javascript(std::string_view text, std::string* why, bool* beyond = nullptr);

/// `bytes` as a browser decodes a reply before JSON.parse: UTF-8, with U+FFFD
/// for each byte that is not part of a valid sequence.
std::string decoded_utf8(std::string_view bytes);

/// `text` without a leading byte-order mark, as Firefox's TextDecoder drops
/// it from a manifest and from a reply (Firefox ESR 153 takes both with one).
std::string without_bom(const std::string& text);

}  // namespace tolvane::install_host
