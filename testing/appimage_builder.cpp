/*
 * Builds AppImage-shaped files with the system's own tools: cc for a tiny ELF program, objcopy for
 * the optional section and mksquashfs for the image. BuildAppImage works in a fresh temporary
 * directory, lays out the spec's files, links and zero files as a tree, packs it, and writes the
 * ELF part followed by the image to the output. A tool that fails ends the build with an error
 * carrying its output. The directory is removed on success and failure alike.
 */
#include "testing/appimage_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "testing/command.h"
#include "testing/spawn.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// Fails in two ways: the command could not be run, or it ran and exited non-zero. The second error
// includes the tool's output, so a failed test shows the reason.
base::Result<void> Run(const std::vector<std::string>& argv) {
  auto ran = RunCommand(argv, {}, std::chrono::minutes(5));
  if (!ran) return base::Fail(ran.error());
  if (ran->exit_code != 0) return base::Fail(argv[0] + " failed: " + ran->output);
  return base::Ok();
}

base::Result<void> WriteText(const fs::path& path, const std::string& content) {
  std::error_code ec;
  // The error code is not looked at: if the directory is missing, the stream below fails to open
  // and that is reported.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) return base::Fail("write " + path.string());
  return base::Ok();
}

base::Result<void> WritePayload(const fs::path& path, std::uint64_t bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The fixed seed makes the payload the same on every run.
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(8192);
  while (bytes > 0) {
    for (auto& word : block) word = random();
    // A block holds 8192 words of 8 bytes, 65536 bytes, and the last write is cut to what remains:
    // a payload of 100000 bytes is written as 65536 and then 34464.
    const std::uint64_t n = std::min<std::uint64_t>(bytes, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
  if (!out) return base::Fail("write " + path.string());
  return base::Ok();
}

// The ELF part every AppImage of this process starts with, compiled once.
base::Result<std::string> RuntimeProgram(const fs::path& work) {
  const fs::path source = work / "runtime.c";
  const fs::path program = work / "runtime";
  if (auto written = WriteText(source, "int main(void) { return 0; }\n"); !written) return base::Fail(written.error());
  if (auto built = Run({"cc", "-O0", "-o", program.string(), source.string()}); !built) {
    return base::Fail(built.error());
  }
  return program.string();
}

base::Result<void> Append(const fs::path& from, std::ofstream& out) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return base::Fail("open " + from.string());
  // Inserting a stream buffer that yields no characters sets the fail bit, so an empty source file
  // is reported as a failure too.
  out << in.rdbuf();
  if (!out) return base::Fail("append " + from.string());
  return base::Ok();
}

}  // namespace

// Only the eight signature bytes are real PNG; what follows is the label, so the content passes a
// check of its first bytes but cannot be decoded as an image.
std::string PngBytes(const std::string& label) { return std::string("\x89PNG\r\n\x1a\n", 8) + label; }

AppImageSpec SampleAppImage(const std::string& name) {
  std::string icon;
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF. For "Demo" this gives "demo", which ties together the Exec and Icon keys, the icon
  // files and usr/bin/demo.
  for (char c : name) icon += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  AppImageSpec spec;
  spec.files[name + ".desktop"] =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" + name + " App\n"
      "Exec=" + icon + " %U\n"
      "Icon=" + icon + "\n"
      "Categories=Utility;\n"
      "X-AppImage-Version=1.0\n";
  spec.files["usr/share/icons/hicolor/48x48/apps/" + icon + ".png"] = PngBytes("48");
  spec.files["usr/share/icons/hicolor/scalable/apps/" + icon + ".svg"] = "<svg/>";
  spec.files[".DirIcon"] = "PNG-DIRICON";
  spec.files["usr/bin/" + icon] = "#!/bin/sh\n";
  // `name` goes into the XML, the desktop entry and the paths unescaped, so it should be a plain
  // word without markup characters or slashes.
  spec.files["usr/share/metainfo/org.example." + name + ".metainfo.xml"] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<component type=\"desktop-application\">\n"
      "  <id>org.example." + name + "</id>\n"
      "  <name>" + name + "</name>\n"
      "  <summary>Does things &amp; more</summary>\n"
      "  <description><p>A longer description.</p></description>\n"
      "  <icon type=\"stock\">" + icon + "</icon>\n"
      "  <developer_name>Example Developers</developer_name>\n"
      "  <categories><category>Utility</category></categories>\n"
      "</component>\n";
  return spec;
}

base::Result<void> BuildAppImage(const AppImageSpec& spec, const std::string& output) {
  // mkdtemp replaces the X's in place, so the string must be writable; afterwards it holds the
  // path of the new directory.
  std::string pattern = (fs::temp_directory_path() / "appimage-build-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail("mkdtemp: " + ErrnoText(errno));
  const fs::path work(pattern);
  // Its destructor removes the directory on every return below. The error_code overload keeps a
  // failed removal from throwing out of a destructor.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work};

  auto runtime = RuntimeProgram(work);
  if (!runtime) return base::Fail(runtime.error());
  fs::path elf(*runtime);
  if (!spec.update_info.empty()) {
    const fs::path section = work / "upd_info";
    // Real AppImages reserve a fixed-size section and pad the text with zeros.
    std::string padded = spec.update_info;
    // Leaves at least one zero after the text: 50 characters are padded to 1024 bytes, while 2000
    // become 2001.
    padded.resize(std::max<std::size_t>(padded.size() + 1, 1024), '\0');
    if (auto written = WriteText(section, padded); !written) return base::Fail(written.error());
    const fs::path with_section = work / "runtime-upd";
    // objcopy writes to a separate file, and `elf` moves on to it only after success.
    if (auto added = Run({"objcopy", "--add-section", ".upd_info=" + section.string(), "--set-section-flags",
                          ".upd_info=noload,readonly", elf.string(), with_section.string()});
        !added) {
      return base::Fail(added.error());
    }
    elf = with_section;
  }

  const fs::path tree = work / "tree";
  fs::create_directories(tree);
  for (const auto& [path, content] : spec.files) {
    if (auto written = WriteText(tree / path, content); !written) return base::Fail(written.error());
  }
  for (const auto& [path, target] : spec.symlinks) {
    std::error_code ec;
    fs::create_directories((tree / path).parent_path(), ec);
    // The target is stored as given and not resolved, so it may be relative to the link or point
    // at nothing.
    fs::create_symlink(target, tree / path, ec);
    if (ec) return base::Fail("symlink " + path + ": " + ec.message());
  }
  for (const auto& [path, bytes] : spec.zero_files) {
    std::error_code ec;
    fs::create_directories((tree / path).parent_path(), ec);
    // resize_file needs an existing file, so an empty one is made first; growing it then leaves a
    // hole that reads as zeros.
    std::ofstream(tree / path, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(tree / path, bytes, ec);
    if (ec) return base::Fail("zero file " + path + ": " + ec.message());
  }
  if (spec.payload_bytes > 0) {
    if (auto written = WritePayload(tree / "usr/lib/payload.bin", spec.payload_bytes); !written) {
      return base::Fail(written.error());
    }
  }
  const fs::path image = work / "image.squashfs";
  // With -all-root the files in the image belong to root, whoever runs the build.
  std::vector<std::string> mksquashfs = {"mksquashfs", tree.string(), image.string(), "-noappend",
                                         "-all-root",  "-no-xattrs",  "-quiet",        "-no-progress"};
  if (spec.payload_bytes > 0) {
    // Turns off compression of inodes, data, fragments and extended attributes, so the size of the
    // image follows payload_bytes.
    for (const char* flag : {"-noI", "-noD", "-noF", "-noX"}) mksquashfs.emplace_back(flag);
  }
  if (auto made = Run(mksquashfs); !made) return base::Fail(made.error());

  {
    // The enclosing block closes the stream, and so flushes it, before the mode is changed and the
    // caller gets the file.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) return base::Fail("open " + output);
    // The ELF part must come first: the file then starts with an ELF header, and the squashfs
    // image begins at the offset equal to that part's size.
    if (auto appended = Append(elf, out); !appended) return base::Fail(appended.error());
    if (auto appended = Append(image, out); !appended) return base::Fail(appended.error());
  }
  // A newly created file has no execute permission, and truncating an existing one keeps its old
  // mode, so the mode is set explicitly.
  if (::chmod(output.c_str(), 0755) != 0) return base::Fail("chmod " + output + ": " + ErrnoText(errno));
  return base::Ok();
}

}  // namespace testing_support
