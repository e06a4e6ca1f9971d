// The store interface's bus members, shared by the per-user and the system
// store object.
//
// Every member is a method whose arguments and reply are D-Bus texts (JSON
// where records travel) and which calls the StoreFacade operation of the same
// name with a stop token that is never signalled. A failure of the facade, of
// decoding an argument or of encoding the answer becomes the error reply
// org.freedesktop.DBus.Error.Failed with the failure's text. List results go
// out as the facade gives them: an absent list as null, an empty one as "[]".
//
// Every text argument is held to a size limit of its kind (argument_limits.h)
// before anything else happens; a call over it fails at once.
//
// The system daemon exports the same members without the four per-user-only
// ones and puts its authorizer in front of the guarded members: the guard runs
// before any argument is decoded, and its failure is the reply.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/port/store_facade.h"
#include "pkg/base/error.h"
#include "pkg/bus/connection.h"

namespace user {

// Whether a member changes anything (and so is guarded on the system bus).
enum class Access { kOpen, kGuarded };
// Whether a member exists on both store interfaces or on the per-user one only.
enum class Reach { kBoth, kPerUserOnly };

struct MemberInfo {
  std::string_view name;
  std::string_view in_signature;   // "" for no arguments
  std::string_view out_signature;  // "" for an empty reply
  Access access;
  Reach reach;
};

// Every member of the store interface, in a fixed order.
std::span<const MemberInfo> StoreMemberTable();

// Checks the caller (its unique bus name) of a guarded member.
using Guard = std::function<base::Result<void>(const std::string& sender)>;

struct StoreMethodsOptions {
  bool per_user_members = true;  // include "ListAppImageVersions", "RollbackAppImage", "ListLibrary", "GetRecipe"
  Guard guard{};                 // empty: every caller passes
};

// The methods to export as the store interface; each calls `store`, which
// must outlive the export.
std::vector<bus::Method> StoreMethods(port::StoreFacade& store, const StoreMethodsOptions& options = {});

// A JSON array of package ids. null gives an empty list; any other text that
// is not an array of texts fails with "decode app ids: ...".
base::Result<std::vector<std::string>> DecodeIDs(std::string_view text);

}  // namespace user
