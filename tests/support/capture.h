// Runs listing code in-process and returns what it wrote.
#pragma once

#include <functional>
#include <string>

/// Everything `body` sends to the listing, including what is still buffered
/// when it returns.
std::string captureListing(const std::function<void()> &body);
