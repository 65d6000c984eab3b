// What is a URL, and a storage's checksum text in every form storages write it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "io/remote_run.h"

TEST(RemoteRun, OnlyTheFourSchemesAreUrls) {
  const struct {
    const char *path;
    bool url;
  } cases[] = {
      {"root://eos.example//run/r1.dat", true}, {"xroot://host:1094//r.dat", true},
      {"http://host/r.dat", true},               {"https://host/r.dat", true},
      {"root:/r.dat", false},                     {"Root://host//r.dat", false},
      {"file://r.dat", false},                    {"./root://r.dat", false},
      {"root", false},                            {"", false},
      {"/fr.dat", false},                         {"httpx://host/r.dat", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isRunUrl(c.path), c.url);
  }
}

TEST(RemoteRun, StorageChecksumsAreReadInHexAndBase64) {
  const struct {
    const char *text;
    bool read;
    std::uint32_t value;
  } cases[] = {
      {"7627d587", true, 0x7627d587},  {"7627D587", true, 0x7627d587}, {"0x7627d587", true, 0x7627d587},
      // Leading zeros kept or dropped: the same value.
      {"0627d587", true, 0x0627d587},  {"627d587", true, 0x0627d587},  {"00000001", true, 1},
      {"1", true, 1},                  {"0", true, 0},                 {"ffffffff", true, 0xffffffff},
      // The four bytes, most significant first, in base64, padded or not.
      {"OrmjbA==", true, 0x3ab9a36c},  {"OrmjbA", true, 0x3ab9a36c},   {"AAAAAQ==", true, 1},
      {"/////w==", true, 0xffffffff},  {"\"7627d587\"", true, 0x7627d587}, {" 7627d587 ", true, 0x7627d587},
      // Nine hex digits is not 32 bits; bits past the four bytes are not base64 of them.
      {"17627d587", false, 0},         {"OrmjbB==", false, 0},         {"", false, 0},
      {"xyz", false, 0},               {"Orm!bA==", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t value = 0;
    ASSERT_EQ(parseStorageChecksum(c.text, value), c.read);
    if (c.read) {
      EXPECT_EQ(value, c.value);
    }
  }
}
