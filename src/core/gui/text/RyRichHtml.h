// parseRichHtml: a small HTML subset turned into the rich-text edit's
// content (RyRichContent): formatted runs whose joined text is the edit's
// plain text, one line record per line of it, and tables anchored at empty
// lines. One forward pass over the bytes with no document tree: tags change
// the current format, end lines or open a table scan; everything between
// tags is text with its whitespace collapsed.
//
// Understood: br, hr, img (its alt text, "[image]" without one; nothing is
// loaded), p, div, h1 ... h6, ul, ol, li, blockquote, pre, code, table with
// tr/td/th, and the inline tags b, strong, i, em, u, s, del, strike, a,
// span (its style through applyInlineStyle), font, mark, small, big, sub
// and sup. Every other tag is skipped and its content read as text; there
// is no comment syntax (a comment ends at its first ">"). Closing tags are
// not matched by name: each restores the most recently saved format.
//
// Limits on outside text: at most kMaxRichFormatDepth formats are saved (a
// deeper opening tag still changes the current format but saves nothing,
// so closing tags past the cap restore nothing); table borders are kept to
// 0 ... 16 and cell padding to 0 ... 64; a font family longer than
// kMaxRichFamilyBytes or a link target longer than kMaxRichHrefBytes is
// ignored; a line feed that a character reference or an alt text would put
// into a run becomes a space, so "\n" runs stay the only line ends. The
// work is linear in the input.
//
// Never fails and never throws (bar allocation); pure; any thread.
#pragma once

#include "core/gui/text/RyRichContent.h"

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxRichFormatDepth = 256;
inline constexpr std::size_t kMaxRichHrefBytes = 2048;

RyRichContent parseRichHtml(std::string_view html);

// The value of attribute `name` in a tag's attribute text: a plain
// case-insensitive search for name + "=" (no blanks around "=", and a
// longer name ending in it or the same letters inside another value match
// too); a quoted value runs to the same quote (empty without one), an
// unquoted one to the first blank or ">". Case kept; empty when absent.
RyString readHtmlAttribute(std::string_view attributes, std::string_view name);

// 24, 18, 14, 12, 10, 8 for levels 1 ... 6, else 0.
int headingFontSize(int level);
