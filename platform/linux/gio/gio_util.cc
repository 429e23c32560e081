/*
 * Turns a GError into a platform error; NULL becomes code -1 with "unknown failure", after
 * "context: " when a context is given.
 */
#include "platform/linux/gio/gio_util.h"

namespace zv::gio {

platform::Error FromGError(const GError* error, const std::string& context) {
  platform::Error out;
  out.code = error != nullptr ? error->code : -1;
  const std::string message = error != nullptr ? Text(error->message) : "unknown failure";
  out.description = context.empty() ? message : context + ": " + message;
  return out;
}

}  // namespace zv::gio
