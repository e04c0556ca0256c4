// Message formatting with Go-style verbs, so that message texts can be kept
// verbatim: %s %d %v %q %x %X %o %t %f %e %g %c %p %+v %#v %%, with flags
// (- + # 0 blank), width and precision.
//
// Durations (std::chrono durations) print like 1.5ms, 30s, 1h0m0s; absent
// values (nullptr, an empty optional or pointer, a nil Error) as <nil>;
// vectors as [a b c]. A type of our own formats itself by providing
//   void FormatTo(std::string& out, const twa::FmtSpec& spec) const;
// where spec.plus / spec.sharp select the %+v and %#v forms.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace twa {

struct FmtSpec {
  char verb = 'v';
  bool plus = false, sharp = false, minus = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

// Go's time.Duration text: "0s", "1.5ms", "2µs", "1h0m0s".
std::string DurationString(std::chrono::nanoseconds d);

// Go's strconv.Quote: printable characters kept, the rest escaped (\n, \x01,
// \u00a0, \u202e, \U000e0001); invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);
// What Quote writes between the quotes.
void AppendEscaped(std::string& out, std::string_view s);

// Text that came from traffic (commands, keys, client names): %s and %v write
// it escaped as %q does but without the quotes, so that no byte of it can end
// a log line or reach a terminal as a control sequence; %q quotes it.
struct Untrusted {
  std::string_view text;
  void FormatTo(std::string& out, const FmtSpec& spec) const;
};

// Go's %v of a float64 ('g' with the shortest digits).
std::string FloatString(double v);

class FmtArg {
 public:
  enum Kind { kInt, kUint, kFloat, kBool, kStr, kDur, kNil, kCustom, kChar };
  using CustomFn = void (*)(std::string&, const void*, const FmtSpec&);

  Kind kind = kNil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  const void* p = nullptr;
  CustomFn fn = nullptr;
};

void FormatArg(std::string& out, const FmtArg& a, const FmtSpec& spec);
void AppendFormatArgs(std::string& out, std::string_view fmt, const FmtArg* args, size_t n);

namespace fmt_internal {

template <class T>
concept SelfFormatting = requires(const T& t, std::string& o, const FmtSpec& s) {
  t.FormatTo(o, s);
};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
FmtArg MakeArg(const T& v);

template <class T>
void FormatAny(std::string& out, const void* p, const FmtSpec& spec) {
  FormatArg(out, MakeArg(*static_cast<const T*>(p)), spec);
}

template <class V>
void FormatVector(std::string& out, const void* p, const FmtSpec& spec) {
  const auto& v = *static_cast<const V*>(p);
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += spec.sharp ? ", " : " ";
    first = false;
    FmtSpec es = spec;
    es.width = -1;
    FormatArg(out, MakeArg(e), es);
  }
  out += ']';
}

template <class M>
void FormatMap(std::string& out, const void* p, const FmtSpec& spec) {
  const auto& m = *static_cast<const M*>(p);
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    FmtSpec es = spec;
    es.width = -1;
    FormatArg(out, MakeArg(k), es);
    out += ':';
    FormatArg(out, MakeArg(v), es);
  }
  out += ']';
}

template <class T>
void FormatSelf(std::string& out, const void* p, const FmtSpec& spec) {
  static_cast<const T*>(p)->FormatTo(out, spec);
}

template <class T>
FmtArg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::kChar;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::kUint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::kFloat;
    a.f = v;
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.kind = FmtArg::kStr;
    a.s = v;
  } else if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
    a.kind = FmtArg::kStr;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) {
      a.kind = FmtArg::kNil;
    } else {
      a.kind = FmtArg::kStr;
      a.s = v;
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::kNil;
  } else if constexpr (IsDuration<D>::value) {
    a.kind = FmtArg::kDur;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (SelfFormatting<D>) {
    a.kind = FmtArg::kCustom;
    a.p = &v;
    a.fn = &FormatSelf<D>;
  } else if constexpr (IsOptional<D>::value) {
    if (!v) return FmtArg{};
    return MakeArg(*v);
  } else if constexpr (IsVector<D>::value) {
    a.kind = FmtArg::kCustom;
    a.p = &v;
    a.fn = &FormatVector<D>;
  } else if constexpr (IsMap<D>::value) {
    a.kind = FmtArg::kCustom;
    a.p = &v;
    a.fn = &FormatMap<D>;
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) return FmtArg{};
    return MakeArg(*v);
  } else if constexpr (requires { v.get(); static_cast<bool>(v); }) {  // smart pointers
    if (!v) return FmtArg{};
    return MakeArg(*v);
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted");
  }
  return a;
}

}  // namespace fmt_internal

template <class... Args>
void AppendFormat(std::string& out, std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    AppendFormatArgs(out, fmt, nullptr, 0);
  } else {
    const FmtArg a[] = {fmt_internal::MakeArg(args)...};
    AppendFormatArgs(out, fmt, a, sizeof...(Args));
  }
}

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::string out;
  AppendFormat(out, fmt, args...);
  return out;
}

// Go's fmt.Sprint / Sprintln: values in their %v form. Sprint puts a blank
// between two operands when neither is a text; Sprintln always does.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  const FmtArg a[] = {fmt_internal::MakeArg(args)..., FmtArg{}};
  FmtSpec spec;
  for (size_t i = 0; i < sizeof...(Args); ++i) {
    if (i > 0 && a[i].kind != FmtArg::kStr && a[i - 1].kind != FmtArg::kStr) out += ' ';
    FormatArg(out, a[i], spec);
  }
  return out;
}
template <class... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  const FmtArg a[] = {fmt_internal::MakeArg(args)..., FmtArg{}};
  FmtSpec spec;
  for (size_t i = 0; i < sizeof...(Args); ++i) {
    if (i > 0) out += ' ';
    FormatArg(out, a[i], spec);
  }
  return out;
}

}  // namespace twa
