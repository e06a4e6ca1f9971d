// The ELF reader on hand-built files of both classes and both byte orders.
#include "internal/adapter/appimage/elf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace appimage {
namespace {

namespace fs = std::filesystem;

struct ElfShape {
  const char* label;
  bool is64;
  bool big_endian;
};

// Writes integers in the shape's width and byte order.
class Writer {
 public:
  explicit Writer(const ElfShape& shape) : shape_(shape) {}
  // Grows the string with zeros when the field lies past its end, else overwrites in place. With
  // width 2, 0x1234 becomes 12 34 in big-endian order and 34 12 in little-endian order, the
  // reverse of what Fields::At does.
  void Put(std::string& out, std::size_t at, std::uint64_t value, std::size_t width) const {
    if (out.size() < at + width) out.resize(at + width, '\0');
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t shift = 8 * (shape_.big_endian ? width - 1 - i : i);
      out[at + i] = static_cast<char>((value >> shift) & 0xff);
    }
  }
  std::size_t Word() const { return shape_.is64 ? 8 : 4; }

 private:
  ElfShape shape_;
};

// Header, the section names, ".upd_info", the section header table (null,
// names, update information), then the file system image.
std::string BuildElf(const ElfShape& shape, const std::string& update_info, std::uint64_t* image_at) {
  const Writer w(shape);
  const std::size_t header = shape.is64 ? 64 : 52;
  const std::size_t entry = shape.is64 ? 64 : 40;
  // The explicit length keeps the embedded zero bytes. Names are found by offset: ".shstrtab" at 1
  // and ".upd_info" at 11, the values given to the sections below.
  const std::string names = std::string("\0.shstrtab\0.upd_info\0", 21);
  const std::size_t names_at = header;
  const std::size_t info_at = names_at + names.size();
  // For a 64-bit file with 31 bytes of update information, the names start at 64, the information
  // at 85 and the table at 119. The image then begins at 119 + 3 * 64 = 311.
  const std::size_t table_at = info_at + update_info.size() + 3;  // unaligned on purpose
  std::string out(header, '\0');
  out[0] = 0x7f, out[1] = 'E', out[2] = 'L', out[3] = 'F';
  out[4] = shape.is64 ? 2 : 1;
  out[5] = shape.big_endian ? 2 : 1;
  out[6] = 1;
  // The program header fields stay zero, so that table counts as empty.
  w.Put(out, shape.is64 ? 0x28 : 0x20, table_at, w.Word());  // e_shoff
  w.Put(out, shape.is64 ? 0x3A : 0x2E, entry, 2);            // e_shentsize
  w.Put(out, shape.is64 ? 0x3C : 0x30, 3, 2);                // e_shnum
  w.Put(out, shape.is64 ? 0x3E : 0x32, 1, 2);                // e_shstrndx
  out += names;
  out += update_info;
  out.resize(table_at, '\0');
  auto section = [&](std::size_t index, std::uint32_t name, std::uint32_t type, std::uint64_t offset,
                     std::uint64_t size) {
    const std::size_t at = table_at + index * entry;
    w.Put(out, at, name, 4);
    w.Put(out, at + 4, type, 4);
    w.Put(out, at + (shape.is64 ? 24 : 16), offset, w.Word());
    w.Put(out, at + (shape.is64 ? 32 : 20), size, w.Word());
  };
  section(0, 0, 0, 0, 0);
  section(1, 1, 3, names_at, names.size());
  section(2, 11, 7, info_at, update_info.size());
  // The last field written ends before its entry does. Without this padding the image would begin
  // inside the section table.
  out.resize(table_at + 3 * entry, '\0');
  *image_at = out.size();
  return out + "hsqs" + std::string(100, '\0');
}

class ElfTest : public ::testing::TestWithParam<ElfShape> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer and
    // `dir_` is set afterwards.
    std::string pattern = (fs::temp_directory_path() / "appimage-elf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A second call replaces the file of the first. The stream is a temporary that closes at the end
  // of its statement, so the content is on file before the path is returned.
  std::string Write(const std::string& content) {
    const std::string path = dir_ + "/file";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  std::string dir_;
};

TEST_P(ElfTest, FindsTheImageAndTheUpdateInformation) {
  std::uint64_t image_at = 0;
  // The length of 31 takes in the three zero bytes and the literal's terminator, so the comparison
  // below shows that the section comes back raw and not cut at the first zero.
  const std::string info = std::string("zsync|https://e.org/a.zsync\0\0\0", 31);
  const std::string path = Write(BuildElf(GetParam(), info, &image_at));
  auto part = ReadElfPart(path);
  ASSERT_TRUE(part) << part.error().Text();
  // The section table is the last thing before the image, so its end decides the result, not the
  // end of a section.
  EXPECT_EQ(part->end, image_at);
  ASSERT_TRUE(part->update_info);
  EXPECT_EQ(*part->update_info, info);
  EXPECT_TRUE(HasSquashfsAt(path, part->end));
  EXPECT_FALSE(HasSquashfsAt(path, part->end + 1));
}

TEST_P(ElfTest, RefusesTruncatedHeaders) {
  std::uint64_t image_at = 0;
  const std::string whole = BuildElf(GetParam(), "x", &image_at);
  // Removes the image and the last 10 bytes of the section table, whose stated end then lies
  // beyond the file.
  auto truncated = ReadElfPart(Write(whole.substr(0, image_at - 10)));
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().Text().find("truncated ELF headers"), std::string::npos);
  // The script has 18 bytes, enough for the identification to be read, so it is the signature that
  // fails.
  auto not_elf = ReadElfPart(Write("#!/bin/sh\necho hi\n"));
  ASSERT_FALSE(not_elf);
  EXPECT_NE(not_elf.error().Text().find("not an ELF file"), std::string::npos);
}

TEST_P(ElfTest, RefusesTablesBeyondTheFileWhateverTheArithmetic) {
  const ElfShape& shape = GetParam();
  const Writer w(shape);
  const std::size_t shoff = shape.is64 ? 0x28 : 0x20;
  const std::size_t shentsize = shape.is64 ? 0x3A : 0x2E;
  const std::size_t shnum = shape.is64 ? 0x3C : 0x30;
  const std::size_t phoff = shape.is64 ? 0x20 : 0x1C;
  const std::size_t phentsize = shape.is64 ? 0x36 : 0x2A;
  const std::size_t phnum = shape.is64 ? 0x38 : 0x2C;
  // Offsets whose table ends exactly at 2^64 (2^32 for 32 bits) when the
  // entry size and count are 0xFFFF: the end wraps around to 0.
  const std::uint64_t wrapping = shape.is64 ? 0xFFFFFFFF0001FFFFull : 0x1FFFFull;
  struct Case {
    const char* label;
    std::size_t offset_field, size_field, count_field;
    std::uint64_t offset, size, count;
  };
  // The last two cases need no wrapping: a section table ending at 64 + 2 * 64 = 192 and a program
  // table ending at 16 + 56 = 72 are both past a file that is only a header of 64 or 52 bytes.
  const std::vector<Case> cases = {
      {"section table wraps", shoff, shentsize, shnum, wrapping, 0xFFFF, 0xFFFF},
      {"program table wraps", phoff, phentsize, phnum, wrapping, 0xFFFF, 0xFFFF},
      {"section table past the end", shoff, shentsize, shnum, 64, 64, 2},
      {"program table past the end", phoff, phentsize, phnum, 16, 56, 1},
  };
  std::uint64_t image_at = 0;
  const std::string valid = BuildElf(shape, "x", &image_at);
  for (const Case& c : cases) {
    std::string header = shape.is64 || c.offset <= 0xFFFFFFFFu ? valid.substr(0, shape.is64 ? 64 : 52) : "";
    if (header.empty()) continue;
    w.Put(header, c.offset_field, c.offset, w.Word());
    w.Put(header, c.size_field, c.size, 2);
    w.Put(header, c.count_field, c.count, 2);
    // The valid header announces three sections whose table was cut away. Clearing the count
    // leaves the program table as the only cause of failure.
    if (c.offset_field != shoff) w.Put(header, shnum, 0, 2);
    auto part = ReadElfPart(Write(header));
    ASSERT_FALSE(part) << c.label;
    // The wording depends on the class. The wrapping sum overflows 64 bits in a 64-bit file and is
    // reported as out of range; in a 32-bit file it is just 2^32, larger than the file, and is
    // reported as truncated.
    EXPECT_NE(part.error().Text().find(" ELF "), std::string::npos) << part.error().Text();
  }
}

// Runs every ElfTest case once per shape. The labels become part of the test names, so they must
// be unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(Shapes, ElfTest,
                         ::testing::Values(ElfShape{"Elf64Little", true, false}, ElfShape{"Elf64Big", true, true},
                                           ElfShape{"Elf32Little", false, false}, ElfShape{"Elf32Big", false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace appimage
