// vskdump: prints every attribute value of a configuration file (evaluated with the variables of
// an optional JSON file) and every diagnostic with its range.
//
//   vskdump FILE.vsk [VARS.json]
//   vskdump FILE.json [VARS.json]   (JSON syntax)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "lib/vsk/vsksyntax/vskdump/dump.h"

namespace {

bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: vskdump FILE.vsk|FILE.json [VARS.json]\n");
    return 2;
  }
  std::string src;
  std::string vars;
  if (!ReadFile(argv[1], &src)) {
    std::fprintf(stderr, "vskdump: cannot read %s\n", argv[1]);
    return 1;
  }
  if (argc == 3 && !ReadFile(argv[2], &vars)) {
    std::fprintf(stderr, "vskdump: cannot read %s\n", argv[2]);
    return 1;
  }
  namespace vskdump = zvk::vsk::vsksyntax::vskdump;
  const std::string_view path(argv[1]);
  auto out =
      path.ends_with(".json") ? vskdump::DumpJSON(src, path, vars) : vskdump::Dump(src, path, vars);
  if (!out) {
    std::fprintf(stderr, "vskdump: %s\n", out.error().Message().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
