#include "filter/chunk_bytes.h"

#include <cstring>

namespace tarnsift::filter {

void OutputBytes::Reset(std::size_t input_size) {
  // A line of n bytes takes at least n + 1 input bytes (n for an unended last
  // line) and n + 2 output bytes.
  const std::size_t need = 2 * input_size + 2;
  if (capacity_ < need) {
    data_.reset(new char[need]);
    capacity_ = need;
  }
  size_ = 0;
  lines_ = 0;
  stretches_.clear();
}

void OutputBytes::AppendLine(const char* data, std::size_t size, std::int64_t line) {
  std::memcpy(data_.get() + size_, data, size);
  data_[size_ + size] = '\r';
  data_[size_ + size + 1] = '\n';
  size_ += size + 2;
  Extend(line, 1, std::memchr(data, '\n', size) != nullptr);
}

}  // namespace tarnsift::filter
