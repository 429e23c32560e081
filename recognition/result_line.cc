#include "recognition/result_line.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/fdio.h"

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

void PrintLine(int fd, std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  zv::WriteAll(fd, bytes);
}

}  // namespace zv::recognition
