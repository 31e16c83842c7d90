// Text from outside the program (the update server's replies, the store's files and names, BIRD file
// descriptors) must never drive the terminal it is printed on. These helpers turn such text into
// something that only shows: every byte that a terminal could act on is written as "\xNN".
#pragma once

#include <string>
#include <string_view>

// For one value taken from outside: C0 controls (tab and line feed included), DEL, C1 controls
// (U+0080 to U+009F), the bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) and bytes that are not part of well-formed UTF-8 are escaped as "\xNN", one
// escape per byte. Printable ASCII and other well-formed UTF-8 pass unchanged.
std::string SafeText(std::string_view text);

// For a whole line about to be written: the same, except that line feeds and tabs pass, so the
// program's own multi-line messages and columns keep their layout. A last guard behind SafeText.
std::string SafeLine(std::string_view text);

// For a JSON document already written out: the C1 controls and bidirectional formatting characters
// that JSON lets through raw inside strings become \u escapes. A reader of the document gets the same
// strings back; a terminal showing it gets nothing to act on. Everything else is left as it is.
std::string JsonSafe(std::string_view json);
