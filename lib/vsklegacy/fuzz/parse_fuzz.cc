// libFuzzer target: parses the input in whichever form it takes, decodes what parsed into a
// dynamic value and into a record, walks it, and checks it as a variable's value. Any crash,
// sanitizer report or stack overflow is a finding.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/vsklegacy/decode.h"
#include "lib/vsklegacy/vsk.h"

namespace {

namespace vsklegacy = zvk::vsklegacy;

struct Block {
  std::string Name;
  std::string Type;
  nlohmann::json Default;
  std::vector<std::string> Fields_;
  std::map<std::string, std::int64_t> Counts;
  std::vector<Block> Nested;
  static constexpr auto Fields() {
    using zvk::record::Field;
    return std::make_tuple(Field("Name", &Block::Name, R"(vsk:",key")"),
                           Field("Type", &Block::Type, R"(vsk:"type")"),
                           Field("Default", &Block::Default),
                           Field("Fields", &Block::Fields_, R"(vsk:",decodedFields")"),
                           Field("Counts", &Block::Counts), Field("Nested", &Block::Nested));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto f = vsklegacy::Parse(src);
  if (f) {
    nlohmann::json any;
    (void)vsklegacy::DecodeObject(&any, *f);
    Block block;
    (void)vsklegacy::DecodeObject(&block, *f);
    std::vector<Block> blocks;
    (void)vsklegacy::DecodeObject(&blocks, *f);
    (void)vsklegacy::ast::Walk(*f, [](const vsklegacy::ast::NodePtr& n) {
      if (auto lit = vsklegacy::ast::As<vsklegacy::ast::LiteralType>(n)) (void)lit->Token.Value();
      return std::make_pair(n, true);
    });
  }
  (void)vsklegacy::CheckAssignment("a", src);
  return 0;
}
