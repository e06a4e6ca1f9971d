// AppImage-shaped files built at test time: a small ELF program compiled for
// the test, an optional ".upd_info" section added with objcopy, and a squashfs
// image from mksquashfs appended to it, the way an AppImage is laid out.
//
//   AppImageSpec spec = SampleAppImage("Demo");
//   spec.update_info = "zsync|https://example.org/Demo.AppImage.zsync";
//   ASSERT_TRUE(BuildAppImage(spec, dir + "/Demo-1.0.AppImage"));
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/base/error.h"

namespace testing_support {

struct AppImageSpec {
  // The text of the ".upd_info" section; empty: no such section.
  std::string update_info{};
  // Regular files of the image by their path inside it ("usr/bin/app").
  std::map<std::string, std::string> files{};
  // Symbolic links of the image by their path, with their targets.
  std::map<std::string, std::string> symlinks{};
  // Adds "usr/lib/payload.bin" of this many pseudo-random bytes (0: none),
  // for files of a chosen size; the image is then stored uncompressed.
  std::uint64_t payload_bytes = 0;
  // Files of zeros by their path, of these sizes; made sparse, so a large one
  // costs little disk and compresses to almost nothing in the image.
  std::map<std::string, std::uint64_t> zero_files{};
};

// Content that begins like a PNG file, followed by `label`.
std::string PngBytes(const std::string& label);

// A complete sample app named `name`: "<name>.desktop" at the top (Exec with
// %U, Icon=<lower-case name>, X-AppImage-Version=1.0), hicolor icons in
// 48x48 (PngBytes("48")) and scalable ("<svg/>"), ".DirIcon", and a metainfo file with the id
// "org.example.<name>", a summary, a description and a stock icon.
AppImageSpec SampleAppImage(const std::string& name);

// Writes the AppImage-shaped file to `output` (mode 0755).
base::Result<void> BuildAppImage(const AppImageSpec& spec, const std::string& output);

}  // namespace testing_support
