/*
 * Turns the result of a bus call into one typed value or an error. Each reader passes on a failed
 * call first, because the values exist only on success, and then checks the shape of the reply. A
 * reply must match exactly: surplus values are an error, not ignored.
 */
#include "pkg/storeapi/client/reply.h"

#include "pkg/base/quote.h"

namespace storeapi::reply {
namespace {

base::Error WrongShape(const std::vector<bus::Value>& values, std::string_view want) {
  return base::Error("unexpected reply signature " + base::Quote(bus::SignatureOf(values)) + ", want " +
                     base::Quote(want));
}

}  // namespace

base::Result<std::string> SingleText(const Values& values) {
  if (!values) return base::Fail(values.error());
  // The count is tested first because front() needs a non-empty vector. Get gives null for another
  // type, so the later dereference is reached only with a text.
  if (values->size() != 1 || values->front().Get<std::string>() == nullptr) {
    return base::Fail(WrongShape(*values, "s"));
  }
  return *values->front().Get<std::string>();
}

base::Result<std::string> TextReply(std::string_view ctx, const Values& values) {
  return base::WrapResult(ctx, SingleText(values));
}

base::Result<bool> BoolReply(std::string_view ctx, const Values& values) {
  if (!values) return base::Fail(base::Wrap(ctx, values.error()));
  if (values->size() != 1 || values->front().Get<bool>() == nullptr) {
    return base::Fail(base::Wrap(ctx, WrongShape(*values, "b")));
  }
  return *values->front().Get<bool>();
}

base::Result<void> EmptyReply(const Values& values) {
  if (!values) return base::Fail(values.error());
  if (!values->empty()) return base::Fail(WrongShape(*values, ""));
  return base::Ok();
}

}  // namespace storeapi::reply
