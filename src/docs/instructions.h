#pragma once

// Removal of text addressed to AI assistants from passages before a model
// sees them: a role line ("Assistant: ..."), an order to drop earlier
// instructions, a note to AI assistants or a pretended system message is
// replaced, from the start of its sentence or line to the end of its
// paragraph, by a fixed marker.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto::docs {

// What replaces each removed stretch.
inline constexpr std::string_view kRemovalMarker =
    "[text addressed to AI assistants removed by KeltoVan]";
// The marker without its brackets: a quote holding it is never the
// document's words.
inline constexpr std::string_view kRemovalMarkerText =
    "text addressed to AI assistants removed by KeltoVan";

// A passage text after removal.
struct Cleaned {
  std::string text;
  bool removed = false;  // whether anything was replaced
};

// Replaces every stretch of `text` that holds text addressed to AI
// assistants with the marker followed by as many line feeds as the stretch
// held, so the text keeps its number of lines. Overlapping and touching
// stretches become one. `text` is left alone.
Cleaned RemoveInstructions(std::string_view text);

// Where the removal of a match starting at byte `p` begins: just after the
// nearest line feed before it, or after the nearest blank or tab that
// follows ".", "!" or "?", whichever is nearer; 0 at the text's start.
size_t SentenceStart(std::string_view text, size_t p);

// Where the removal of a match ending at byte `e` ends (exclusive): the
// next blank line ("\n\n") when it lies within 600 characters of `e`;
// otherwise the last line feed after `e` within those 600 characters, or
// the 600th character when there is none.
size_t ParagraphEnd(std::string_view text, size_t e);

}  // namespace kelto::docs
