/*
 * Splits a binding list at commas and gathers the address texts the xnet helpers return, failing
 * as a whole at the first item that yields none.
 */
#include "host/bindings.h"

#include <algorithm>

#include "xnet/hostport.h"

namespace twa::host {

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings out;
  std::string_view list = text;
  // Any '@' commits the text to the namespace form, which needs exactly one "@(", so "a@b:80" is
  // refused.
  if (text.find('@') != std::string_view::npos) {
    size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view ns = text.substr(0, at), rest = text.substr(at + 2);
    if (ns.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    out.ns = std::string(ns);
    list = rest.substr(0, rest.size() - 1);
  }

  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // For the last item comma is npos, and substr clamps the huge count to the end.
    std::string_view item = list.substr(start, comma - start);
    if (resolve) {
      std::vector<std::string> got = xnet::GetOrResolveBindStr(item);
      if (got.empty()) return std::nullopt;
      out.bind.insert(out.bind.end(), got.begin(), got.end());
    } else {
      std::string got = xnet::GetBindStr(item);
      if (got.empty()) return std::nullopt;
      out.bind.push_back(std::move(got));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (resolve) std::sort(out.bind.begin(), out.bind.end());
  if (out.bind.empty()) return std::nullopt;
  return out;
}

}  // namespace twa::host
