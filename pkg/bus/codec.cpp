/*
 * Translates between trees of Value and the bodies of sd-bus messages. Writing and reading both
 * recurse through nested containers, and both rely on the message's cursor, so values must be
 * handled in order and each container closed or left before the next sibling. Writing reports
 * negative errno codes, while reading returns a Result with a text. Beside these stand checks that
 * need no message, on the validity of texts and an upper bound of the encoded size, and a cheaper
 * pass that only views the top-level texts of a body.
 */
#include "pkg/bus/codec.h"

#include <system_error>

#include "pkg/base/utf8.h"

namespace bus::internal {

// Takes either sign, since sd-bus returns errors as negative errno values: -EINVAL and EINVAL give
// the same text.
std::string ErrnoText(int negative_errno) {
  return std::error_code(negative_errno < 0 ? -negative_errno : negative_errno, std::generic_category()).message();
}

namespace {

// Merges several lambdas into one visitor for std::visit. Where a lambda names the exact type it
// is preferred over a generic const auto& one, which therefore only catches what is left.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Without this check c_str() would end at the first NUL, and a text such as "a", NUL, "b" would be
// sent as just "a".
int AppendText(sd_bus_message* m, char type, const std::string& s) {
  if (s.find('\0') != std::string::npos) return -EINVAL;  // D-Bus texts cannot hold NUL
  return sd_bus_message_append_basic(m, type, s.c_str());
}

int AppendValue(sd_bus_message* m, const Value& v);

// Fixed-size values take at most 8 bytes and 7 of padding; a text adds its
// length field, its bytes and the closing NUL; a container its length field
// and padding.
std::size_t SizeBound(const Value& v) {
  // 8 + 7 is 15, rounded up to 16. The same figure covers the length field and padding at the head
  // of an array or dictionary.
  constexpr std::size_t kFixed = 16;
  constexpr std::size_t kText = 4 + 1 + 7;
  return std::visit(
      Overloaded{
          [&](const std::string& t) { return kText + t.size(); },
          [&](const ObjectPath& p) { return kText + p.path.size(); },
          [&](const TypeSignature& g) { return kText + g.text.size(); },
          [&](const Array& a) {
            std::size_t n = kFixed;
            for (const Value& item : a.items) n += SizeBound(item);
            return n;
          },
          [&](const Dict& d) {
            std::size_t n = kFixed;
            // Each entry starts on an 8-byte boundary, hence the extra 8. A dictionary with the
            // one entry "a" to a uint32 counts 16 + 8 + 13 + 16 = 53 bytes.
            for (const auto& [key, value] : d.entries) n += 8 + SizeBound(key) + SizeBound(value);
            return n;
          },
          [&](const Struct& s) {
            // A structure has no length field, only padding up to its 8-byte boundary.
            std::size_t n = 8;
            for (const Value& field : s.fields) n += SizeBound(field);
            return n;
          },
          [&](const Variant& var) { return kText + var.inner().Signature().size() + SizeBound(var.inner()); },
          [&](const auto&) { return kFixed; },
      },
      v.storage());
}

// Stops at the first failure and leaves the message partly written, possibly with a container
// still open. The caller must then discard the message, as StartCall does.
int AppendAll(sd_bus_message* m, const std::vector<Value>& values) {
  for (const Value& v : values) {
    int r = AppendValue(m, v);
    if (r < 0) return r;
  }
  return 0;
}

int AppendValue(sd_bus_message* m, const Value& v) {
  return std::visit(
      Overloaded{
          [&](bool b) {
            // sd-bus reads a boolean through a pointer to int, so passing the address of a
            // one-byte bool would make it read past the variable.
            int i = b ? 1 : 0;
            return sd_bus_message_append_basic(m, 'b', &i);
          },
          [&](uint8_t n) { return sd_bus_message_append_basic(m, 'y', &n); },
          [&](int16_t n) { return sd_bus_message_append_basic(m, 'n', &n); },
          [&](uint16_t n) { return sd_bus_message_append_basic(m, 'q', &n); },
          [&](int32_t n) { return sd_bus_message_append_basic(m, 'i', &n); },
          [&](uint32_t n) { return sd_bus_message_append_basic(m, 'u', &n); },
          [&](int64_t n) { return sd_bus_message_append_basic(m, 'x', &n); },
          [&](uint64_t n) { return sd_bus_message_append_basic(m, 't', &n); },
          [&](double d) { return sd_bus_message_append_basic(m, 'd', &d); },
          [&](const std::string& s) { return AppendText(m, 's', s); },
          [&](const ObjectPath& p) { return AppendText(m, 'o', p.path); },
          [&](const TypeSignature& g) { return AppendText(m, 'g', g.text); },
          [&](const Array& a) {
            if (!a.element_type.empty() && a.element_type[0] == '{') return -EINVAL;  // dictionaries are Dict
            // The element type is stored in the array rather than taken from its items, so an
            // empty array still goes out with its full type.
            int r = sd_bus_message_open_container(m, 'a', a.element_type.c_str());
            if (r < 0) return r;
            for (const Value& item : a.items) {
              // All items must have the declared type, because the signature is already written
              // when the container opens.
              if (item.Signature() != a.element_type) return -ENXIO;
              r = AppendValue(m, item);
              if (r < 0) return r;
            }
            return sd_bus_message_close_container(m);
          },
          [&](const Dict& d) {
            // With key type "s" and value type "v", the array is opened with contents "{sv}" and
            // each entry with "sv", without the braces.
            const std::string entry = d.key_type + d.value_type;
            int r = sd_bus_message_open_container(m, 'a', ("{" + entry + "}").c_str());
            if (r < 0) return r;
            for (const auto& [key, value] : d.entries) {
              if (key.Signature() != d.key_type || value.Signature() != d.value_type) return -ENXIO;
              r = sd_bus_message_open_container(m, 'e', entry.c_str());
              if (r < 0) return r;
              r = AppendValue(m, key);
              if (r < 0) return r;
              r = AppendValue(m, value);
              if (r < 0) return r;
              r = sd_bus_message_close_container(m);
              if (r < 0) return r;
            }
            return sd_bus_message_close_container(m);
          },
          [&](const Struct& s) {
            if (s.fields.empty()) return -EINVAL;  // D-Bus has no empty structures
            // sd-bus wants the contents without parentheses: a string and a uint32 give "su".
            int r = sd_bus_message_open_container(m, 'r', SignatureOf(s.fields).c_str());
            if (r < 0) return r;
            r = AppendAll(m, s.fields);
            if (r < 0) return r;
            return sd_bus_message_close_container(m);
          },
          [&](const Variant& var) {
            // The contained type is written into the message ahead of the value, so it has to be
            // known before the value is appended.
            int r = sd_bus_message_open_container(m, 'v', var.inner().Signature().c_str());
            if (r < 0) return r;
            r = AppendValue(m, var.inner());
            if (r < 0) return r;
            return sd_bus_message_close_container(m);
          },
      },
      v.storage());
}

// sd-bus writes through an untyped pointer, so T must have exactly the width of the D-Bus type.
// Booleans are read elsewhere because sd-bus stores them as an int.
template <typename T>
base::Result<Value> ReadBasic(sd_bus_message* m, char type) {
  T x{};
  int r = sd_bus_message_read_basic(m, type, &x);
  if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
  return Value(x);
}

base::Result<Value> ReadValue(sd_bus_message* m, char type, const char* contents);

// Reads values until the end of the current container (or body).
base::Result<std::vector<Value>> ReadUntilEnd(sd_bus_message* m) {
  std::vector<Value> out;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
    // Zero means the end of the current container or body, so an empty one yields an empty list
    // and no error.
    if (r == 0) return out;
    auto v = ReadValue(m, type, contents);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

// Reads one value that has to be there, as the key and the value of a dictionary entry must.
// Unlike in ReadUntilEnd, reaching the end is an error here.
base::Result<Value> ReadNext(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
  if (r == 0) return base::Fail("reading message: missing value");
  return ReadValue(m, type, contents);
}

// Expects the type and contents just peeked at the cursor, and leaves the cursor behind the whole
// value. After an error the cursor may be left inside a nested container, so reading can't simply
// go on from there.
base::Result<Value> ReadValue(sd_bus_message* m, char type, const char* contents) {
  switch (type) {
    case 'b': {
      int b = 0;
      int r = sd_bus_message_read_basic(m, 'b', &b);
      if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
      return Value(b != 0);
    }
    case 'y': return ReadBasic<uint8_t>(m, type);
    case 'n': return ReadBasic<int16_t>(m, type);
    case 'q': return ReadBasic<uint16_t>(m, type);
    case 'i': return ReadBasic<int32_t>(m, type);
    case 'u': return ReadBasic<uint32_t>(m, type);
    case 'x': return ReadBasic<int64_t>(m, type);
    case 't': return ReadBasic<uint64_t>(m, type);
    case 'd': return ReadBasic<double>(m, type);
    case 's':
    case 'o':
    case 'g': {
      const char* s = nullptr;
      int r = sd_bus_message_read_basic(m, type, &s);
      if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
      // The pointer refers to memory of the message. The copy lets the Value outlive it.
      std::string text = s != nullptr ? s : "";
      if (type == 'o') return Value(ObjectPath{std::move(text)});
      if (type == 'g') return Value(TypeSignature{std::move(text)});
      return Value(std::move(text));
    }
    case 'a': {
      // Copied because it is needed again after the nested reads, to record the element type.
      const std::string element = contents != nullptr ? contents : "";
      int r = sd_bus_message_enter_container(m, 'a', element.c_str());
      if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
      if (!element.empty() && element[0] == '{') {
        // Strips the braces, then splits after one letter, as D-Bus keys are basic types with
        // single-letter codes. "{sa{sv}}" becomes "sa{sv}", giving key type "s" and value type
        // "a{sv}".
        const std::string entry = element.substr(1, element.size() - 2);
        Dict d{entry.substr(0, 1), entry.substr(1), {}};
        for (;;) {
          r = sd_bus_message_enter_container(m, 'e', entry.c_str());
          if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
          // Zero from entering an entry means the array has no more of them, which also ends an
          // empty dictionary.
          if (r == 0) break;
          auto key = ReadNext(m);
          if (!key) return std::unexpected(key.error());
          auto value = ReadNext(m);
          if (!value) return std::unexpected(value.error());
          d.entries.emplace_back(std::move(*key), std::move(*value));
          // sd-bus refuses to leave a container with unread contents, so both key and value must
          // have been consumed by now.
          r = sd_bus_message_exit_container(m);
          if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
        }
        r = sd_bus_message_exit_container(m);
        if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
        return Value(std::move(d));
      }
      auto items = ReadUntilEnd(m);
      if (!items) return std::unexpected(items.error());
      r = sd_bus_message_exit_container(m);
      if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
      return Value(Array{element, std::move(*items)});
    }
    case 'r':
    case 'v': {
      // Structures and variants are read alike, as a run of values up to the container's end. They
      // differ only in what is built from the list.
      int r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
      auto items = ReadUntilEnd(m);
      if (!items) return std::unexpected(items.error());
      r = sd_bus_message_exit_container(m);
      if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
      if (type == 'r') return Value(Struct{std::move(*items)});
      if (items->size() != 1) return base::Fail("reading message: malformed variant");
      return Value(Variant(std::move(items->front())));
    }
    default:
      // Other types, such as the file descriptor 'h', make the whole body fail to decode, even
      // when nested deep inside it.
      return base::Fail(std::string("reading message: unsupported type '") + type + "'");
  }
}

std::string OrEmpty(const char* s) { return s != nullptr ? s : ""; }

bool TextIsValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    base::DecodedRune d = base::DecodeRune(s, i);
    // The width tells a decoding failure from text that really contains the error rune: only a
    // width of one byte counts as invalid.
    if (d.rune == base::kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

// Descends into containers, dictionary keys included, and stops at the first bad text. Values
// without text pass.
bool ValueTextsValid(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) { return TextIsValid(s); },
                        [](const ObjectPath& p) { return TextIsValid(p.path); },
                        [](const TypeSignature& g) { return TextIsValid(g.text); },
                        [](const Array& a) { return TextsAreValid(a.items); },
                        [](const Dict& d) {
                          for (const auto& [k, val] : d.entries) {
                            if (!ValueTextsValid(k) || !ValueTextsValid(val)) return false;
                          }
                          return true;
                        },
                        [](const Struct& st) { return TextsAreValid(st.fields); },
                        [](const Variant& var) { return ValueTextsValid(var.inner()); },
                        [](const auto&) { return true; },
                    },
                    v.storage());
}

}  // namespace

// Checks only for NUL and broken UTF-8. Whether an object path or signature is well formed is not
// examined. An empty list is valid.
bool TextsAreValid(const std::vector<Value>& values) {
  for (const Value& v : values) {
    if (!ValueTextsValid(v)) return false;
  }
  return true;
}

// Bounds the body alone, without the message header. The arguments "abc" and one uint32 give 15 +
// 16 = 31, while they really take 12 bytes.
std::size_t EncodedSizeBound(const std::vector<Value>& values) {
  std::size_t n = 0;
  for (const Value& v : values) n += SizeBound(v);
  return n;
}

int AppendValues(sd_bus_message* m, const std::vector<Value>& values) { return AppendAll(m, values); }

// Starts at the cursor and does not rewind, so a body that was read before must be rewound first,
// as DecodeMessage does.
base::Result<std::vector<Value>> ReadBody(sd_bus_message* m) { return ReadUntilEnd(m); }

// Gives one view per top-level argument, empty for those that are not texts, so indexes match
// argument positions: "a", 5, "b" yields "a", "", "b". Texts inside containers are not looked
// into. The views point into the message and are valid only as long as it lives.
base::Result<std::vector<std::string_view>> TextViews(sd_bus_message* m) {
  int r = sd_bus_message_rewind(m, true);
  std::vector<std::string_view> texts;
  // A negative result from reading or skipping ends the loop and is reported below, which discards
  // the entry just added. The end of the body leaves by the break with zero.
  while (r >= 0) {
    char type = 0;
    const char* contents = nullptr;
    r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) break;
    if (type == 's' || type == 'o' || type == 'g') {
      const char* text = nullptr;
      r = sd_bus_message_read_basic(m, type, &text);
      texts.emplace_back(text != nullptr ? text : "");
      continue;
    }
    // Skipping needs a complete type, but peeking returns it in two parts. An array of strings
    // comes as 'a' and "s" and is joined to "as"; a structure comes as 'r' and "su" and must be
    // written "(su)". Other types, variants included, are complete as one letter.
    std::string complete(1, type);
    if (type == 'a') complete += OrEmpty(contents);
    if (type == 'r') complete = "(" + OrEmpty(contents) + ")";
    r = sd_bus_message_skip(m, complete.c_str());
    texts.emplace_back();
  }
  if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
  return texts;
}

// Copies everything out, so the result doesn't depend on the message's lifetime. Header fields the
// message lacks become empty strings.
base::Result<Message> DecodeMessage(sd_bus_message* m) {
  Message msg;
  msg.sender = OrEmpty(sd_bus_message_get_sender(m));
  msg.path = OrEmpty(sd_bus_message_get_path(m));
  msg.interface = OrEmpty(sd_bus_message_get_interface(m));
  msg.member = OrEmpty(sd_bus_message_get_member(m));
  // The body may have been read already, for instance by TextViews, which leaves the cursor at the
  // end. Without the rewind the arguments would then come out empty.
  int r = sd_bus_message_rewind(m, true);
  if (r < 0) return base::Fail("reading message: " + ErrnoText(r));
  auto body = ReadBody(m);
  if (!body) return std::unexpected(body.error());
  msg.args = std::move(*body);
  return msg;
}

}  // namespace bus::internal
