/*
 * Converts records to JSON text and back. For writing, Marshal hands the value to a Writer, whose
 * overloads call one another down to the scalars and append to a single string. For reading, the
 * whole text is first parsed into an ordered document, and only then does a Reader walk it and
 * assign into the target, so text that fails to parse changes nothing. Both sides reach a record's
 * members by passing a visitor to its Describe table. The templates are defined here rather than
 * in the header, so callers elsewhere can use only the types instantiated at the end.
 */
#include "pkg/storeapi/json.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/utf8.h"
#include "pkg/storeapi/json_document.h"
#include "pkg/storeapi/json_fields.h"

namespace storeapi {

namespace {

using json_detail::Describe;
using json_detail::Omit;
using Json = json_detail::OrderedJson;  // keeps members in document order

// --- Writing -------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Where char is signed, a byte from 0x80 up would be negative without this cast and would pass
    // the ASCII test below.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      // Besides quotes, backslashes and control characters, <, > and & are
      // escaped so the text is safe inside HTML.
      const bool plain = b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
      if (plain) {
        out += static_cast<char>(b);
        continue;
      }
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, i);
    // The width tells a failed decode from a genuine U+FFFD in the text, which takes three bytes
    // and is copied through unchanged below.
    if (d.rune == base::kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out += '"';
}

// Shortest text that reads back as the same double: plain decimal for
// magnitudes from 1e-6 up to 1e21, exponent form outside ("1e-7", "1e+21").
void AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  const double magnitude = std::fabs(d);
  // Zero lies below 1e-6 too, but is kept out of the exponent form so that it prints as "0".
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  const std::size_t n = text.size();
  // std::to_chars writes at least two exponent digits. In "1e-07" n is 5, so the character at n -
  // 2 is the padding zero and goes; "1e-10" has a '1' there and stays whole.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);  // "e-07" -> "e-7"
  }
  out += text;
}

std::string KeyText(const std::string& key) { return key; }
std::string KeyText(int64_t key) { return std::to_string(key); }

// Whether an "omit when empty" member is left out.
bool IsEmpty(const std::string& s) { return s.empty(); }
bool IsEmpty(bool b) { return !b; }
bool IsEmpty(int64_t n) { return n == 0; }
// Negative zero equals 0 and counts as empty; NaN does not, so it is still written, as null.
bool IsEmpty(double d) { return d == 0; }
bool IsEmpty(absl::Time) { return false; }
template <JsonRecord T>
bool IsEmpty(const T&) {
  return false;  // a record by value is never empty
}
template <class T>
bool IsEmpty(const std::vector<T>& list) {
  return list.empty();
}
template <class K, class V>
bool IsEmpty(const std::map<K, V>& map) {
  return map.empty();
}
template <class T>
bool IsEmpty(const std::optional<T>& opt) {
  if (!opt) return true;
  if constexpr (JsonRecord<T>) {
    return false;  // a present reference is written even when all its members are empty
  } else {
    // Looks through the optional, so a present but empty list, or a present false, is left out
    // just like an absent one.
    return IsEmpty(*opt);
  }
}

// Appends to a string owned by the caller, which must outlive the Writer. Containers and records
// recurse through the Write overloads, so a new field type needs an overload here, and matching
// ones in IsEmpty, TypeName and Reader.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Write(const std::string& s) { AppendQuoted(out_, s); }
  void Write(bool b) { out_ += b ? "true" : "false"; }
  void Write(int64_t n) { out_ += std::to_string(n); }
  void Write(double d) { AppendFloat(out_, d); }
  void Write(absl::Time t) { AppendQuoted(out_, base::FormatRFC3339(t)); }

  template <class T>
  void Write(const std::vector<T>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      Write(list[i]);
    }
    out_ += ']';
  }

  template <class T>
  void Write(const std::optional<T>& opt) {
    if (opt) {
      Write(*opt);
    } else {
      out_ += "null";
    }
  }

  // Member names in text order, whatever the key type ("128" before "64").
  template <class K, class V>
  void Write(const std::map<K, V>& map) {
    std::vector<std::pair<std::string, const V*>> entries;
    entries.reserve(map.size());
    for (const auto& [key, value] : map) entries.emplace_back(KeyText(key), &value);
    // A map with integer keys iterates by value, 64 before 128, so the names have to be sorted
    // again once they are text.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_ += ',';
      AppendQuoted(out_, entries[i].first);
      out_ += ':';
      Write(*entries[i].second);
    }
    out_ += '}';
  }

  template <JsonRecord T>
  void Write(const T& record) {
    out_ += '{';
    bool first = true;
    auto member = [&](std::string_view name, const auto& field, Omit omit = json_detail::kAlwaysWritten) {
      // Returns before the comma logic, so a left-out member leaves no stray comma, even when it
      // would have come first.
      if (omit == json_detail::kOmitEmpty && IsEmpty(field)) return;
      if (!first) out_ += ',';
      first = false;
      AppendQuoted(out_, name);
      out_ += ':';
      Write(field);
    };
    Describe(member, record);
    out_ += '}';
  }

 private:
  std::string& out_;
};

// --- Reading -------------------------------------------------------------------

// Type names, for error messages.
template <class T>
using Tag = std::type_identity<T>;
// The empty Tag argument picks the overload by type alone, so no value is needed. Composite names
// are built recursively: a map from texts to lists of integers gives "map[string][]int64".
std::string TypeName(Tag<std::string>) { return "string"; }
std::string TypeName(Tag<bool>) { return "bool"; }
std::string TypeName(Tag<int64_t>) { return "int64"; }
std::string TypeName(Tag<double>) { return "float64"; }
std::string TypeName(Tag<absl::Time>) { return "time.Time"; }
template <JsonRecord T>
std::string TypeName(Tag<T>) {
  return "storeapi." + std::string(kRecordName<T>);
}
template <class T>
std::string TypeName(Tag<std::vector<T>>) {
  return "[]" + TypeName(Tag<T>{});
}
template <class T>
std::string TypeName(Tag<std::optional<T>>) {
  return TypeName(Tag<T>{});
}
template <class K, class V>
std::string TypeName(Tag<std::map<K, V>>) {
  return "map[" + TypeName(Tag<K>{}) + "]" + TypeName(Tag<V>{});
}

std::string JsonKind(const Json& j) { return std::string(JsonKindName(j, "bool")); }

bool ParseKey(const std::string& text, std::string& key) {
  key = text;
  return true;
}

// A decimal integer key with an optional sign.
bool ParseKey(const std::string& text, int64_t& key) {
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // from_chars reads a minus sign but no plus, which is why the plus is stripped above. Without
    // this test "+-5" would then pass as -5.
    if (digits.starts_with('-')) return false;
  }
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), key);
  // The whole text must be consumed, so "12a" fails, as does a number outside the int64 range.
  return res.ec == std::errc() && res.ptr == digits.data() + digits.size() && !digits.empty();
}

// Decodes JSON values over C++ values. A null leaves scalars and records as
// they are and empties lists, maps and optional values. A value of the wrong
// JSON type leaves its field unchanged and is reported; decoding goes on with
// the other members and the first such error is kept.
class Reader {
 public:
  const std::optional<base::Error>& error() const { return error_; }

  void Read(const Json& j, std::string& s) {
    if (j.is_null()) return;
    if (!j.is_string()) return Mismatch(JsonKind(j), TypeName(Tag<std::string>{}));
    s = j.get_ref<const std::string&>();
  }

  void Read(const Json& j, bool& b) {
    if (j.is_null()) return;
    if (!j.is_boolean()) return Mismatch(JsonKind(j), TypeName(Tag<bool>{}));
    b = j.get<bool>();
  }

  void Read(const Json& j, int64_t& n) {
    if (j.is_null()) return;
    // Must come before the is_number_integer test, which is also true for unsigned values.
    // 9223372036854775808 is one above INT64_MAX, so it falls through to the mismatch instead of
    // wrapping to a negative number. Floating-point values such as 1.0 are refused as well.
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) {
        n = static_cast<int64_t>(u);
        return;
      }
    } else if (j.is_number_integer()) {
      n = j.get<int64_t>();
      return;
    }
    Mismatch(j.is_number() ? "number " + j.dump() : JsonKind(j), TypeName(Tag<int64_t>{}));
  }

  void Read(const Json& j, double& d) {
    if (j.is_null()) return;
    if (!j.is_number()) return Mismatch(JsonKind(j), TypeName(Tag<double>{}));
    d = j.get<double>();
  }

  void Read(const Json& j, absl::Time& t) {
    if (j.is_null()) return;
    if (!j.is_string()) return Mismatch(JsonKind(j), TypeName(Tag<absl::Time>{}));
    auto parsed = base::ParseRFC3339(j.get_ref<const std::string&>());
    // Passes on the time parser's own error, which carries no member path, and leaves t unchanged.
    if (!parsed) return Report(parsed.error());
    t = *parsed;
  }

  template <class T>
  void Read(const Json& j, std::vector<T>& list) {
    if (j.is_null()) {
      list.clear();
      return;
    }
    if (!j.is_array()) return Mismatch(JsonKind(j), TypeName(Tag<std::vector<T>>{}));
    // Cleared only after the type check, so a wrong type keeps the old list. An element of the
    // wrong type is reported but still added with its default value: ["a",5,"c"] read as texts
    // gives "a", "" and "c".
    list.clear();
    list.reserve(j.size());
    for (const Json& item : j) {
      T element{};
      Read(item, element);
      list.push_back(std::move(element));
    }
  }

  template <class T>
  void Read(const Json& j, std::optional<T>& opt) {
    if (j.is_null()) {
      opt.reset();
      return;
    }
    // Checked before the optional is filled, so a mismatch leaves an absent value absent.
    if (!HasShapeOf(j, Tag<T>{})) return Mismatch(JsonKind(j), TypeName(Tag<T>{}));
    // A record already present is decoded over, not replaced, so members missing from the text
    // keep their values.
    if (!opt) opt.emplace();
    Read(j, *opt);
  }

  // Entries are added to those already in the map, each decoded over a fresh value.
  template <class K, class V>
  void Read(const Json& j, std::map<K, V>& map) {
    if (j.is_null()) {
      map.clear();
      return;
    }
    if (!j.is_object()) return Mismatch(JsonKind(j), TypeName(Tag<std::map<K, V>>{}));
    for (auto it = j.begin(); it != j.end(); ++it) {
      K key{};
      if (!ParseKey(it.key(), key)) {
        Mismatch("number " + it.key(), TypeName(Tag<K>{}));
        continue;
      }
      V value{};
      Read(it.value(), value);
      // Different names can parse to one integer key, such as "7" and "+7"; the later one wins. A
      // value that was reported as a mismatch is still stored, in whatever state decoding left it.
      map.insert_or_assign(std::move(key), std::move(value));
    }
  }

  template <JsonRecord T>
  void Read(const Json& j, T& record) {
    if (j.is_null()) return;
    if (!j.is_object()) return Mismatch(JsonKind(j), TypeName(Tag<T>{}));
    // Saved so that, once a nested record is done, errors in the remaining members are again
    // reported under the enclosing record.
    const std::string_view outer = struct_;
    struct_ = kRecordName<T>;
    auto member = [&](std::string_view name, auto& field, Omit = json_detail::kAlwaysWritten) {
      // Goes through all members instead of stopping at the first match, because names differing
      // only in case, such as "Name" and "name", both apply in document order. The later one wins
      // for scalars and lists, while maps and records are merged.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!base::EqualFoldASCII(it.key(), name)) continue;
        path_.push_back(name);
        Read(it.value(), field);
        path_.pop_back();
      }
    };
    Describe(member, record);
    struct_ = outer;
  }

 private:
  template <class T>
  static bool HasShapeOf(const Json& j, Tag<std::vector<T>>) {
    // Chosen over the general overload for lists because it is more specialized. Anything else
    // held in an optional is expected to be a JSON object.
    return j.is_array();
  }
  template <class T>
  static bool HasShapeOf(const Json& j, Tag<T>) {
    return j.is_object();  // records and maps
  }

  void Mismatch(const std::string& value, const std::string& type_name) {
    std::string text = "json: cannot unmarshal " + value + " into ";
    if (path_.empty()) {
      text += "value";
    } else {
      // Joins the innermost record's type name with the path from the outermost one. List
      // positions and map keys are not part of the path.
      text += "struct field " + std::string(struct_);
      for (std::string_view name : path_) text += "." + std::string(name);
    }
    text += " of type " + type_name;
    Report(base::Error(std::move(text)));
  }

  void Report(base::Error err) {
    if (!error_) error_ = std::move(err);
  }

  std::optional<base::Error> error_;
  std::string_view struct_;             // innermost record being decoded
  // The views point at the string literals in the Describe tables, so they stay valid while
  // decoding runs.
  std::vector<std::string_view> path_;  // member names from the outermost record
};

base::Result<Json> Parse(std::string_view text) {
  // Tested explicitly because the JSON library would skip a leading byte order mark without
  // complaint.
  if (text.starts_with("\xEF\xBB\xBF")) return base::Fail("invalid JSON: unexpected byte order mark");
  auto document = json_detail::ParseOrdered(base::ScrubUTF8(text));
  if (!document) return base::Fail(base::Wrap("invalid JSON", document.error()));
  return document;
}

}  // namespace

std::string QuoteJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

template <JsonValue T>
std::string Marshal(const T& value) {
  std::string out;
  Writer(out).Write(value);
  return out;
}

template <JsonValue T>
base::Result<void> UnmarshalInto(std::string_view text, T& value) {
  auto doc = Parse(text);
  if (!doc) return base::Fail(doc.error());
  Reader reader;
  reader.Read(*doc, value);
  if (reader.error()) return base::Fail(*reader.error());
  return base::Ok();
}

template <JsonValue T>
base::Result<T> Unmarshal(std::string_view text) {
  T value{};
  // On failure the partly decoded value is dropped, unlike in UnmarshalInto, where the caller
  // keeps it.
  if (auto r = UnmarshalInto(text, value); !r) return base::Fail(r.error());
  return value;
}

// A type that satisfies JsonValue but is not instantiated here compiles at the call and fails at
// link time. A new record therefore needs a kRecordName entry, a Describe table and a line in the
// list below.
#define STOREAPI_JSON_INSTANTIATE(T)                                  \
  template std::string Marshal<T>(const T&);                          \
  template base::Result<void> UnmarshalInto<T>(std::string_view, T&); \
  template base::Result<T> Unmarshal<T>(std::string_view);
#define STOREAPI_JSON_INSTANTIATE_RECORD(T) \
  STOREAPI_JSON_INSTANTIATE(T)              \
  STOREAPI_JSON_INSTANTIATE(std::vector<T>) \
  STOREAPI_JSON_INSTANTIATE(std::optional<std::vector<T>>)

STOREAPI_JSON_INSTANTIATE(bool)
STOREAPI_JSON_INSTANTIATE(std::string)
STOREAPI_JSON_INSTANTIATE(std::vector<std::string>)
STOREAPI_JSON_INSTANTIATE_RECORD(Screenshot)
STOREAPI_JSON_INSTANTIATE_RECORD(Release)
STOREAPI_JSON_INSTANTIATE_RECORD(AppStream)
STOREAPI_JSON_INSTANTIATE_RECORD(Package)
STOREAPI_JSON_INSTANTIATE_RECORD(SearchSource)
STOREAPI_JSON_INSTANTIATE_RECORD(SearchResult)
STOREAPI_JSON_INSTANTIATE_RECORD(InstalledPackage)
STOREAPI_JSON_INSTANTIATE_RECORD(UpdateInfo)
STOREAPI_JSON_INSTANTIATE_RECORD(Operation)
STOREAPI_JSON_INSTANTIATE_RECORD(Repository)
STOREAPI_JSON_INSTANTIATE_RECORD(BackendInfo)
STOREAPI_JSON_INSTANTIATE_RECORD(AddonSummary)
STOREAPI_JSON_INSTANTIATE_RECORD(CategoryCount)
STOREAPI_JSON_INSTANTIATE_RECORD(AppImageVersion)
STOREAPI_JSON_INSTANTIATE_RECORD(OSDeployment)
STOREAPI_JSON_INSTANTIATE_RECORD(OSStatus)
STOREAPI_JSON_INSTANTIATE_RECORD(PollerSettings)
STOREAPI_JSON_INSTANTIATE_RECORD(UpdateSettings)
STOREAPI_JSON_INSTANTIATE_RECORD(OSSettings)
STOREAPI_JSON_INSTANTIATE_RECORD(NixPolicy)
STOREAPI_JSON_INSTANTIATE_RECORD(BrewPolicy)
STOREAPI_JSON_INSTANTIATE_RECORD(BackendPolicies)
STOREAPI_JSON_INSTANTIATE_RECORD(SourceSettings)
STOREAPI_JSON_INSTANTIATE_RECORD(DaemonSettings)
STOREAPI_JSON_INSTANTIATE_RECORD(AppImageSettings)
STOREAPI_JSON_INSTANTIATE_RECORD(PriorityRule)
STOREAPI_JSON_INSTANTIATE_RECORD(Priority)
STOREAPI_JSON_INSTANTIATE_RECORD(EffectivePriority)

}  // namespace storeapi
