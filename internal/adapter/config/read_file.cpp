/*
 * Reads configuration files into memory under a size cap and turns them into TOML tables.
 * ReadTomlFile runs ReadWholeFile and then ParseToml, so the cap applies before the parser sees
 * any text. A missing file travels as ErrNotExist up to ReadTomlFile, where it becomes an empty
 * optional instead of an error.
 */
#include "internal/adapter/config/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/adapter/config/files.h"
#include "internal/adapter/config/toml_view.h"
#include "internal/platform/atomic_file.h"

namespace config {

base::Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) return base::Fail(base::Error::WithCause(platform::SystemErrorText(err), ErrNotExist));
    return base::Fail(platform::SystemErrorText(err));
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A directory opens read-only without complaint and fails only here.
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is simply repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(platform::SystemErrorText(err));
    }
    if (n == 0) break;
    // Checked before appending, so content never grows past the cap; exactly max_bytes still
    // passes.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return base::Fail("file too large: more than " + std::to_string(max_bytes) + " bytes");
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

base::Result<std::string> WithinReadLimit(std::string text) {
  if (text.size() <= kMaxConfigFileBytes) return text;
  return base::Fail("too large: " + std::to_string(text.size()) + " bytes, at most " +
                    std::to_string(kMaxConfigFileBytes));
}

base::Result<std::optional<toml::table>> ReadTomlFile(const std::string& path, std::string_view parse_verb) {
  base::Result<std::string> text = ReadWholeFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist)) return std::nullopt;
    return base::Fail(base::Wrap("read " + path, text.error()));
  }
  base::Result<toml::table> document = ParseToml(*text);
  if (!document) return base::Fail(base::Wrap(std::string(parse_verb) + " " + path, document.error()));
  return std::move(*document);
}

}  // namespace config
