// Fuzzes the item decoder with an arbitrary length word and payload, and
// checks every listing against the snprintf reference listing.
// Input: the length word (4 bytes, little-endian), then the payload bytes;
// the payload buffer is exactly as large as a block's, zero past the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "block_format.h"
#include "item_decoder.h"
#include "output_buffer.h"
#include "reference_listing.h"

static std::string readAll(int fd) {
  std::string text;
  char piece[65536];
  ssize_t got = 0;
  lseek(fd, 0, SEEK_SET);
  while ((got = read(fd, piece, sizeof piece)) > 0) text.append(piece, static_cast<std::size_t>(got));
  return text;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  std::int32_t dataLength;
  std::memcpy(&dataLength, data, 4);
  std::vector<std::uint32_t> payload(PayloadCapacityWords, 0);
  std::memcpy(payload.data(), data + 4, std::min(size - 4, PayloadCapacity));

  static const int listing = memfd_create("listing", 0);
  if (listing < 0 || ftruncate(listing, 0) != 0) std::abort();
  lseek(listing, 0, SEEK_SET);
  setOutputFd(listing);
  checkDATAbuffer(payload.data(), dataLength);
  flushOutput();
  if (outputFailed()) std::abort();

  char *reference = nullptr;
  std::size_t referenceLength = 0;
  std::FILE *out = open_memstream(&reference, &referenceLength);
  writeReferenceItems(payload.data(), dataLength, out);
  std::fclose(out);
  const bool same = readAll(listing) == std::string(reference, referenceLength);
  std::free(reference);
  if (!same) std::abort();
  return 0;
}
