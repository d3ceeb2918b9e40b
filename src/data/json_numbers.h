#pragma once
// Numbers of a JSON text that a double cannot hold as written (ids of 19
// digits, say), kept as their text. Internal to lumbrin_data: JsonObject
// hands such a number to the engine as a stand-in string, and the engine
// turns each stand-in into a Number object whose valueOf is the double and
// whose toString is the text as written; JSON.stringify writes it back as the
// stand-in, which UnquoteKeptNumbers makes the plain number again.
//
// The stand-in is a JSON string: "\u0001" + a nonce drawn once per process +
// ":" + the number's text. The nonce is never sent anywhere, so a service's
// string cannot pass for a stand-in. Pure; any thread.

#include <string>
#include <string_view>

#include "base/text.h"

namespace lumbrin {

// The stand-in's start, as it stands in JSON text and in a script string
// literal (ASCII only).
[[nodiscard]] std::string_view KeptNumberMark();

// `json` with every number token whose text a double does not give back
// (compared by decimal value: 1.50 and 15e-1 are held, 12345678901234567891
// is not) replaced by its stand-in. Strings are stepped over as local
// (GB18030) text. Returns false, leaving `out` alone, when there is none.
[[nodiscard]] bool KeepLossyNumbers(LocalView json, LocalText& out);

// Whether `text` holds a stand-in.
[[nodiscard]] bool HasKeptNumbers(std::string_view text);

// JSON text with every quoted stand-in replaced by the number's text.
[[nodiscard]] LocalText UnquoteKeptNumbers(LocalText json);

}  // namespace lumbrin
