/*
 * Supplies the functions that expressions may call, as one table keyed by the name written in the
 * expression. Most entries come from the dynval standard library, while can and try come from the
 * vsk tryfunc extension. The table is a function-local static, so callers share a single instance
 * through a const reference, and Orchestrator::Evaluate puts it into the context its rules are
 * evaluated in.
 */
#include "core/components/stacks/lang/lang.h"

#include "lib/dynval/stdlib/stdlib.h"
#include "lib/vsk/ext/tryfunc/tryfunc.h"

namespace zvk::lang {

const std::map<std::string, dynval::Function>& Functions() {
  namespace sl = dynval::stdlib;
  // Initialisation of a local static is thread-safe in C++11 and later: threads racing on the
  // first call wait until one of them has built the whole map. The map sorts by name, so the order
  // of the entries here doesn't matter, but a repeated name would silently leave just one of its
  // entries.
  static const std::map<std::string, dynval::Function> table = {
      {"abs", sl::AbsFunc()},
      {"can", vsk::tryfunc::CanFunc()},
      {"ceil", sl::CeilFunc()},
      {"chomp", sl::ChompFunc()},
      {"chunklist", sl::ChunklistFunc()},
      {"coalescelist", sl::CoalesceListFunc()},
      {"compact", sl::CompactFunc()},
      {"concat", sl::ConcatFunc()},
      {"contains", sl::ContainsFunc()},
      {"csvdecode", sl::CSVDecodeFunc()},
      {"distinct", sl::DistinctFunc()},
      {"element", sl::ElementFunc()},
      {"flatten", sl::FlattenFunc()},
      {"floor", sl::FloorFunc()},
      {"format", sl::FormatFunc()},
      {"formatdate", sl::FormatDateFunc()},
      {"formatlist", sl::FormatListFunc()},
      {"indent", sl::IndentFunc()},
      {"join", sl::JoinFunc()},
      {"jsondecode", sl::JSONDecodeFunc()},
      {"jsonencode", sl::JSONEncodeFunc()},
      {"keys", sl::KeysFunc()},
      {"log", sl::LogFunc()},
      {"lower", sl::LowerFunc()},
      {"max", sl::MaxFunc()},
      {"merge", sl::MergeFunc()},
      {"min", sl::MinFunc()},
      {"parseint", sl::ParseIntFunc()},
      {"pow", sl::PowFunc()},
      {"range", sl::RangeFunc()},
      {"regex", sl::RegexFunc()},
      {"regexall", sl::RegexAllFunc()},
      {"reverse", sl::ReverseFunc()},
      {"setintersection", sl::SetIntersectionFunc()},
      {"setproduct", sl::SetProductFunc()},
      {"setsubtract", sl::SetSubtractFunc()},
      {"setunion", sl::SetUnionFunc()},
      {"signum", sl::SignumFunc()},
      {"slice", sl::SliceFunc()},
      {"sort", sl::SortFunc()},
      {"split", sl::SplitFunc()},
      {"strrev", sl::StrRevFunc()},
      {"substr", sl::SubstrFunc()},
      {"timeadd", sl::TimeAddFunc()},
      {"title", sl::TitleFunc()},
      {"trim", sl::TrimFunc()},
      {"trimprefix", sl::TrimPrefixFunc()},
      {"trimspace", sl::TrimSpaceFunc()},
      {"trimsuffix", sl::TrimSuffixFunc()},
      {"try", vsk::tryfunc::TryFunc()},
      {"upper", sl::UpperFunc()},
      {"values", sl::ValuesFunc()},
      {"yamldecode", sl::YAMLDecodeFunc()},
      {"yamlencode", sl::YAMLEncodeFunc()},
      {"zipmap", sl::ZipmapFunc()},
  };
  // The reference stays valid until static destruction, so code running at process exit shouldn't
  // rely on it.
  return table;
}

}  // namespace zvk::lang
