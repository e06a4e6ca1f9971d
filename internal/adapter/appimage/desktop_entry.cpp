#include "internal/adapter/appimage/desktop_entry.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "pkg/base/text.h"

namespace appimage {

namespace {

// The length in bytes of the character at the front of `rest` when the
// format allows it in no line, else 0: a control character but a tab (some
// readers end lines at a carriage return, a vertical tab, a form feed or a
// next-line character), and the line and paragraph separators (some end lines
// there too).
std::size_t ForbiddenCharacterAt(std::string_view rest) {
  const auto byte = [&rest](std::size_t i) { return i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0; };
  if ((byte(0) < 0x20 && byte(0) != '\t') || byte(0) == 0x7F) return 1;
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;  // U+0080 to U+009F
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

// `line` without the characters that the format allows in no line, but for
// the carriage return of a CRLF line end when `crlf`.
std::string WithoutForbiddenCharacters(std::string_view line, bool crlf) {
  if (crlf) line.remove_suffix(1);
  std::string kept;
  kept.reserve(line.size() + 1);
  while (!line.empty()) {
    const std::size_t forbidden = ForbiddenCharacterAt(line);
    if (forbidden == 0) kept += line.front();
    line.remove_prefix(std::max<std::size_t>(forbidden, 1));
  }
  if (crlf) kept += '\r';
  return kept;
}

// The lines of `text`, split at each line feed, each cleared of the
// characters that the format allows in no line before anything reads it: so
// the writer and every reader of the entry it writes, wherever they end
// lines, see the same lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    lines.push_back(WithoutForbiddenCharacters(line, end != std::string_view::npos && line.ends_with('\r')));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// One line of a desktop entry as a launcher reads it: blanks around the
// line, around a key and after "=" do not count. Launchers take ASCII white
// space for blanks; a wider notion would see a group header or a key on a
// line where a launcher sees neither, and place the lines after it in another
// group than the launcher does.
struct EntryLine {
  enum class Kind { kOther, kGroup, kKey };
  Kind kind = Kind::kOther;
  std::string_view name;   // a group's name, or a key with any "[...]" suffix
  std::string_view value;  // a key's value, blanks around it dropped
};

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

EntryLine ReadLine(std::string_view raw) {
  const std::string_view line = TrimBlanks(raw);
  if (line.empty() || line.front() == '#') return {};
  if (line.front() == '[') {
    const std::size_t close = line.rfind(']');
    return {EntryLine::Kind::kGroup, line.substr(1, close == std::string_view::npos ? close : close - 1), {}};
  }
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return {};
  return {EntryLine::Kind::kKey, TrimBlanks(line.substr(0, equals)), TrimBlanks(line.substr(equals + 1))};
}

// A key without its locale or other "[...]" suffix: "Exec[de]" is "Exec".
std::string_view BaseKey(std::string_view key) { return key.substr(0, key.find('[')); }

constexpr std::string_view kMainGroup = "Desktop Entry";

// The lines before the first group count as the main group only in an
// entry that has no "[Desktop Entry]" header of its own.
bool HasMainHeader(const std::vector<std::string>& lines) {
  for (std::string_view raw : lines) {
    const EntryLine line = ReadLine(raw);
    if (line.kind == EntryLine::Kind::kGroup && line.name == kMainGroup) return true;
  }
  return false;
}

// The value of `key` in the main group as a launcher takes it: the last one.
std::string ValueOf(std::string_view entry, std::string_view key) {
  const std::vector<std::string> lines = SplitLines(entry);
  bool in_main = !HasMainHeader(lines);
  std::string_view value;
  for (std::string_view raw : lines) {
    const EntryLine line = ReadLine(raw);
    if (line.kind == EntryLine::Kind::kGroup) in_main = line.name == kMainGroup;
    if (in_main && line.kind == EntryLine::Kind::kKey && line.name == key) value = line.value;
  }
  return std::string(value);
}

// The launch line of the installed file, keeping the field codes that end
// `value` (from its last "%" on, when something comes before it).
std::string ExecLine(std::string_view value, const std::string& final_path) {
  const std::size_t percent = value.rfind('%');
  const std::string tail =
      percent != std::string_view::npos && percent > 0 ? " " + std::string(value.substr(percent)) : std::string();
  return "Exec=env DESKTOPINTEGRATION=1 " + QuoteExecArgument(final_path) + tail;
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
  std::string icon = ValueOf(entry, "Icon");
  const std::size_t dot = icon.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    const std::string ext = base::ToLower(std::string_view(icon).substr(dot));
    if (ext == ".png" || ext == ".svg" || ext == ".svgz" || ext == ".xpm") icon.resize(dot);
  }
  return icon;
}

std::string desktopDisplayName(std::string_view entry) { return ValueOf(entry, "Name"); }

std::string desktopVersion(std::string_view entry) { return ValueOf(entry, "X-AppImage-Version"); }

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
  const std::vector<std::string> lines = SplitLines(entry);
  const std::string try_exec = "TryExec=" + EscapeDesktopString(final_path);
  // Groups whose own Exec and TryExec lines are written, by name: a group
  // named twice is one group to a launcher.
  std::set<std::string_view, std::less<>> exec_written, try_exec_written;
  std::string_view group;
  bool in_main = !HasMainHeader(lines);
  bool saw_exec = false;
  bool main_try_exec = false;
  bool main_wm_class = false;
  std::optional<std::size_t> main_end;  // where the first main group ends in `out`
  std::vector<std::string> out;
  for (std::string_view raw : lines) {
    const EntryLine line = ReadLine(raw);
    if (line.kind == EntryLine::Kind::kGroup) {
      if (in_main && !main_end) main_end = out.size();
      group = line.name;
      in_main = group == kMainGroup;
    } else if (line.kind == EntryLine::Kind::kKey) {
      // Every Exec and TryExec, localized or repeated ones too, is either the
      // group's one line for the installed file or dropped.
      const std::string_view key = BaseKey(line.name);
      if (key == "Exec") {
        if (line.name == key && exec_written.insert(group).second) {
          out.push_back(ExecLine(line.value, final_path));
          saw_exec = true;
        }
        continue;
      }
      if (key == "TryExec") {
        if (line.name == key && try_exec_written.insert(group).second) out.push_back(try_exec);
        main_try_exec = main_try_exec || (in_main && line.name == key);
        continue;
      }
      main_wm_class = main_wm_class || (in_main && line.name == "StartupWMClass");
    }
    out.emplace_back(raw);
  }
  // What the main group lacks goes at its end.
  std::vector<std::string> added;
  if (saw_exec && !main_try_exec) added.push_back(try_exec);
  if (!main_wm_class) added.push_back("StartupWMClass=" + base::ToLower(app_name));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(main_end.value_or(out.size())), added.begin(), added.end());
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

}  // namespace appimage
