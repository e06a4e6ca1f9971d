#include "internal/adapter/appimage/desktop_entry.h"

#include <vector>

#include "pkg/base/text.h"

namespace appimage {

namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The trimmed rest of the first line that begins with `key`.
std::string ValueOf(std::string_view entry, std::string_view key) {
  for (std::string_view line : SplitLines(entry)) {
    if (line.starts_with(key)) return std::string(base::TrimSpace(line.substr(key.size())));
  }
  return {};
}

}  // namespace

std::string findDesktopFile(const Tree& tree) {
  for (std::string_view dir : kDesktopEntryDirs) {
    if (tree.root().empty()) break;
    for (const Tree::Entry& entry : tree.List(dir.empty() ? tree.root() : tree.root() + "/" + std::string(dir))) {
      if (entry.kind == Tree::Kind::kFile && entry.name.ends_with(".desktop")) return entry.path;
    }
  }
  return {};
}

std::string desktopIconName(std::string_view entry) {
  std::string icon = ValueOf(entry, "Icon=");
  const std::size_t dot = icon.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    const std::string ext = base::ToLower(std::string_view(icon).substr(dot));
    if (ext == ".png" || ext == ".svg" || ext == ".svgz" || ext == ".xpm") icon.resize(dot);
  }
  return icon;
}

std::string desktopDisplayName(std::string_view entry) { return ValueOf(entry, "Name="); }

std::string desktopVersion(std::string_view entry) { return ValueOf(entry, "X-AppImage-Version="); }

std::string EscapeDesktopString(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string QuoteExecArgument(std::string_view path) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  if (path.find_first_of(kReserved) == std::string_view::npos) {
    arg = path;
  } else {
    arg = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += '"';
  }
  std::string percent_safe;
  for (char c : arg) {
    percent_safe += c;
    if (c == '%') percent_safe += '%';
  }
  return EscapeDesktopString(percent_safe);
}

std::string rewriteExec(std::string_view entry, const std::string& final_path, const std::string& app_name) {
  std::vector<std::string> out;
  bool saw_exec = false;
  bool saw_try_exec = false;
  bool saw_wm_class = false;
  for (std::string_view line : SplitLines(entry)) {
    if (line.starts_with("Exec=")) {
      saw_exec = true;
      const std::size_t percent = line.rfind('%');
      const std::string tail = percent != std::string_view::npos && percent >= 6
                                   ? " " + std::string(line.substr(percent))
                                   : std::string();
      out.push_back("Exec=env DESKTOPINTEGRATION=1 " + QuoteExecArgument(final_path) + tail);
    } else if (line.starts_with("TryExec=")) {
      saw_try_exec = true;
      out.push_back("TryExec=" + EscapeDesktopString(final_path));
    } else {
      if (line.starts_with("StartupWMClass=")) saw_wm_class = true;
      out.emplace_back(line);
    }
  }
  if (saw_exec && !saw_try_exec) out.push_back("TryExec=" + EscapeDesktopString(final_path));
  if (!saw_wm_class) out.push_back("StartupWMClass=" + base::ToLower(app_name));
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

}  // namespace appimage
