// The JSON form of a configuration diagnostic, as the CLI writes it in machine-readable output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json/writer.h"
#include "lib/record/decode.h"

namespace zvk::jsondiagnostics {

struct Pos {
  int64_t Line = 0;
  int64_t Column = 0;
  int64_t Byte = 0;
  bool operator==(const Pos&) const = default;
};

struct Range {
  std::string Filename;
  std::string Source;
  Pos Start;
  Pos End;
  bool operator==(const Range&) const = default;
};

struct Diagnostic {
  std::string Severity{};
  std::string Summary{};
  std::string Detail{};
  std::string Address{};                          // left out when empty
  std::optional<jsondiagnostics::Range> Range{};  // left out when absent
  std::optional<record::RawJSON> Snippet{};       // JSON text kept as written; left out when absent
  std::string Origin{};                           // left out when empty
  std::optional<record::RawJSON> Extra{};         // likewise
  bool operator==(const Diagnostic&) const = default;
};

// Writes the diagnostic as a JSON object with its members in their fixed order.
void WriteJSON(json::Writer& w, const Diagnostic& d);

}  // namespace zvk::jsondiagnostics
