// Which code points may appear unescaped in quoted text.
#pragma once

namespace twa {

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Spaces other than U+0020, line and paragraph separators,
// format characters (such as the bidirectional overrides), controls,
// private-use and unassigned code points are not printable.
bool IsPrint(char32_t r);

}  // namespace twa
