// Content types and default openers, as the file-association tool
// (zv-default) uses them.
//
// Threads: every call is made on the main thread. A set's completion may run
// on any thread, the main thread included (during a run-loop slice), exactly
// once, possibly long after the call returned.
#ifndef ZV_PLATFORM_WORKSPACE_H_
#define ZV_PLATFORM_WORKSPACE_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zv::platform {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The content types of files with extension `ext` (passed unchanged),
  // restricted to types that conform to generic data. Usually one; several
  // when files with that extension may be of several types alike (an Ogg
  // file holds sound or video). Empty when the extension has no type.
  virtual std::vector<std::string> ContentTypesForExtension(const std::string& ext) = 0;

  // The location of the application that opens content of every type in
  // `types`; none when a type has no default opener or the types have
  // different ones.
  virtual std::optional<std::string> DefaultApplicationForTypes(
      const std::vector<std::string>& types) = 0;

  // The identifier of the application at `location`, or none when no
  // application can be read there or it has no identifier.
  virtual std::optional<std::string> ApplicationIdentifier(const std::string& location) = 0;

  // Asks to make the application at the file-system path `application` the
  // default opener of every type in `types` (one change: all or none).
  // Returns at once; `completion` runs later, exactly once, with an error or
  // with none.
  virtual void SetDefaultApplication(const std::string& application,
                                     const std::vector<std::string>& types,
                                     std::function<void(std::optional<Error>)> completion) = 0;
};

// The process's workspace, made by the linked backend on first use and never
// destroyed.
Workspace& GetWorkspace();

}  // namespace zv::platform

#endif  // ZV_PLATFORM_WORKSPACE_H_
