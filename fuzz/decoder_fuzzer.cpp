// Fuzzes the item decoder with an arbitrary length word and payload, and
// checks every listing against the snprintf reference listing.
// Input: the length word (4 bytes, little-endian), then the payload bytes;
// the payload buffer is exactly as large as a block's, zero past the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/block_format.h"
#include "capture.h"
#include "listing/item_decoder.h"
#include "reference_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  std::int32_t dataLength;
  std::memcpy(&dataLength, data, 4);
  std::vector<std::uint32_t> payload(PayloadCapacityWords, 0);
  std::memcpy(payload.data(), data + 4, std::min(size - 4, PayloadCapacity));

  // captureListing throws, and so ends the run, if the listing cannot be written.
  const std::string listing = captureListing([&] { checkDATAbuffer(payload.data(), dataLength); });

  char *reference = nullptr;
  std::size_t referenceLength = 0;
  std::FILE *out = open_memstream(&reference, &referenceLength);
  writeReferenceItems(payload.data(), dataLength, out);
  std::fclose(out);
  const bool same = listing == std::string(reference, referenceLength);
  std::free(reference);
  if (!same) std::abort();
  return 0;
}
