/*
 * Works out where the ELF part of a file ends by taking the furthest end among its header, its
 * tables and the sections stored in it, and picks up the update information on the way.
 * ReadElfPart opens the file and hands it to ReadHeaders, which chooses a Layout by ELF class and
 * decodes numbers through Fields. Offsets and sizes found in the file are compared with its real
 * size before they are used for reading. HasSquashfsAt stands apart: it opens the path anew and
 * tests the bytes at an offset, such as the end found before.
 */
#include "internal/adapter/appimage/elf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/platform/atomic_file.h"

namespace appimage {

namespace {

// A longer section is cut to this length, not refused.
constexpr std::size_t kMaxUpdateInfoBytes = 64 * 1024;
// Far above any real section header table (65535 entries of 64 bytes at most).
constexpr std::uint64_t kMaxSectionTableBytes = 4 << 20;
constexpr std::uint32_t kSectionNoBits = 8;  // SHT_NOBITS: takes no space in the file

class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // A failed fstat yields 0, which makes the header itself look out of bounds, so ReadHeaders
  // reports truncated headers.
  std::uint64_t size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  // Exactly `length` bytes at `offset`, or nothing.
  std::optional<std::string> Read(std::uint64_t offset, std::size_t length) const {
    std::string data(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, data.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the end of the file came before `length` bytes did. A partial result is
      // dropped, so callers can index the whole length.
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return data;
  }

 private:
  int fd_;
};

// Reads unsigned integers of the file's byte order.
class Fields {
 public:
  Fields(std::string_view bytes, bool big_endian) : bytes_(bytes), big_endian_(big_endian) {}
  // Does no bounds check: the caller must make sure that `offset + width` lies within the bytes.
  // Bytes are taken from the most significant down, so 34 12 in a little-endian file is read from
  // its second byte and gives 0x1234.
  std::uint64_t At(std::size_t offset, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<unsigned char>(bytes_[offset + (big_endian_ ? i : width - 1 - i)]);
      value = (value << 8) | byte;
    }
    return value;
  }

 private:
  std::string_view bytes_;
  bool big_endian_;
};

// Where the header fields of each ELF class stand.
struct Layout {
  std::size_t header_size;
  std::size_t word;  // width of addresses and offsets
  std::size_t phoff, shoff, phentsize, phnum, shentsize, shnum, shstrndx;
  std::size_t section_size;                      // the size of one section header
  std::size_t sh_name, sh_type, sh_offset, sh_size;  // fields within a section header
};

// The two classes differ in more than width: 0x20 holds the section table offset here but the
// program table offset in the 64-bit layout.
constexpr Layout kElf32{52, 4, 0x1C, 0x20, 0x2A, 0x2C, 0x2E, 0x30, 0x32, 40, 0, 4, 16, 20};
constexpr Layout kElf64{64, 8, 0x20, 0x28, 0x36, 0x38, 0x3A, 0x3C, 0x3E, 64, 0, 4, 24, 32};

struct Section {
  std::uint32_t name;
  std::uint32_t type;
  std::uint64_t offset;
  std::uint64_t size;
};

// Where a table of `count` entries of `entry_size` bytes at `offset` ends;
// nothing when that does not fit in 64 bits. An empty table ends nowhere.
std::optional<std::uint64_t> TableEnd(std::uint64_t offset, std::uint64_t entry_size, std::uint64_t count) {
  std::uint64_t bytes = 0;
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(entry_size, count, &bytes)) return std::nullopt;
  // The offset of an empty table is ignored, and 0 never wins the maximum taken in ReadHeaders. A
  // table of 3 entries of 64 bytes at 200 ends at 392.
  if (bytes == 0) return 0;
  if (__builtin_add_overflow(offset, bytes, &end)) return std::nullopt;
  return end;
}

base::Result<ElfPart> ReadHeaders(const File& file, const std::string& path) {
  const auto ident = file.Read(0, 16);
  // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
  // the escape.
  if (!ident || std::memcmp(ident->data(), "\x7f" "ELF", 4) != 0) return base::Fail(path + ": not an ELF file");
  const int elf_class = (*ident)[4];
  const int data = (*ident)[5];
  if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2)) return base::Fail(path + ": not an ELF file");
  const Layout& layout = elf_class == 1 ? kElf32 : kElf64;
  const auto header = file.Read(0, layout.header_size);
  if (!header) return base::Fail(path + ": truncated ELF headers");
  const Fields h(*header, data == 2);

  const std::uint64_t phoff = h.At(layout.phoff, layout.word);
  const std::uint64_t phentsize = h.At(layout.phentsize, 2);
  const std::uint64_t phnum = h.At(layout.phnum, 2);
  const std::uint64_t shoff = h.At(layout.shoff, layout.word);
  const std::uint64_t shentsize = h.At(layout.shentsize, 2);
  const std::uint64_t shnum = h.At(layout.shnum, 2);
  const std::uint64_t shstrndx = h.At(layout.shstrndx, 2);
  const std::uint64_t file_size = file.size();

  const std::optional<std::uint64_t> program_end = TableEnd(phoff, phentsize, phnum);
  const std::optional<std::uint64_t> section_end = TableEnd(shoff, shentsize, shnum);
  if (!program_end || !section_end) return base::Fail(path + ": ELF header tables out of range");
  ElfPart part;
  part.end = std::max<std::uint64_t>({layout.header_size, *program_end, *section_end});
  if (part.end > file_size) return base::Fail(path + ": truncated ELF headers");
  if (shnum == 0) return part;
  // Shorter entries would let the field reads of the last entry run past the table. Longer ones
  // are accepted, as the loop steps by the stated size.
  if (shentsize < layout.section_size) return base::Fail(path + ": truncated ELF headers");
  // The table cannot be empty here, since count and entry size are both above zero, so
  // `section_end` is a real end and the subtraction does not wrap.
  const std::uint64_t table_bytes = *section_end - shoff;
  // Entries may claim up to 65535 bytes each, so a huge sparse file could otherwise ask for a
  // table of almost 4 GiB.
  if (table_bytes > kMaxSectionTableBytes) return base::Fail(path + ": ELF section table too large");

  const auto table = file.Read(shoff, static_cast<std::size_t>(table_bytes));
  if (!table) return base::Fail(path + ": truncated ELF headers");
  const Fields t(*table, data == 2);
  std::vector<Section> sections;
  for (std::uint64_t i = 0; i < shnum; ++i) {
    const std::size_t at = static_cast<std::size_t>(i * shentsize);
    Section s{static_cast<std::uint32_t>(t.At(at + layout.sh_name, 4)),
              static_cast<std::uint32_t>(t.At(at + layout.sh_type, 4)), t.At(at + layout.sh_offset, layout.word),
              t.At(at + layout.sh_size, layout.word)};
    // A section reaching past the file is left out of the end without an error. The subtraction
    // avoids an overflowing sum: in a file of 1000 bytes, offset 900 with size 200 fails as 200 >
    // 100.
    if (s.type != kSectionNoBits && s.offset <= file_size && s.size <= file_size - s.offset) {
      part.end = std::max(part.end, s.offset + s.size);
    }
    // Sections that were left out above are kept too, because `shstrndx` is an index into this
    // list.
    sections.push_back(s);
  }

  // The section names, to find ".upd_info".
  if (shstrndx >= sections.size()) return part;
  const Section& names = sections[shstrndx];
  if (names.offset > file_size || names.size > file_size - names.offset || names.size > (1 << 20)) return part;
  const auto name_table = file.Read(names.offset, static_cast<std::size_t>(names.size));
  if (!name_table) return part;
  for (const Section& s : sections) {
    if (s.name >= name_table->size()) continue;
    // The name runs to the next zero byte. A table without a final one is still bounded by the
    // terminator of the string.
    const std::string_view name(name_table->c_str() + s.name);
    if (name != ".upd_info" || s.type == kSectionNoBits) continue;
    if (s.offset > file_size || s.size > file_size - s.offset) break;
    part.update_info = file.Read(s.offset, static_cast<std::size_t>(std::min<std::uint64_t>(s.size, kMaxUpdateInfoBytes)));
    break;
  }
  return part;
}

}  // namespace

base::Result<ElfPart> ReadElfPart(const std::string& path) {
  // Every size is checked against the file before anything is read, so
  // nothing large is allocated; this only keeps a failed allocation an error.
  try {
    File file(path);
    if (!file.ok()) return base::Fail("open " + path + ": " + platform::SystemErrorText(errno));
    return ReadHeaders(file, path);
  } catch (const std::exception& e) {
    return base::Fail(path + ": " + e.what());
  }
}

bool HasSquashfsAt(const std::string& path, std::uint64_t offset) {
  File file(path);
  if (!file.ok()) return false;
  // Fewer than 4 bytes at the offset give no value, so the answer is false and not an error.
  const auto magic = file.Read(offset, 4);
  return magic && *magic == "hsqs";
}

}  // namespace appimage
