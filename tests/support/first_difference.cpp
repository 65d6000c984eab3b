/*
 * Walks both texts to their first mismatch, then cuts out the line around it.
 */
#include "first_difference.h"

std::string firstDifference(const std::string &actual, const std::string &expected) {
  std::size_t at = 0, line = 1;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
    if (actual[at] == '\n') ++line;
    ++at;
  }
  if (at == actual.size() && at == expected.size()) return "";
  const std::size_t start = line == 1 ? 0 : actual.rfind('\n', at - 1) + 1;
  return "line " + std::to_string(line) + ":\n  actual:   " + actual.substr(start, actual.find('\n', start) - start) +
         "\n  expected: " + expected.substr(start, expected.find('\n', start) - start);
}

