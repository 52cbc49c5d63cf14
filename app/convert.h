#ifndef WATCHDOG_APP_CONVERT_H
#define WATCHDOG_APP_CONVERT_H

#include <wx/string.h>

#include <string>

/// The bytes of s in the C library's current multibyte encoding; empty when
/// s cannot be represented in it.
std::string ToLocaleBytes(const wxString& s);

/// The bytes of a file path as the platform's file calls take them; empty when
/// the path cannot be represented.
std::string ToFileNameBytes(const wxString& s);

#endif
