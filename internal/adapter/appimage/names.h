// App names and the paths built from them.
//
// An app's name is the key of its row and part of every file name the backend
// writes (AppImage, desktop entry, command link, archive directory). Names and
// versions that come from outside are joined into paths only through
// JoinElement, which refuses anything but one plain path element.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace appimage {

// Not empty, not "." or "..", without "/" or NUL, at most 255 bytes (the
// longest file name).
bool IsPathElement(std::string_view element);

// A name fit for every file the backend writes: a path element of at most 200
// bytes, without control characters (so no line break reaches a desktop entry)
// or "=" (which the launch line's env would read as a variable), and not
// beginning with "-" or white space.
bool IsValidAppName(std::string_view name);

// `dir` joined with `element` and cleaned; fails with "invalid path element
// %q" unless the element is one plain path element.
base::Result<std::string> JoinElement(std::string_view dir, std::string_view element);

// The name an AppImage file or download address suggests: the last path
// element without ".AppImage" (then without ".appimage"), cut at its last "-"
// when a digit follows it and it is not the first character. May be empty.
std::string deriveNameFromURL(std::string_view text);

// Whether an install reference names a local file: it begins with "/", "./"
// or "../", or a file or directory of that name exists.
bool isLocalPath(const std::string& reference);

// Whether an install reference is a download address ("http://", "https://").
bool isURL(std::string_view reference);

// The name the reference will most likely be installed under, for the
// conflict check: from the address, from the local file's name, or the
// catalogue reference itself. Empty when a local path cannot be made absolute.
std::string deriveCandidateName(const std::string& reference);

// The name of a local AppImage file from its last path element:
// deriveNameFromURL of it, else the element without a final ".AppImage".
std::string nameFromFileName(std::string_view element);

// The platform's base name: the last element, trailing "/" ignored; "." for
// an empty text, "/" for a text of slashes only.
std::string BaseName(std::string_view path);

}  // namespace appimage
