/*
 * Checks that the shared errors are matched by object identity, through any wrapping, and that
 * each carries its expected text. The other port headers are included too, so building this test
 * also compiles them.
 */
#include "internal/core/port/errors.h"

#include <gtest/gtest.h>

#include "internal/core/port/backend.h"
#include "internal/core/port/config.h"
#include "internal/core/port/emitter.h"
#include "internal/core/port/os_manager.h"
#include "internal/core/port/store_facade.h"

namespace port {
namespace {

TEST(SharedErrorsTest, RecognisedThroughWrappingButNotByText) {
  const base::Error twice = base::Wrap("update", base::Wrap("brew upgrade", ErrBackendUnavailable));
  EXPECT_TRUE(twice.Is(ErrBackendUnavailable));
  EXPECT_FALSE(twice.Is(ErrPackageNotFound));
  // This error has the same text as ErrBackendUnavailable but is a separate object, so Is must
  // answer false; matching on the message would let unrelated errors pass.
  EXPECT_FALSE(base::Wrap("update", base::Error("backend unavailable")).Is(ErrBackendUnavailable));
}

TEST(SharedErrorsTest, Texts) {
  const std::pair<const base::Error*, const char*> table[] = {
      {&ErrPackageNotFound, "package not found"},
      {&ErrBackendUnavailable, "backend unavailable"},
      {&ErrPackageAlreadyInstalled, "package already installed"},
      {&ErrPermissionDenied, "permission denied"},
      {&ErrOSManagerUnavailable, "os manager unavailable"},
      {&ErrNoRollbackDeployment, "no rollback deployment available"},
      {&ErrOSOperationInProgress, "an os operation is already in progress"},
  };
  for (const auto& [err, text] : table) EXPECT_EQ(err->Text(), text);
}

}  // namespace
}  // namespace port
