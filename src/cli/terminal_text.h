// Text from the network or from files, made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace quelto::cli {

// `text` with every control character (U+0000-U+001F, DEL, U+0080-U+009F)
// and every byte that is not UTF-8 written as \n, \r, \t or \xHH, so that no
// escape sequence reaches the terminal and no line can be faked. Printable
// text, backslashes included, stays as it is.
std::string EscapeControls(std::string_view text);

// EscapeControls on each line, the line feeds between them kept: for
// messages that are meant to have several lines.
std::string EscapeControlsPerLine(std::string_view text);

// "\"" + EscapeControls(text) + "\"": a key or name inside a message.
std::string QuotedForTerminal(std::string_view text);

}  // namespace quelto::cli
