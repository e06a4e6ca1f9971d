#include "internal/adapter/appimage/extract.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/adapter/appimage/elf.h"
#include "internal/platform/atomic_file.h"
#include "internal/platform/process.h"
#include "pkg/base/text.h"

namespace appimage {

base::Result<ExtractDir> ExtractDir::Create(const std::string& temp_dir) {
  std::string pattern = temp_dir + "/quillmoor-appimage-extract-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail("mkdir " + pattern + ": " + platform::SystemErrorText(errno));
  }
  return ExtractDir(std::move(pattern));
}

ExtractDir::~ExtractDir() {
  if (!path_.empty()) RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) RemoveTree(path + "/" + name);
  ::rmdir(path.c_str());
}

base::Result<void> Unpack(std::stop_token stop, const std::string& unsquashfs, const std::string& appimage,
                          const std::string& dest) {
  auto elf = ReadElfPart(appimage);
  if (!elf) return base::Fail(elf.error());
  if (!HasSquashfsAt(appimage, elf->end)) return base::Fail(appimage + ": no file system image after the ELF part");

  // The image path is absolute or starts with "./", so it is never read as an option.
  const std::string image = appimage.starts_with("/") ? appimage : "./" + appimage;
  platform::Command command{
      .program = unsquashfs,
      .args = {"-no-progress", "-quiet", "-no-xattrs", "-offset", std::to_string(elf->end), "-dest", dest, image},
  };
  platform::CaptureOptions options;
  options.capture_stdout = false;
  options.stderr_mode = platform::ErrorOutput::kCapture;
  auto ran = platform::RunCaptured(command, options, stop);
  if (ran) return base::Ok();
  const platform::ExitError* exit = ran.error().As<platform::ExitError>();
  if (exit == nullptr) return base::Fail(ran.error());
  std::string_view errors = base::TrimSpace(exit->stderr_output);
  if (const std::size_t line = errors.rfind('\n'); line != std::string_view::npos) errors = errors.substr(line + 1);
  if (errors.empty()) return base::Fail(ran.error());
  return base::Fail(base::Error::WithCause(ran.error().Text() + ": " + std::string(errors), ran.error()));
}

}  // namespace appimage
