// Text that comes from other processes (a process's name, a line of a log or of a program's
// console output) made safe to show on a terminal: a name chosen by another user may hold escape
// sequences that clear the screen or hide what follows. Portable, for both platform files and
// the runner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Os {

// s with every control character (C0, DEL, and the C1 controls written in UTF-8) and every byte
// that is not part of well-formed UTF-8 written as \xNN; a backslash stays as it is. Printable
// text, letters of other scripts included, comes back unchanged.
inline std::string Printable(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string o;
  o.reserve(s.size());
  const auto escape = [&](unsigned char c) {
    o += "\\x";
    o += hex[c >> 4];
    o += hex[c & 15];
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F)
        escape(c);
      else
        o += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence that starts here, 0 when none does.
    const std::size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n >= 3) {  // no overlong form, no surrogate, nothing past U+10FFFF
      const auto d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0) && !(c == 0xF0 && d < 0x90) &&
           !(c == 0xF4 && d >= 0x90);
    }
    if (ok && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) ok = false;  // C1
    if (!ok) {
      escape(c);
      ++i;
      continue;
    }
    o.append(s.substr(i, n));
    i += n;
  }
  return o;
}

}  // namespace Os
