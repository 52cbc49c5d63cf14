/*
 * Turns framework strings into bytes; a null buffer gives an empty string, and the length keeps
 * embedded NULs.
 */
#include "app/convert.h"

namespace {

std::string Bytes(const wxCharBuffer& buffer) {
  return buffer.data() != nullptr ? std::string(buffer.data(), buffer.length()) : std::string();
}

}  // namespace

std::string ToLocaleBytes(const wxString& s) { return Bytes(s.mb_str(wxConvLibc)); }

std::string ToFileNameBytes(const wxString& s) { return Bytes(s.fn_str()); }
