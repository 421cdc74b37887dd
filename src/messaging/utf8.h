#pragma once

#include <string_view>

namespace tolvane {

/// Decodes the one UTF-8 sequence at the start of `bytes` into *c and returns its
/// length; 0 when it is not a valid sequence (overlong, surrogate, beyond
/// U+10FFFF, cut short or a stray continuation byte).
size_t decode_utf8(std::string_view bytes, char32_t* c);

/// Whether `bytes` is wholly valid UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace tolvane
