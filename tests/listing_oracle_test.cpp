// Whole listings from the fast formatting against the snprintf reference
// listing, on items at every field boundary and on random blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "block_builder.h"
#include "io/block_source.h"
#include "listing/listing_run.h"
#include "cli/oxelcheck.h"
#include "capture.h"
#include "first_difference.h"
#include "reference_listing.h"
#include "run_program.h"

namespace {

/// The program's listing of `bytes`, written to `name` in `dir`, run in-process.
std::string programListing(const TempDir &dir, const std::string &bytes, const std::string &name = "run.dat") {
  std::string path = dir.write(name, bytes);
  std::string argv0 = "oxelcheck", option = "-f";
  char *argv[] = {argv0.data(), option.data(), path.data(), nullptr};
  int status = -1;
  std::string listing = captureListing([&] { status = runOxelcheck(3, argv); });
  EXPECT_EQ(status, 0);
  return listing;
}

std::string referenceListing(const TempDir &dir, const std::string &name = "run.dat") {
  const std::string path = dir.path() + "/" + name;
  std::FILE *in = std::fopen(path.c_str(), "r");
  char *text = nullptr;
  std::size_t length = 0;
  std::FILE *out = open_memstream(&text, &length);
  writeReferenceListing(in, path.c_str(), out);
  std::fclose(out);
  std::fclose(in);
  std::string listing(text, length);
  std::free(text);
  return listing;
}

/// 0, every nibble value at every position, all-ones: for a field of `bits` bits.
std::vector<std::uint32_t> hexBoundaries(unsigned bits) {
  std::vector<std::uint32_t> values = {0};
  for (unsigned shift = 0; shift < bits; shift += 4)
    for (std::uint32_t nibble = 1; nibble < 16; ++nibble) values.push_back((nibble << shift) & ((1ull << bits) - 1));
  values.push_back(static_cast<std::uint32_t>((1ull << bits) - 1));
  return values;
}

/// Every decimal width of a field whose largest value is `max`.
std::vector<std::uint32_t> decimalBoundaries(std::uint32_t max) {
  std::vector<std::uint32_t> values;
  for (std::uint32_t v : {0u, 1u, 9u, 10u, 11u, 99u, 100u, 101u})
    if (v <= max) values.push_back(v);
  values.push_back(max);
  return values;
}

/// Splits items into full blocks and writes them, each followed by `last`.
std::string blocksOf(const std::vector<DataItem> &items, DataItem last) {
  std::string bytes;
  const std::size_t perBlock = PayloadCapacity / 8 - 1;
  for (std::size_t at = 0; at < items.size(); at += perBlock) {
    BlockContent content;
    content.header = {0xffffffff, 0x00000000, 0x0123abcd, static_cast<std::uint32_t>(at), 0x80000000};
    content.items.assign(items.begin() + static_cast<std::ptrdiff_t>(at),
                      items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + perBlock)));
    content.items.push_back(last);
    bytes += blockBytes(content);
  }
  return bytes;
}

TEST(ListingOracle, FieldBoundariesListAsSnprintfDoes) {
  std::vector<DataItem> items;
  const std::vector<std::uint32_t> words = hexBoundaries(32);
  for (std::uint32_t value : hexBoundaries(12))
    for (std::uint32_t channel : decimalBoundaries(127)) items.push_back({adcWord(1, 63, 15, channel, value), words[value % words.size()]});
  for (std::uint32_t module : decimalBoundaries(63))
    for (std::uint32_t asic : decimalBoundaries(15))
      for (std::uint32_t hit : {0u, 1u}) items.push_back({adcWord(hit, module, asic, 127, 0xfff), 0xffffffff});
  for (std::uint32_t code = 0; code < 16; ++code) {
    for (std::uint32_t m : decimalBoundaries(63))
      for (std::uint32_t ifield : hexBoundaries(20)) items.push_back({infoWord(m, code, ifield), words[ifield % words.size()]});
    // Sync100 and the items timed by it at every L.
    for (std::uint32_t L : words) {
      items.push_back({infoWord(0, 4, L >> 12), L});
      items.push_back({infoWord(63, code, 0xfffff), L});
      items.push_back({adcWord(0, 0, 0, 0, 0), L});
    }
  }
  for (DataItem last : {DataItem{0x00000000, 0x00000000}, DataItem{0x3fffffff, 0xffffffff},
                        DataItem{0x40000000, 0x00000000}, DataItem{0x7fffffff, 0xffffffff}}) {
    SCOPED_TRACE(last.H);
    TempDir dir;
    const std::string listing = programListing(dir, blocksOf(items, last) + std::string(4321, '\x01'));
    EXPECT_EQ(firstDifference(listing, referenceListing(dir)), "");
  }
}

TEST(ListingOracle, RandomBlocksListAsSnprintfDoes) {
  std::uint64_t state = 0x0123456789abcdefu;
  const std::string bytes = randomBlocks(state, 48);
  TempDir dir;
  const std::string listing = programListing(dir, bytes + std::string(65535, '\xff'));
  EXPECT_EQ(firstDifference(listing, referenceListing(dir)), "");
}

TEST(ListingOracle, PathLongerThanTheReferencesLineBufferListsWhole) {
  // Both listings name the file in their first and, after a failed read, last line.
  TempDir dir;
  std::string name;
  for (char c : {'a', 'b', 'c'}) {
    name += std::string(200, c) + "/";
    std::filesystem::create_directories(dir.path() + "/" + name);
  }
  name += "run.dat";
  const std::string listing = programListing(dir, blockBytes({}) + "tail", name);
  EXPECT_EQ(listing.substr(0, listing.find('\n')), "reading from " + dir.path() + "/" + name);
  EXPECT_EQ(firstDifference(listing, referenceListing(dir, name)), "");
}

}  // namespace
