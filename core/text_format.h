#ifndef WATCHDOG_CORE_TEXT_FORMAT_H
#define WATCHDOG_CORE_TEXT_FORMAT_H

#include <string>
#include <string_view>

/// bytes as valid UTF-8: each well-formed character kept (the strict form:
/// no overlong one, no surrogate, nothing above U+10FFFF), each other byte
/// written as the four characters "\xHH". A watched name is whatever bytes a
/// user gave, cut by the kernel at 15, maybe inside a character: readers of
/// UTF-8 refuse the rest. Stable, and two names that differ in such a byte
/// stay two.
std::string Utf8Text(std::string_view bytes);

/// As Utf8Text, and each control character (below U+0020, and U+007F) also
/// "\xHH": a value from another user's record shown on a terminal, with no
/// escape sequence or line of its own.
std::string PrintableText(std::string_view bytes);

/// bytes as a label value of Prometheus's text format, without the quotes:
/// Utf8Text, then \, " and the newline escaped as the format requires (any
/// other escape, an unescaped one of these or a byte that is not UTF-8 makes
/// node_exporter drop the whole file).
std::string LabelValue(std::string_view bytes);

#endif
