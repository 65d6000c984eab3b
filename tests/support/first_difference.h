// Comparing long texts in tests without printing them whole.
#pragma once

#include <string>

/// "" if the texts are the same, else the number of the first line where
/// they differ and that line of each.
std::string firstDifference(const std::string &actual, const std::string &expected);
