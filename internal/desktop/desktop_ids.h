// Desktop-entry ids: the names of the ".desktop" files that a package brings.
#pragma once

#include <string>
#include <vector>

namespace desktop {

// The sorted (byte order), unique file names ending in ".desktop" (case as
// written; the ending included) of the entries that are not directories in
// `dirs`. A symbolic link counts by its name, whatever it points to; a
// directory that cannot be read is passed over. Safe from any thread.
std::vector<std::string> IDsIn(const std::vector<std::string>& dirs);

}  // namespace desktop
