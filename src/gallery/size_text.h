#pragma once
// Byte counts as text: the size of a log line, in the service's own
// format, and the one human-readable form every other display uses (the
// window's rate, the exporter's progress and summary).
//
// Pure; callable from any thread. Neither depends on the C locale: the
// decimal point is always ".".

#include <string>

#include "base/text.h"

namespace lumbrin {

// The byte count given as decimal text in its largest unit with up to two
// decimals and a lower-case unit: "0b", "1.5kb", "1024kb", "2gb", "8.67eb".
[[nodiscard]] LocalText FormatSize(LocalView count);

// "512 B", "1.5 KB", "44.9 MB", "150 KB": units of 1024 up to EB, one
// decimal below 100 of a unit and none from there (none for bytes).
// Negative and non-finite counts read as 0.
[[nodiscard]] std::string FormatBytes(double bytes);

}  // namespace lumbrin
