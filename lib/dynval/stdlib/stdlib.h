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
inline constexpr std::int64_t kMaxCollectionLength = 1 << 20;  // setproduct (chunklist never
                                                               // outgrows its input)
inline constexpr std::int64_t kMaxFormatOutput = 1 << 24;      // bytes of format() output
inline constexpr int kMaxYAMLDepth = 256;                      // nesting in yamldecode
inline constexpr std::int64_t kMaxYAMLNodes = 1 << 20;         // nodes after alias expansion

// --- numbers ---
const Function& AbsFunc();
const Function& CeilFunc();
const Function& FloorFunc();
// log(num, base) and pow(num, power) with a power beyond ±4096 or a fractional one work in double
// precision; whole powers up to ±4096 keep the base's precision.
const Function& LogFunc();
const Function& MaxFunc();
const Function& MinFunc();
// parseint(number, base): bases 2 to 62, digits 0-9, a-z, A-Z (letters case-insensitive up to
// base 36), an optional sign.
const Function& ParseIntFunc();
const Function& PowFunc();
const Function& SignumFunc();

// --- text ---
const Function& ChompFunc();
// format(format, args...): verbs %v %#v %t %b %d %o %x %X %e %E %f %g %G %s %q and %%, flags
// "-+ 0#", width and precision (counted in grapheme clusters for text), explicit argument
// indexes "%[n]d". An argument that is not known gives an unknown result whose prefix is the
// format's text before its first verb. formatlist repeats the format over list arguments of
// one length.
const Function& FormatFunc();
const Function& FormatListFunc();
const Function& IndentFunc();
const Function& JoinFunc();
const Function& LowerFunc();
const Function& RegexFunc();
const Function& RegexAllFunc();
// split(separator, str); an empty separator splits into grapheme clusters.
const Function& SplitFunc();
const Function& StrRevFunc();
// substr(str, offset, length) in grapheme clusters: a negative offset counts from the end, a
// negative length takes the rest.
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
// element(list, index): the index wraps around the length.
const Function& ElementFunc();
const Function& FlattenFunc();
const Function& KeysFunc();
const Function& MergeFunc();
// range(limit), range(start, limit), range(start, limit, step): at most kMaxRangeLength values.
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
// csvdecode(str): RFC 4180 text whose first record names the columns; a list of objects of
// strings. Blank lines hold no record.
const Function& CSVDecodeFunc();
const Function& JSONDecodeFunc();
const Function& JSONEncodeFunc();
// yamldecode(src): one YAML document read with the core schema (maps give objects, sequences
// tuples); nesting is bounded by kMaxYAMLDepth and alias expansion by kMaxYAMLNodes.
const Function& YAMLDecodeFunc();
const Function& YAMLEncodeFunc();

// --- time ---
// formatdate(format, time): letters YYYY YY MMMM MMM MM M DD D EEEE EEE hh h HH H AA aa mm m ss
// s ZZZZZ ZZZZ ZZZ Z, 'quoted literals' ('' is a quote), in the timestamp's own offset.
// timeadd(timestamp, duration): durations such as "1h30m", "-10.5s", "250ms"; the result keeps
// the timestamp's offset and is written to the second.
const Function& FormatDateFunc();
const Function& TimeAddFunc();

}  // namespace zvk::dynval::stdlib
