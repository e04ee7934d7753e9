/*
 * Scores a byte by its place in a fixed string, else by its class.
 */
#include "filter/search/byte_commonness.h"

#include <cstring>

namespace tarnsift::filter {

int ByteCommonness(unsigned char c) {
  static const char kByFrequency[] = " etaoinsrhldcumfpgwybvkxjqz0123456789*-=.:,()/";
  // strchr matches the terminator for byte 0, which must score 50 instead.
  if (const char* at = std::strchr(kByFrequency, c); at != nullptr && c != 0) {
    return 200 - static_cast<int>(at - kByFrequency);
  }
  if (c >= 'A' && c <= 'Z') return 100;
  return c < 0x80 ? 50 : 10;
}

}  // namespace tarnsift::filter
