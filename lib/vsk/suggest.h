// Name suggestions for "Did you mean" hints: edit distance over characters and the pick of the
// closest-enough candidate.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zvk::vsk {

// The Levenshtein distance between a and b, counted in characters (UTF-8 code points; a byte that
// does not begin a valid sequence counts as one character), with insertions, deletions and
// substitutions each costing 1.
size_t LevenshteinDistance(std::string_view a, std::string_view b);

// The first candidate, in the given order, whose distance from name is below 3; empty when none
// is close enough.
std::string NameSuggestion(std::string_view name, std::span<const std::string> candidates);

}  // namespace zvk::vsk
