// Case in ASCII only: the configuration keys, the quiet switch, the screen's
// paths and the keys are compared and shown the same under any locale.
#pragma once

#include <string>

namespace tarnsift {

constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII letters upper-cased; other bytes as they are.
inline std::string UpperAscii(std::string text) {
  for (char& c : text) c = UpperAscii(c);
  return text;
}

}  // namespace tarnsift
