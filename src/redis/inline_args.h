// Splitting an inline request line (a request not in RESP array form) into
// arguments the way the Redis server does: blanks separate arguments, double
// quotes take C-like escapes, single quotes take \' only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace twa::redis {

enum class InlineSplit { kOk, kUnbalanced };

// Splits one line, without its "\n" or "\r\n" terminator, into *args
// (cleared first). Blanks are space, tab, CR, LF, VT and FF; an unquoted
// argument ends at space, tab, CR or LF only, as the server's splitter does.
// A closing quote not followed by a blank or the end of the line, or a quote
// never closed, gives kUnbalanced (the server answers "Protocol error:
// unbalanced quotes in request" and closes the connection) and leaves *args
// empty. The line ends at its first NUL byte, as the server's splitter reads
// a C string (the server's search for the line's end stops at a NUL too, so
// it never splits such a line). An empty or blank line gives no arguments.
InlineSplit SplitInlineArgs(std::string_view line, std::vector<std::string>* args);

}  // namespace twa::redis
