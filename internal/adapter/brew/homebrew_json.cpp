/*
 * Decodes Homebrew's JSON in two stages: ParseObject turns the text into a document or an error,
 * then small readers copy the wanted keys into plain records. The readers share one convention:
 * null or absent leaves the target as it was, a wrong type fails with the name of the key. They
 * write into freshly made records, so "as it was" means empty. A failure anywhere discards the
 * whole result, so callers never get a partly filled list.
 */
#include "internal/adapter/brew/homebrew_json.h"

#include <nlohmann/json.hpp>

namespace brew {

namespace {

using nlohmann::json;

base::Error TypeError(std::string_view key, std::string_view expected) {
  return base::Error("\"" + std::string(key) + "\": expected " + std::string(expected));
}

// The member `key` of `object`, or null when it is absent.
const json& Member(const json& object, std::string_view key) {
  // Static, because the function returns a reference that must stay valid after the call when the
  // key is absent.
  static const json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

base::Result<void> ReadText(const json& object, std::string_view key, std::string& out) {
  const json& value = Member(object, key);
  if (value.is_null()) return base::Ok();
  if (!value.is_string()) return base::Fail(TypeError(key, "a string"));
  out = value.get<std::string>();
  return base::Ok();
}

base::Result<void> ReadTexts(const json& object, std::string_view key, std::vector<std::string>& out) {
  const json& value = Member(object, key);
  if (value.is_null()) return base::Ok();
  if (!value.is_array()) return base::Fail(TypeError(key, "a list of strings"));
  for (const json& item : value) {
    if (item.is_null()) {
      // A null item becomes an empty string, so the list keeps its length and the later items
      // their positions.
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return base::Fail(TypeError(key, "a list of strings"));
    }
  }
  return base::Ok();
}

// Reads every object of the list `key` with `read_one`.
template <typename T, typename ReadOne>
base::Result<void> ReadObjects(const json& object, std::string_view key, std::vector<T>& out, ReadOne read_one) {
  const json& value = Member(object, key);
  if (value.is_null()) return base::Ok();
  if (!value.is_array()) return base::Fail(TypeError(key, "a list of objects"));
  for (const json& item : value) {
    // A null item in the list still adds a record, with all its fields empty; any other item that
    // isn't an object fails the list.
    T record;
    if (!item.is_null()) {
      if (!item.is_object()) return base::Fail(TypeError(key, "a list of objects"));
      if (auto read = read_one(item, record); !read) return base::Fail(read.error());
    }
    out.push_back(std::move(record));
  }
  return base::Ok();
}

// The first failure of a chain of reads.
base::Result<void> All(std::initializer_list<base::Result<void>> reads) {
  // The braces at the call site run every read, left to right, before this loop starts. A failure
  // therefore doesn't stop the later reads; it only decides which error is returned.
  for (const auto& read : reads) {
    if (!read) return read;
  }
  return base::Ok();
}

base::Result<json> ParseObject(std::string_view text) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    // Not only parse errors: a number beyond a double is an out-of-range one.
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    std::string_view what = e.what();
    // Strips the tag only when the message starts with '[' and contains "] "; the 2 skips the
    // bracket and the blank. "[json.exception.parse_error.101] parse error at ..." becomes "parse
    // error at ...".
    if (auto tag_end = what.find("] "); what.starts_with('[') && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    return base::Fail(std::string(what));
  }
  // A document that is just `null` passes, and the decoders return an empty result for it; a list,
  // string or number at the top fails.
  if (!document.is_null() && !document.is_object()) return base::Fail("expected a JSON object");
  return document;
}

base::Result<void> ReadFormula(const json& item, FormulaInfo& f) {
  const json& versions = Member(item, "versions");
  // Must come before the lookup of "stable": a find on a value that isn't an object reports "not
  // found", so "versions": "1.0" would otherwise read as a missing version.
  if (!versions.is_null() && !versions.is_object()) return base::Fail(TypeError("versions", "an object"));
  return All({ReadText(item, "name", f.name), ReadText(item, "desc", f.desc), ReadText(item, "homepage", f.homepage),
              ReadText(item, "license", f.license),
              versions.is_null() ? base::Ok() : ReadText(versions, "stable", f.stable_version)});
}

// A cask's "name" is a list, unlike a formula's. ReadCask builds on this reader, so a change here
// affects both full casks and search names.
base::Result<void> ReadCaskName(const json& item, CaskInfo& c) {
  return All({ReadText(item, "token", c.token), ReadTexts(item, "name", c.names), ReadText(item, "desc", c.desc)});
}

base::Result<void> ReadCask(const json& item, CaskInfo& c) {
  return All({ReadCaskName(item, c), ReadText(item, "homepage", c.homepage), ReadText(item, "version", c.version)});
}

base::Result<void> ReadOutdated(const json& item, OutdatedFormula& f) {
  return All({ReadText(item, "name", f.name), ReadTexts(item, "installed_versions", f.installed_versions),
              ReadText(item, "current_version", f.current_version)});
}

// The list `key` of a document, each object read with `read_one`.
template <typename T, typename ReadOne>
base::Result<std::vector<T>> DecodeList(std::string_view text, std::string_view key, ReadOne read_one) {
  // Callers fix the record type and the key; the empty vector returned for a null document is a
  // success, not an error.
  auto document = ParseObject(text);
  if (!document) return base::Fail(document.error());
  std::vector<T> items;
  if (document->is_null()) return items;
  if (auto read = ReadObjects(*document, key, items, read_one); !read) return base::Fail(read.error());
  return items;
}

}  // namespace

base::Result<InfoDocument> DecodeInfo(std::string_view text) {
  auto document = ParseObject(text);
  if (!document) return base::Fail(document.error());
  InfoDocument info;
  if (document->is_null()) return info;
  // Formulae are listed first, so their error is the one reported when both lists are malformed.
  auto read = All({ReadObjects(*document, "formulae", info.formulae, ReadFormula),
                   ReadObjects(*document, "casks", info.casks, ReadCask)});
  if (!read) return base::Fail(read.error());
  return info;
}

base::Result<std::vector<OutdatedFormula>> DecodeOutdated(std::string_view text) {
  // "casks" is never looked up, so its entries may have any shape as long as the text parses.
  return DecodeList<OutdatedFormula>(text, "formulae", ReadOutdated);
}

base::Result<std::vector<CaskInfo>> DecodeCaskNames(std::string_view text) {
  // Since ReadCaskName skips "homepage" and "version", a wrong type there doesn't fail a search,
  // though it would fail DecodeInfo.
  return DecodeList<CaskInfo>(text, "casks", ReadCaskName);
}

}  // namespace brew
