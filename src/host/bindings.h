// The binding list: where the monitored servers listen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twa::host {

struct Bindings {
  // "a.b.c.d:port" or "[v6]:port" texts.
  std::vector<std::string> bind;
  // The namespace of a "ns@(list)" text; empty when none.
  std::string ns;
};

// Parses a comma-separated list of address:port items, optionally written as
// namespace + "@(" + list + ")". Without resolve every item must be an
// address and port; with resolve an item may be host:port, resolved by the
// system resolver into one text per address, and the texts come out sorted.
// nullopt when the text is malformed, any item yields nothing, or the result
// is empty. May block on the resolver.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

}  // namespace twa::host
