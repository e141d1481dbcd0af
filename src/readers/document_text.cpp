/*
 * Counts characters and writes the JSON reply shared by the DOCX and XLSX text routes.
 */
#include "readers/document_text.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace tandrel {

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (C3 A9) counts as
    // one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string document_text_json(const DocumentText& document, std::string_view failure) {
  nlohmann::json reply = nlohmann::json::object();
  reply["ok"] = true;
  reply["text"] = document.text;
  reply["truncated"] = document.truncated;
  // dump throws on text that is not valid UTF-8, which yields the error object instead.
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception&) {
    return "{\"error\":\"" + json_escape(failure) + "\"}";
  }
}

}  // namespace tandrel
