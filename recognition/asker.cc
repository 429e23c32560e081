#include "recognition/asker.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/fdio.h"
#include "recognition/result_line.h"

namespace zv::recognition {
namespace {

// A 32-bit float as the double with the shortest decimal form that reads back
// as the same float (0.01f is written 0.01, not 0.009999999776482582).
double FloatAsDecimal(float value) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double result = value;
  std::from_chars(text, written.ptr, result);
  return result;
}

const ResultDict& NoMatch() {
  static const ResultDict* dict = new ResultDict{{"match", false}};
  return *dict;
}

}  // namespace

std::optional<std::string> SerializeResult(const ResultDict& dict) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : dict) {
    if (const float* number = std::get_if<float>(&value)) {
      if (!std::isfinite(*number)) return std::nullopt;  // JSON has no such number
      object[key] = FloatAsDecimal(*number);
    } else {
      std::visit([&](const auto& v) { object[key] = v; }, value);
    }
  }
  // Compact; bytes that are not UTF-8 become U+FFFD, so a text can't cost
  // the run its line.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Asker::Asker(int outFd, bool (*reportsConfidence)())
    : outFd_(outFd), reportsConfidence_(reportsConfidence) {}

void Asker::DidFindMatch(const platform::Match& match) {
  if (match.mediaItems.empty()) return out(NoMatch());
  const platform::MatchedMediaItem& item = match.mediaItems.front();
  if (!item.title || item.title->empty()) return out(NoMatch());
  ResultDict dict = {
      {"match", true},
      {"title", *item.title},
      {"artist", item.artist.value_or("")},
      {"isrc", item.isrc.value_or("")},
      {"appleMusic", item.appleMusicURL.value_or("")},
      {"skew", item.frequencySkew},
      {"genres", item.genres},
  };
  if (reportsConfidence_()) dict.emplace_back("confidence", item.confidence);
  out(dict);
}

void Asker::DidNotFindMatch(const std::optional<platform::Error>& error) {
  if (!error) return out(NoMatch());
  out({{"error", error->description}, {"code", error->code}});
}

void Asker::out(const ResultDict& dict) {
  // The answer takes the line before it is serialised: an answer that cannot
  // be serialised still ends the run without a line, as any answer does.
  if (ClaimResultLine()) {
    if (std::optional<std::string> line = SerializeResult(dict)) zv::WriteLine(outFd_, *line);
  }
  done.store(true);
}

}  // namespace zv::recognition
