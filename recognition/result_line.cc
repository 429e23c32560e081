#include "recognition/result_line.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace zv::recognition {

std::string FailureDescriptionLine(std::string_view description) {
  std::string text(description);
  std::replace(text.begin(), text.end(), '"', '\'');
  // The JSON writer quotes the text and escapes what JSON requires; with the
  // double quotes already gone, that is backslashes and control characters.
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "{\"error\":" + quoted + "}";
}

}  // namespace zv::recognition
