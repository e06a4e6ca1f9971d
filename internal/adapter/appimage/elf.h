// The ELF part at the start of an AppImage: where the file system image that
// follows it begins, and the text of its ".upd_info" section. The file is
// only read, never run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace appimage {

struct ElfPart {
  // The end of the ELF part: the largest end of the header, the program and
  // section header tables and every section that occupies file space.
  std::uint64_t end = 0;
  // The raw bytes of the ".upd_info" section, when there is one.
  std::optional<std::string> update_info;
};

// Reads the ELF headers of the file (32 or 64 bit, either byte order).
// Every table read lies inside the file and has a size cap. Errors: "open
// <path>: ...", "<path>: not an ELF file", "<path>: truncated ELF headers",
// "<path>: ELF header tables out of range", "<path>: ELF section table too
// large".
base::Result<ElfPart> ReadElfPart(const std::string& path);

// Whether a squashfs image starts at `offset` of the file.
bool HasSquashfsAt(const std::string& path, std::uint64_t offset);

}  // namespace appimage
