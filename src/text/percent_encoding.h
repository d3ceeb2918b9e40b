#pragma once
// The one percent-encoder of the tree. Two conventions are in use and both
// stay as they are, because the service and the pages it was written for
// read them differently:
//  - form encoding (request bodies, encoded header values): a space becomes
//    "+", zero bytes are dropped, and with kFormKeepMarks the letters, digits
//    and - . _ ' ( ) * stand for themselves;
//  - query components (values put into an address): only the RFC 3986
//    unreserved set (letters, digits, - . _ ~) stands for itself; every
//    other byte, space and zero included, is written as %XX.
// Hex digits are upper case. Pure; callable from any thread.

#include <string>
#include <string_view>

namespace lumbrin {

enum class PercentMode {
  kFormAll,         // every byte but the space as %XX
  kFormKeepMarks,   // letters, digits and - . _ ' ( ) * kept
  kQueryComponent,  // RFC 3986 unreserved kept, nothing else
};

[[nodiscard]] std::string PercentEncode(std::string_view bytes, PercentMode mode);

}  // namespace lumbrin
