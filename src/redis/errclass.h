// The class of a Redis error reply: its first word, from a fixed list so
// that what a server (or a hostile peer) writes cannot grow a label set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace twa::redis {

// 0 is "no error"; 1 .. kErrorClassCount-2 the known words; the last class
// is every other word.
inline constexpr size_t kErrorClassCount = 28;
inline constexpr uint8_t kErrorClassOther = kErrorClassCount - 1;

// The class of an error reply given from its first byte after '-' (a
// prefix of the line is enough: up to the first blank, CR or LF).
uint8_t ErrorClassOf(std::string_view line);
// The class of the reply that begins a server packet: 0 unless it is an
// error ('-').
uint8_t ReplyErrorClass(std::span<const uint8_t> payload);
// "ERR", "WRONGTYPE", ... and "other"; "" for 0.
std::string_view ErrorClassName(uint8_t c);

}  // namespace twa::redis
