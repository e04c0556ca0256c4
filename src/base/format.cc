/*
 * Expands a format string against an array of type-erased arguments and appends the text to the
 * caller's string. AppendFormatArgs parses each verb into a FmtSpec and passes the next argument
 * to FormatArg, which picks a writer by the argument's kind. A writer first appends its text
 * unpadded, then Pad widens what was added since a remembered start offset, so text already in the
 * string stays untouched. Vectors and maps arrive as callbacks that call FormatArg again for their
 * elements. Arguments only point at the caller's values, which must outlive the call.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/printable.h"

namespace twa {
namespace {

// Widens the text from start to the end of out up to spec.width, counted in bytes. The minus flag
// wins over zero, and zeros are used only when the caller says the text is numeric, so words such
// as NaN get blanks.
void Pad(std::string& out, size_t start, const FmtSpec& spec, bool numeric) {
  size_t len = out.size() - start;
  // The sign test must come first: a width of -1 means none, and cast to size_t it would be huge.
  if (spec.width < 0 || len >= static_cast<size_t>(spec.width)) return;
  size_t n = spec.width - len;
  if (spec.minus) {
    out.append(n, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after a sign.
    size_t at = start;
    // Stepping over the sign turns -42 under %05d into -0042 rather than 00-42.
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
    out.insert(at, n, '0');
  } else {
    out.insert(start, n, ' ');
  }
}

void AppendUint(std::string& out, uint64_t v, int base, bool upper) {
  // The longest result is 64 binary digits, so 72 bytes hold a value in any base used here.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  if (upper)
    for (char* p = buf; p < r.ptr; ++p) *p = static_cast<char>(toupper(*p));
  out.append(buf, r.ptr);
}

// Sign and magnitude come separately, so the most negative int64_t, whose magnitude does not fit
// that type, prints correctly.
void FormatInteger(std::string& out, bool neg, uint64_t mag, const FmtSpec& spec) {
  size_t start = out.size();
  if (neg)
    out += '-';
  else if (spec.plus)
    out += '+';
  else if (spec.space)
    out += ' ';
  switch (spec.verb) {
    case 'x':
      if (spec.sharp) out += "0x";
      AppendUint(out, mag, 16, false);
      break;
    case 'X':
      if (spec.sharp) out += "0X";
      AppendUint(out, mag, 16, true);
      break;
    case 'o':
      if (spec.sharp) out += '0';
      AppendUint(out, mag, 8, false);
      break;
    case 'b':
      AppendUint(out, mag, 2, false);
      break;
    default:
      AppendUint(out, mag, 10, false);
  }
  // Precision is a minimum digit count that leaves out the sign. For -7 under %.3d there is one
  // digit, so two zeros go in before it, giving -007.
  if (spec.prec >= 0) {
    size_t digits = out.size() - start - (neg || spec.plus || spec.space ? 1 : 0);
    if (static_cast<size_t>(spec.prec) > digits)
      out.insert(out.size() - digits, spec.prec - digits, '0');
  }
  // An explicit precision switches off zero padding: -7 under %06.3d becomes two blanks and -007.
  Pad(out, start, spec, spec.prec < 0);
}

void AppendHexBytes(std::string& out, std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

// Decodes one UTF-8 sequence; returns its length, or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = s[i];
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected before its continuation bytes are read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. The bytes C0 80 decode to 0,
  // which is below 0x80, so they are invalid. *cp is written only on success.
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero value:
// value = 0.d1d2d3... * 10^dp.
void ShortestDigits(double v, std::string* digits, int* dp) {
  // For 1500 to_chars yields 1.5e+03, so the digits become "15" and *dp becomes 4, that is 0.15 *
  // 10^4.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // The copy gives atoi the terminating zero that a string_view lacks; atoi accepts the leading
  // plus or minus.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits->clear();
  for (char c : mant)
    if (c != '.') *digits += c;
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp + 1;
}

void FormatFloat(std::string& out, double v, const FmtSpec& spec) {
  size_t start = out.size();
  if (std::isnan(v)) {
    out += "NaN";
    Pad(out, start, spec, false);
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    Pad(out, start, spec, false);
    return;
  }
  // signbit, unlike a comparison with zero, also sees the sign of -0.0, which prints as -0.
  bool neg = std::signbit(v);
  if (neg)
    out += '-';
  else if (spec.plus)
    out += '+';
  else if (spec.space)
    out += ' ';
  double a = std::fabs(v);
  char buf[512];
  char verb = spec.verb;
  if (verb == 'f' || verb == 'F') {
    int prec = spec.prec < 0 ? 6 : spec.prec;
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, prec);
    out.append(buf, r.ptr);
  } else if ((verb == 'e' || verb == 'E') && spec.prec >= 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, spec.prec);
    out.append(buf, r.ptr);
  } else if (verb == 'g' && spec.prec >= 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::general, spec.prec);
    out.append(buf, r.ptr);
  } else if (a == 0) {
    // Zero has to be handled before ShortestDigits, which expects a non-zero value.
    out += (verb == 'e' ? "0.000000e+00" : "0");
  } else {
    std::string d;
    int dp;
    ShortestDigits(a, &d, &dp);
    int exp = dp - 1;
    // Go's shortest 'g': exponent form below 1e-4 and from 1e+06 on.
    bool useE = verb == 'e' || verb == 'E' || exp < -4 || exp >= 6;
    if (useE) {
      out += d[0];
      if (d.size() > 1) {
        out += '.';
        out.append(d, 1);
      }
      out += 'e';
      out += exp < 0 ? '-' : '+';
      int ae = exp < 0 ? -exp : exp;
      // The exponent has at least two digits, as in 1e+06.
      if (ae < 10) out += '0';
      out += std::to_string(ae);
    } else if (dp <= 0) {
      out += "0.";
      // 0.05 has digits "5" and dp -1, so one zero follows the point.
      out.append(-dp, '0');
      out += d;
    } else if (static_cast<size_t>(dp) >= d.size()) {
      out += d;
      // 1500 has digits "15" and dp 4, so two zeros fill the places up to the units.
      out.append(dp - d.size(), '0');
    } else {
      // The point falls inside the digits: "125" with dp 2 gives 12.5.
      out.append(d, 0, dp);
      out += '.';
      out.append(d, dp);
    }
  }
  Pad(out, start, spec, true);
}

}  // namespace

std::string FloatString(double v) {
  std::string out;
  // The default spec has verb 'v' and no precision, which leads FormatFloat to the shortest
  // digits.
  FmtSpec spec;
  FormatFloat(out, v, spec);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s);
  out += '"';
  return out;
}

void Untrusted::FormatTo(std::string& out, const FmtSpec& spec) const {
  if (spec.verb == 'q') {
    out += Quote(text);
  } else {
    AppendEscaped(out, text);
  }
}

void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp;
    size_t n = Utf8Len(s, i, &cp);
    // Only the one bad byte is consumed, so decoding resumes at the next. C3 followed by 'A' gives
    // \xc3 and then a plain A.
    if (n == 0) {
      out += "\\x";
      AppendHexBytes(out, s.substr(i, 1), false);
      ++i;
      continue;
    }
    if (n > 1) {
      // Invisible and reordering characters (no-break space, line separator,
      // bidirectional overrides) are escaped so quoted text reads as it is.
      if (IsPrint(cp)) {
        out.append(s.substr(i, n));
      } else {
        char esc[16];
        // The longest escape is \U with eight digits, ten characters and a terminator, which fits
        // esc.
        int k = snprintf(esc, sizeof esc, cp < 0x10000 ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(cp));
        out.append(esc, static_cast<size_t>(k));
      }
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          AppendHexBytes(out, std::string_view(reinterpret_cast<const char*>(&c), 1), false);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic avoids signed overflow for the smallest count.
  uint64_t u = neg ? (0 - static_cast<uint64_t>(ns)) : static_cast<uint64_t>(ns);
  std::string out;
  // Fractional part with trailing zeros removed.
  auto frac = [](uint64_t v, int prec, std::string* o) -> uint64_t {
    // Peels prec decimal digits off the right of v and returns the whole part. 1050000 with prec 6
    // stores ".05" and returns 1, giving 1.05ms.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = v % 10;
      // Once a non-zero digit is seen, print stays true, so only trailing zeros are dropped. If
      // all are zero, *o stays empty and no point is written.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) *o = "." + digits;
    return v;
  };
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f;
    uint64_t whole = frac(u, prec, &f);
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    uint64_t secs = frac(u, 9, &f);
    // Built from the smallest unit up. 5400 seconds split into 0 seconds and 90 minutes, then 30
    // minutes and 1 hour, giving 1h30m0s; zero units below a larger one are kept.
    uint64_t s = secs % 60;
    uint64_t mins = secs / 60;
    out = std::to_string(s) + f + "s";
    if (mins > 0) {
      uint64_t m = mins % 60;
      uint64_t h = mins / 60;
      out = std::to_string(m) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

void FormatArg(std::string& out, const FmtArg& a, const FmtSpec& spec) {
  size_t start = out.size();
  switch (a.kind) {
    case FmtArg::kNil:
      out += "<nil>";
      Pad(out, start, spec, false);
      return;
    case FmtArg::kBool:
      out += a.b ? "true" : "false";
      Pad(out, start, spec, false);
      return;
    case FmtArg::kChar:
      // Other verbs print the character's number, which MakeArg stored as an unsigned byte and so
      // is not negative.
      if (spec.verb == 'c' || spec.verb == 's' || spec.verb == 'v') {
        out += static_cast<char>(a.i);
        Pad(out, start, spec, false);
        return;
      }
      FormatInteger(out, false, static_cast<uint64_t>(a.i), spec);
      return;
    case FmtArg::kInt:
      if (spec.verb == 'f' || spec.verb == 'e' || spec.verb == 'g') {
        FormatFloat(out, static_cast<double>(a.i), spec);
        return;
      }
      FormatInteger(out, a.i < 0, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : a.i, spec);
      return;
    case FmtArg::kUint:
      if (spec.verb == 'f' || spec.verb == 'e' || spec.verb == 'g') {
        FormatFloat(out, static_cast<double>(a.u), spec);
        return;
      }
      FormatInteger(out, false, a.u, spec);
      return;
    case FmtArg::kFloat:
      FormatFloat(out, a.f, spec);
      return;
    case FmtArg::kDur:
      // These verbs show the raw nanosecond count instead of the unit text.
      if (spec.verb == 'd' || spec.verb == 'x') {
        FormatInteger(out, a.i < 0, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : a.i, spec);
        return;
      }
      out += DurationString(std::chrono::nanoseconds(a.i));
      // Only the part after start is quoted; earlier output is put back as it was.
      if (spec.verb == 'q') out = out.substr(0, start) + Quote(out.substr(start));
      Pad(out, start, spec, false);
      return;
    case FmtArg::kStr:
      if (spec.verb == 'q') {
        out += Quote(a.s);
      } else if (spec.verb == 'x' || spec.verb == 'X') {
        AppendHexBytes(out, a.s, spec.verb == 'X');
      } else if (spec.prec >= 0 && static_cast<size_t>(spec.prec) < a.s.size()) {
        // Precision cuts the text at a byte count: %.3s of hello gives hel.
        out.append(a.s.substr(0, spec.prec));
      } else if (spec.sharp && spec.verb == 'v') {
        out += Quote(a.s);
      } else {
        out.append(a.s);
      }
      Pad(out, start, spec, false);
      return;
    case FmtArg::kCustom: {
      FmtSpec inner = spec;
      // The callback gets no width, so parts it formats with this spec are not padded one by one;
      // Pad then widens the whole.
      inner.width = -1;
      a.fn(out, a.p, inner);
      Pad(out, start, spec, false);
      return;
    }
  }
}

// Mismatches between format and arguments do not fail: they are written into the output as %!
// markers, and the rest is still formatted.
void AppendFormatArgs(std::string& out, std::string_view fmt, const FmtArg* args, size_t n) {
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    // A 0 is a flag only before the width starts. In %05d it sets zero and the width is 5, while
    // in %10d the 1 ends this loop and the 0 belongs to the width.
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        spec.zero = true;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Reads a number from the format, or from the next argument for '*'. With neither, *dst keeps
    // its value.
    auto number = [&](int* dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (argi < n) *dst = static_cast<int>(args[argi].kind == FmtArg::kUint ? args[argi].u
                                                                               : args[argi].i);
        // Counted even when no argument was left, so the verb that follows is reported as MISSING.
        ++argi;
        return;
      }
      if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        int v = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') v = v * 10 + (fmt[i++] - '0');
        *dst = v;
      }
    };
    number(&spec.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point with no number after it means precision 0, not the unset -1.
      spec.prec = 0;
      number(&spec.prec);
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[i++];
    // Tested before the argument check, because %% uses no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    FormatArg(out, args[argi++], spec);
  }
  // Unused arguments are listed in their default form: the format "x" with 5 and 7 gives x%!(EXTRA
  // 5, 7).
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      FormatArg(out, args[k], FmtSpec{});
    }
    out += ')';
  }
}

}  // namespace twa
