/*
 * Gets the metadata of several flake attributes by composing a Nix program, running it and
 * decoding the JSON it prints. evalFlakeMeta ties the steps together: buildMetaExpr puts the flake
 * reference and the names around the fixed kMetaFunctions text, runCaptured runs the tool, and
 * parseMetaReply turns the output into a map. Text given by the caller enters the program through
 * nixQuote, which keeps it inside its string. A name that the flake lacks travels as null and is
 * missing from the map, while a malformed entry fails the whole reply.
 */
#include "internal/adapter/nix/meta_eval.h"

#include <nlohmann/json.hpp>

#include "internal/adapter/nix/adapter.h"
#include "internal/adapter/nix/json_text.h"

namespace nix {

namespace {

using nlohmann::json;

// A program argument ends at its first NUL, so an expression holding one would reach the tool cut
// short.
bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The home page's head is taken only from a list that has one, so a package
// with an empty list does not fail the whole evaluation.
constexpr const char* kMetaFunctions = R"(
  pkgs = (flake.legacyPackages.${sys} or {}) // (flake.packages.${sys} or {});
  licName = l: l.shortName or l.fullName or "";
  maintName = m: m.name or m.email or "";
  meta = name: let p = pkgs.${name} or null; in
    if p == null then null else {
      description = p.meta.description or null;
      longDescription = p.meta.longDescription or null;
      homepage = if p.meta ? homepage then
          (if builtins.isList p.meta.homepage
           then (if p.meta.homepage == [] then null else builtins.head p.meta.homepage)
           else p.meta.homepage)
        else null;
      license = if p.meta ? license then
          (if builtins.isList p.meta.license
           then builtins.concatStringsSep ", " (builtins.filter (x: x != "") (map licName p.meta.license))
           else licName p.meta.license)
        else null;
      maintainers = if p.meta ? maintainers
        then builtins.filter (x: x != "") (map maintName p.meta.maintainers)
        else [];
    };
in builtins.listToAttrs (map (n: { name = n; value = meta n; }) [)";

}  // namespace

// The choice is made when the program is built, so the result names the system it was compiled
// for.
std::string_view nixSystem() {
#if defined(__x86_64__)
  return "x86_64-linux";
#elif defined(__aarch64__)
  return "aarch64-linux";
#else
#error "no Nix system name for this processor"
#endif
}

// Each input character is looked at once and the result is never scanned again, so the backslashes
// added here are not escaped a second time.
std::string nixQuote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '$':
        // A dollar sign alone is plain text in Nix and stays as it is. In "$${z}" the first one is
        // followed by "$" and kept, the second by "{" and escaped, which gives "$\${z}". The
        // length test covers a dollar sign at the very end.
        quoted += (i + 1 < text.size() && text[i + 1] == '{') ? "\\$" : "$";
        break;
      default: quoted += c;
    }
  }
  return quoted;
}

std::string buildMetaExpr(std::string_view flake_ref, const std::vector<std::string>& attrs) {
  std::string expr = "let\n  flake = builtins.getFlake \"" + nixQuote(flake_ref) + "\";\n";
  expr += "  sys = \"" + std::string(nixSystem()) + "\";";
  // The fixed text ends inside an open list, so the names follow as quoted strings and the closing
  // text after the loop completes the list and the call. Its "//" lets an entry of "packages" win
  // over one of the same name in "legacyPackages".
  expr += kMetaFunctions;
  for (const std::string& attr : attrs) {
    // The name is dropped without an error; the caller sees it as one more name without an entry.
    if (HoldsNul(attr)) continue;
    expr += " \"" + nixQuote(attr) + "\"";
  }
  expr += " ])\n";
  return expr;
}

base::Result<std::map<std::string, nixMeta>> parseMetaReply(std::string_view json_text) {
  try {
    const json reply = json::parse(json_text);
    if (!reply.is_object()) return base::Fail("metadata reply is not a JSON object");
    std::map<std::string, nixMeta> entries;
    for (const auto& [attr, value] : reply.items()) {
      // Left out instead of stored empty, so that a missing package can be told from one whose
      // metadata is all empty.
      if (value.is_null()) continue;
      if (!value.is_object()) return base::Fail("metadata of " + attr + " is not an object");
      nixMeta meta;
      meta.Description = jsonText(value, "description");
      meta.LongDescription = jsonText(value, "longDescription");
      meta.Homepage = jsonText(value, "homepage");
      meta.License = jsonText(value, "license");
      auto maintainers = value.find("maintainers");
      if (maintainers != value.end() && !maintainers->is_null()) {
        // A value that is not a list of strings throws here and ends in the catch below, as a
        // wrong type in jsonText does.
        meta.Maintainers = maintainers->get<std::vector<std::string>>();
      }
      entries.emplace(attr, std::move(meta));
    }
    return entries;
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<std::map<std::string, nixMeta>> Adapter::evalFlakeMeta(std::stop_token stop,
                                                                    const std::string& flake_ref,
                                                                    const std::vector<std::string>& attrs) const {
  // Without names there is nothing to ask, so no process is started.
  if (attrs.empty()) return std::map<std::string, nixMeta>{};
  // Unlike a name, the flake reference cannot be skipped, since the whole expression depends on
  // it.
  if (HoldsNul(flake_ref)) {
    return base::Fail(base::Wrap("nix eval meta", base::Error("flake reference holds a NUL character")));
  }
  auto out = runCaptured(stop, Args{{"eval", "--json", "--expr", buildMetaExpr(flake_ref, attrs)}});
  if (!out) return base::Fail(base::Wrap("nix eval meta", out.error()));
  auto entries = parseMetaReply(*out);
  // The longer prefix tells a reply that could not be decoded from a command that failed.
  if (!entries) return base::Fail(base::Wrap("nix eval meta parse", entries.error()));
  return entries;
}

}  // namespace nix
