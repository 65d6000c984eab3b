// The file's two checksums of a block in the cache, on one core, against
// the crc32c alone by the crc32 instruction on three streams side by side
// (the instruction's own limit: one 8-byte word a cycle). The two take
// turns, TRIALS times, each trial a few hundred blocks timed by the thread's
// processor time; prints the median of the trials' ratios with the lowest
// and the highest, and each one's median rate.
//   checksum_speed [TRIALS]
#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "format/block_format.h"
#include "io/checksums.h"

namespace {

constexpr int BlocksATrial = 300;

double threadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

/// The crc32c register of the block at `p` by the instruction, three thirds
/// side by side: the registers are not joined, which would cost little.
__attribute__((target("sse4.2"))) std::uint64_t instructionAlone(const unsigned char *p) {
  constexpr std::size_t Third = BlockSize / 3 / 8 * 8;
  std::uint64_t a = 0, b = 0, c = 0;
  for (std::size_t i = 0; i < Third; i += 8) {
    std::uint64_t x, y, z;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, p + Third + i, 8);
    std::memcpy(&z, p + 2 * Third + i, 8);
    a = _mm_crc32_u64(a, x);
    b = _mm_crc32_u64(b, y);
    c = _mm_crc32_u64(c, z);
  }
  return a ^ b ^ c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 301;
  if (trials < 1) {
    std::fputs("usage: checksum_speed [TRIALS]\n", stderr);
    return 1;
  }
  std::vector<unsigned char> block(BlockSize);
  std::mt19937 random(1);
  for (unsigned char &b : block) b = static_cast<unsigned char>(random());
  volatile std::uint64_t sink = 0;
  std::vector<double> both, alone, ratio;
  for (int t = 0; t < trials; ++t) {
    const double start = threadSeconds();
    for (int i = 0; i < BlocksATrial; ++i) {
      Checksums sums;
      addChecksums(sums, block.data(), block.size());
      sink = sink + sums.crc32c;
    }
    const double middle = threadSeconds();
    for (int i = 0; i < BlocksATrial; ++i) sink = sink + instructionAlone(block.data());
    const double end = threadSeconds();
    both.push_back(middle - start);
    alone.push_back(end - middle);
    ratio.push_back((middle - start) / (end - middle));
  }
  std::sort(ratio.begin(), ratio.end());
  const double bytes = static_cast<double>(BlocksATrial) * BlockSize;
  std::printf("adler32 and crc32c of a block in the cache: %.2f (%.2f-%.2f) times as long as the crc32c alone by the"
              " crc32 instruction (%.1f GB/s against %.1f GB/s; %d trials)\n",
              ratio[ratio.size() / 2], ratio.front(), ratio.back(), bytes / median(both) / 1e9,
              bytes / median(alone) / 1e9, trials);
  return 0;
}
