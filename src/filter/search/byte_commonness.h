// How common a byte is in log text, for the searches that choose the rarest
// bytes of a pattern when no sample of the text is at hand. Knows nothing of
// patterns or of how they are searched.
#pragma once

namespace tarnsift::filter {

// Higher for more common: blanks, lower-case letters, digits and the
// punctuation of separator lines first.
int ByteCommonness(unsigned char c);

}  // namespace tarnsift::filter
