/*
 * Turns a diagnostic into one JSON object on a writer supplied by the caller. Severity, summary
 * and detail are written even when empty, the remaining members only when they hold something.
 */
#include "internal/jsondiagnostics/diagnostic.h"

namespace zvk::jsondiagnostics {
namespace {

void WritePos(json::Writer& w, const Pos& p) {
  w.BeginObject();
  w.Key("line").Int(p.Line);
  w.Key("column").Int(p.Column);
  w.Key("byte").Int(p.Byte);
  w.EndObject();
}

}  // namespace

void WriteJSON(json::Writer& w, const Diagnostic& d) {
  w.BeginObject();
  w.Key("severity").String(d.Severity);
  w.Key("summary").String(d.Summary);
  w.Key("detail").String(d.Detail);
  if (!d.Address.empty()) w.Key("address").String(d.Address);
  if (d.Range) {
    w.Key("range").BeginObject();
    w.Key("filename").String(d.Range->Filename);
    w.Key("source").String(d.Range->Source);
    w.Key("start");
    WritePos(w, d.Range->Start);
    w.Key("end");
    WritePos(w, d.Range->End);
    w.EndObject();
  }
  // Raw takes text that is already JSON, so the snippet appears as a nested value and not as a
  // quoted string.
  if (d.Snippet) w.Key("snippet").Raw(d.Snippet->text);
  if (!d.Origin.empty()) w.Key("origin").String(d.Origin);
  if (d.Extra) w.Key("extra").Raw(d.Extra->text);
  w.EndObject();
}

}  // namespace zvk::jsondiagnostics
