/*
 * Parses whole files as native or JSON syntax, with each entry point wrapping its parser call in a
 * lambda that the shared lookup runs only when the name is new.
 */
#include "lib/vsk/vskparse/parser.h"

#include "lib/vsk/json/public.h"
#include "lib/vsk/vsksyntax/public.h"

namespace zvk::vsk::vskparse {
namespace {

// The cached file for filename, or else the one parse() gives, kept also when it has errors.
template <class ParseFn>
std::pair<std::shared_ptr<const vsk::File>, vsk::Diagnostics> cached(
    std::map<std::string, std::shared_ptr<const vsk::File>, std::less<>>& files,
    std::string_view filename, ParseFn parse) {
  // A hit carries no diagnostics, so the errors of a failed parse reach only the first caller.
  if (auto it = files.find(filename); it != files.end()) return {it->second, {}};
  auto [file, diags] = parse();
  std::shared_ptr<const vsk::File> f = std::move(file);
  // f is copied here and moved only in the return, so the map and the caller share ownership of
  // one File.
  files.emplace(std::string(filename), f);
  return {std::move(f), std::move(diags)};
}

}  // namespace

std::pair<std::shared_ptr<const vsk::File>, vsk::Diagnostics> Parser::ParseVSK(
    std::string_view src, std::string_view filename) {
  return cached(files_, filename,
                [&] { return vsksyntax::ParseConfig(src, filename, vsk::InitialPos); });
}

std::pair<std::shared_ptr<const vsk::File>, vsk::Diagnostics> Parser::ParseVSK(
    std::shared_ptr<const std::string> src, std::string_view filename) {
  return cached(files_, filename,
                [&] { return vsksyntax::ParseConfig(std::move(src), filename, vsk::InitialPos); });
}

std::pair<std::shared_ptr<const vsk::File>, vsk::Diagnostics> Parser::ParseJSON(
    std::string_view src, std::string_view filename) {
  return cached(files_, filename, [&] { return json::Parse(src, filename); });
}

}  // namespace zvk::vsk::vskparse
