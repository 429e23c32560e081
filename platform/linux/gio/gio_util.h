// Small helpers of the GIO backend: ownership of GLib values, and the one
// place where a GError becomes a platform error.
//
// Threads: any; nothing here has state.
#ifndef ZV_PLATFORM_LINUX_GIO_GIO_UTIL_H_
#define ZV_PLATFORM_LINUX_GIO_GIO_UTIL_H_

#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/types.h"

namespace zv::gio {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GKeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

template <typename T>
using Owned = std::unique_ptr<T, GObjectUnref>;
using OwnedChars = std::unique_ptr<gchar, GFree>;
using OwnedError = std::unique_ptr<GError, GErrorFree>;
using OwnedKeyFile = std::unique_ptr<GKeyFile, GKeyFileFree>;

// Text of a GLib string, "" for NULL.
inline std::string Text(const gchar* text) { return text != nullptr ? std::string(text) : ""; }

// The platform error for `error`: its code, and `context` followed by the
// error's message (context may be empty). A NULL error gives a generic
// description after `context`.
platform::Error FromGError(const GError* error, const std::string& context);

}  // namespace zv::gio

#endif  // ZV_PLATFORM_LINUX_GIO_GIO_UTIL_H_
