// The standard functions of configuration expressions, one Function each. Every function is
// built once on first use and shared afterwards; calls from several threads at once are safe.
//
// Common behaviour: a null argument fails with "argument must not be null" unless noted; an
// argument that is not wholly known gives an unknown result (refined as not null, and by length
// where it is known); marks on arguments move to the result. Failures that concern one argument
// are argument errors (dynval::ArgError) blaming that argument. Text is handled in extended
// grapheme clusters and results are NFC.
#pragma once

#include <cstdint>

#include "lib/dynval/function.h"

namespace zvk::dynval::stdlib {

// Bounds on what a call may build from outside input.
inline constexpr std::int64_t kMaxRangeLength = 1 << 20;       // range()
inline constexpr std::int64_t kMaxCollectionLength = 1 << 20;  // chunklist, setproduct
inline constexpr std::int64_t kMaxFormatOutput = 1 << 24;      // bytes of format() output
inline constexpr int kMaxYAMLDepth = 256;                      // nesting in yamldecode
inline constexpr std::int64_t kMaxYAMLNodes = 1 << 20;         // nodes after alias expansion

// --- numbers ---
const Function& AbsFunc();
const Function& CeilFunc();
const Function& FloorFunc();
const Function& LogFunc();
const Function& MaxFunc();
const Function& MinFunc();
const Function& ParseIntFunc();
const Function& PowFunc();
const Function& SignumFunc();

// --- text ---
const Function& ChompFunc();
const Function& FormatFunc();
const Function& FormatListFunc();
const Function& IndentFunc();
const Function& JoinFunc();
const Function& LowerFunc();
const Function& RegexFunc();
const Function& RegexAllFunc();
const Function& SplitFunc();
const Function& StrRevFunc();
const Function& SubstrFunc();
const Function& TitleFunc();
const Function& TrimFunc();
const Function& TrimPrefixFunc();
const Function& TrimSpaceFunc();
const Function& TrimSuffixFunc();
const Function& UpperFunc();

// --- collections ---
const Function& ChunklistFunc();
const Function& CoalesceListFunc();
const Function& CompactFunc();
const Function& ConcatFunc();
const Function& ContainsFunc();
const Function& DistinctFunc();
const Function& ElementFunc();
const Function& FlattenFunc();
const Function& KeysFunc();
const Function& MergeFunc();
const Function& RangeFunc();
const Function& ReverseFunc();
const Function& SetIntersectionFunc();
const Function& SetProductFunc();
const Function& SetSubtractFunc();
const Function& SetUnionFunc();
const Function& SliceFunc();
const Function& SortFunc();
const Function& ValuesFunc();
const Function& ZipmapFunc();

// --- encodings ---
const Function& CSVDecodeFunc();
const Function& JSONDecodeFunc();
const Function& JSONEncodeFunc();
const Function& YAMLDecodeFunc();
const Function& YAMLEncodeFunc();

// --- time ---
const Function& FormatDateFunc();
const Function& TimeAddFunc();

}  // namespace zvk::dynval::stdlib
