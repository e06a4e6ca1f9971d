#include "internal/adapter/bootc/status.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bootc {

namespace {

using nlohmann::json;

// Thrown inside this file only, for a value of the wrong type.
struct TypeMismatch {
  // Dotted path of the member, such as status.booted.pinned; with want it forms the text
  // "status.booted.pinned" is not a boolean.
  std::string path;
  std::string want;
};

// The member `key` of `object`, or nullptr when it is absent or null.
const json* Member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into the parsed document, so it is valid only as long as that document lives.
  return &*it;
}

const json* Object(const json& parent, const char* key, const std::string& path) {
  const json* v = Member(parent, key);
  // The path prefix has to end with its dot already, since the key is appended as it is.
  if (v != nullptr && !v->is_object()) throw TypeMismatch{path + key, "object"};
  return v;
}

std::string Text(const json* parent, const char* key, const std::string& path) {
  // A null parent reads as empty text, so callers can pass on the result of Object without testing
  // it.
  if (parent == nullptr) return "";
  const json* v = Member(*parent, key);
  if (v == nullptr) return "";
  if (!v->is_string()) throw TypeMismatch{path + key, "string"};
  return v->get<std::string>();
}

bool Flag(const json& parent, const char* key, const std::string& path) {
  const json* v = Member(parent, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) throw TypeMismatch{path + key, "boolean"};
  return v->get<bool>();
}

struct Deployment {
  storeapi::OSDeployment record;
  std::string cached_version;
  std::string cached_digest;
};

std::optional<Deployment> ReadDeployment(const json& status, const char* key) {
  const std::string path = std::string("status.") + key;
  const json* d = Object(status, key, "status.");
  // Only an absent or null section gives no deployment; an empty object gives one with default
  // fields.
  if (d == nullptr) return std::nullopt;
  const json* image = Object(*d, "image", path + ".");
  // The reference sits three levels down, at image.image.image, while version, timestamp and
  // digest belong to the outer image.
  const json* ref = image != nullptr ? Object(*image, "image", path + ".image.") : nullptr;
  const json* cached = Object(*d, "cachedUpdate", path + ".");

  Deployment out;
  out.record.Image = Text(ref, "image", path + ".image.image.");
  (void)Text(ref, "transport", path + ".image.image.");  // read, not used
  out.record.Version = Text(image, "version", path + ".image.");
  out.record.Timestamp = Text(image, "timestamp", path + ".image.");
  out.record.Digest = Text(image, "imageDigest", path + ".image.");
  out.record.Pinned = Flag(*d, "pinned", path + ".");
  out.cached_version = Text(cached, "version", path + ".cachedUpdate.");
  out.cached_digest = Text(cached, "imageDigest", path + ".cachedUpdate.");
  return out;
}

storeapi::OSStatus ToDomain(const json& doc) {
  storeapi::OSStatus status;
  if (doc.is_null()) return status;  // a document of `null` alone: nothing is known
  if (!doc.is_object()) throw TypeMismatch{"document", "object"};
  const json* s = Object(doc, "status", "");
  if (s == nullptr) return status;

  std::optional<Deployment> booted = ReadDeployment(*s, "booted");
  if (std::optional<Deployment> staged = ReadDeployment(*s, "staged")) status.Staged = staged->record;
  if (std::optional<Deployment> rollback = ReadDeployment(*s, "rollback")) status.Rollback = rollback->record;
  if (booted) {
    // Set here because the JSON marks the booted deployment only by its section.
    booted->record.Booted = true;
    status.Booted = booted->record;
    // Digests decide, not version strings: cached sha256:bb against booted sha256:aa is an update,
    // whereas an equal or empty cached digest is none.
    if (!booted->cached_digest.empty() && booted->cached_digest != booted->record.Digest) {
      status.UpdateAvailable = true;
      status.AvailableVersion = booted->cached_version;
    }
  }
  return status;
}

}  // namespace

base::Result<storeapi::OSStatus> DecodeStatus(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which is tested next.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail(base::Wrap("decode bootc status", base::Error("invalid JSON")));
  try {
    return ToDomain(doc);
  } catch (const TypeMismatch& m) {
    return base::Fail(
        base::Wrap("decode bootc status", base::Error("\"" + m.path + "\" is not a " + m.want)));
  } catch (const json::exception& e) {
    return base::Fail(base::Wrap("decode bootc status", base::Error(e.what())));
  }
}

}  // namespace bootc
