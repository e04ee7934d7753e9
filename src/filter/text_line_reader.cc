#include "filter/text_line_reader.h"

namespace tarnsift::filter {

TextLineReader::TextLineReader(const std::string& path, FailureKind missing_kind,
                               std::size_t block_size)
    : scanner_(path, missing_kind, block_size), fd_(scanner_.descriptor()) {}

TextLineReader::~TextLineReader() = default;

bool TextLineReader::AtEnd() { return scanner_.AtEnd(); }

bool TextLineReader::ReadLine(std::string& line) {
  ScannedLine scanned;
  if (!scanner_.Next(scanned)) return false;
  line.assign(scanned.data, scanned.size);
  return true;
}

}  // namespace tarnsift::filter
