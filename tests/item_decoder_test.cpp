// The item decoder on one payload at a time: every item kind and code, the
// timestamp rules, the stops, and the length word.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "format/block_format.h"
#include "capture.h"
#include "listing/item_decoder.h"

namespace {

/// The decoder's listing of a payload that holds `items` and then `fill`
/// words. The payload is exactly as large as a block's, so a read past it
/// shows up under the sanitizers.
std::string decoded(const std::vector<DataItem> &items, std::optional<std::int32_t> dataLength = {},
                    std::uint32_t fill = 0) {
  // The fill goes in first and the items overwrite the front, so the caller chooses what a walk
  // meets past the items: zero words read as a bad item, which ends the walk, and all-ones words
  // read as ADC items, which do not. At most 8189 items fit the 16378 words; more would write past
  // the vector.
  std::vector<std::uint32_t> payload(PayloadCapacityWords, fill);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Item i takes words 2i and 2i+1, H before L. The kind of an item is in H's top bits, so the
    // order decides how it decodes.
    payload[2 * i] = items[i].H;
    payload[2 * i + 1] = items[i].L;
  }
  // The length is in bytes, 8 to an item, so one item gives 8 and lists as length 2. The optional
  // is tested for presence, not value, so an explicit 0 stays 0 instead of becoming the items' own
  // size.
  const std::int32_t length = dataLength ? *dataLength : static_cast<std::int32_t>(items.size() * 8);
  return captureListing([&] { checkDATAbuffer(payload.data(), length); });
}

// H's top two bits pick the kind: 11 is ADC, 10 information, 01 wave form and 00 bad. In an
// information item, bits 29-24 are the module, 23-20 the code and 19-0 the ifield, so 0x87212345
// is module 7, code 2 (PAUSE), ifield 0x12345.
struct ItemCase {
  const char *name;
  // In an ADC item, H holds hit in bit 29, module in 28-23, asic in 22-19, channel in 18-12 and
  // the value in 11-0: 0xe2ce4abc gives 1, 5, 9, 100 and 0xabc. Distinct values show up an
  // exchange of fields that all zeros would hide.
  DataItem item;
  // Has neither the length line before it nor a newline; the test adds both. The time of PAUSE,
  // RESUME and SYNC100 is the ifield shifted left by 28, ORed with L: 0x12345 and 0x0000abcd give
  // 0x000012345000abcd.
  const char *line;
};

// One item alone in a block: no SYNC100 item before it.
const ItemCase ItemCases[] = {
    {"adc, every field 0", {0xc0000000, 0x00000000},
     "adc data: 0x0000 hit=0 module=0 asic=0 channel=0: H=0xc0000000 L=0x00000000: TS=0x0000000000000000"},
    {"adc, every field distinct", {0xe2ce4abc, 0x12345678},
     "adc data: 0x0abc hit=1 module=5 asic=9 channel=100: H=0xe2ce4abc L=0x12345678: TS=0x0000000002345678"},
    {"adc, all ones: L bits 31-28 are not time", {0xffffffff, 0xffffffff},
     "adc data: 0x0fff hit=1 module=63 asic=15 channel=127: H=0xffffffff L=0xffffffff: TS=0x000000000fffffff"},
    {"pause", {0x87212345, 0x0000abcd},
     "received PAUSE: m=7, ifield=0x12345: H=0x87212345 L=0x0000abcd: TS=0x000012345000abcd"},
    {"resume", {0x87312345, 0x0000abcd},
     "received RESUME: m=7, ifield=0x12345: H=0x87312345 L=0x0000abcd: TS=0x000012345000abcd"},
    {"sync100", {0x87412345, 0x0000abcd},
     "received SYNC100 TS: m=7, ifield=0x12345: H=0x87412345 L=0x0000abcd: TS=0x000012345000abcd"},
    {"sync100, all ones", {0xbf4fffff, 0xffffffff},
     "received SYNC100 TS: m=63, ifield=0xfffff: H=0xbf4fffff L=0xffffffff: TS=0x0000ffffffffffff"},
    {"wr high before any sync100", {0x8750abcd, 0x11223344},
     "received WR High TS: m=7, ifield=0x0abcd: H=0x8750abcd L=0x11223344: WR=0xabcd000011223344"},
    {"wr high: ifield bits 19-16 are not in WR", {0x875fabcd, 0x11223344},
     "received WR High TS: m=7, ifield=0xfabcd: H=0x875fabcd L=0x11223344: WR=0xabcd000011223344"},
    {"disc", {0xbf6fffff, 0xffffffff},
     "received OXEL Disc: m=63, 0xfffff:  H=0xbf6fffff L=0xffffffff: TS=0x000000000fffffff"},
    {"info, every field 0: code 0", {0x80000000, 0x00000000}, "received undefined information code: 0"},
    {"info code 1", {0x80100000, 0xffffffff}, "received undefined information code: 1"},
    {"info code 7", {0xbf7fffff, 0}, "received undefined information code: 7"},
    {"info code 8", {0x80800000, 0}, "received undefined information code: 8"},
    {"info code 9", {0x80900000, 0}, "received undefined information code: 9"},
    {"info code 10", {0x80a00000, 0}, "received undefined information code: 10"},
    {"info code 11", {0x80b00000, 0}, "received undefined information code: 11"},
    {"info code 12", {0x80c00000, 0}, "received undefined information code: 12"},
    {"info code 13", {0x80d00000, 0}, "received undefined information code: 13"},
    {"info code 14", {0x80e00000, 0}, "received undefined information code: 14"},
    {"info code 15", {0xbfffffff, 0xffffffff}, "received undefined information code: 15"},
    {"wave form", {0x40000000, 0x00000000}, "Wave form data is not supported!!!"},
    {"wave form, all ones", {0x7fffffff, 0xffffffff}, "Wave form data is not supported!!!"},
    {"bad", {0x3fffffff, 0xffffffff}, "bad event data (2 0) - (0x3fffffff 0xffffffff)"},
};

TEST(ItemDecoder, ListsEachKindOfItem) {
  for (const ItemCase &c : ItemCases) {
    SCOPED_TRACE(c.name);
    // Nothing follows the item within the length, so this cannot tell a kind that ends the walk
    // from one that does not; WalkCases does that. The bad item's "(2 0)" is the block's 2 words
    // and the 0 left after the item.
    EXPECT_EQ(decoded({c.item}), std::string("Block received length 2\n") + c.line + "\n");
  }
}

// Several items in one block, for the time that one item hands to the next and for which items end
// the walk.
struct WalkCase {
  const char *name;
  std::vector<DataItem> items;
  // Empty means the items' own size. A set value can claim more: 40 bytes for three items is 10
  // words, so a bad first item leaves 8 and lists "(10 8)".
  std::optional<std::int32_t> dataLength;
  // The whole text, length line and final newline included, unlike ItemCase::line.
  const char *listing;
};

// ADC and Disc times keep the last SYNC100 time from bit 28 up and take only bits 27-0 from L:
// after 0x10000000, a Disc with L=0xf0000007 lists 0x10000007. A SYNC100 ORs its whole L in, so
// ifield 3 with L all ones gives 0xffffffff, and the next ADC with L=1 lists 0xf0000001.
const WalkCase WalkCases[] = {
    {"adc and disc take their high bits from the last sync100",
     {{0xc0000000, 0x00000003}, {0x80400001, 0x00000000}, {0xc0000000, 0x00000005}, {0x80600002, 0xf0000007},
      {0x80400abc, 0x00000010}, {0xc0000000, 0x00000006}},
     {},
     R"(Block received length 12
adc data: 0x0000 hit=0 module=0 asic=0 channel=0: H=0xc0000000 L=0x00000003: TS=0x0000000000000003
received SYNC100 TS: m=0, ifield=0x00001: H=0x80400001 L=0x00000000: TS=0x0000000010000000
adc data: 0x0000 hit=0 module=0 asic=0 channel=0: H=0xc0000000 L=0x00000005: TS=0x0000000010000005
received OXEL Disc: m=0, 0x00002:  H=0x80600002 L=0xf0000007: TS=0x0000000010000007
received SYNC100 TS: m=0, ifield=0x00abc: H=0x80400abc L=0x00000010: TS=0x000000abc0000010
adc data: 0x0000 hit=0 module=0 asic=0 channel=0: H=0xc0000000 L=0x00000006: TS=0x000000abc0000006
)"},
    {"bits 31-28 of a sync100's L reach the high bits of the next adc",
     {{0x80400003, 0xffffffff}, {0xc0000000, 0x00000001}},
     {},
     R"(Block received length 4
received SYNC100 TS: m=0, ifield=0x00003: H=0x80400003 L=0xffffffff: TS=0x00000000ffffffff
adc data: 0x0000 hit=0 module=0 asic=0 channel=0: H=0xc0000000 L=0x00000001: TS=0x00000000f0000001
)"},
    {"pause ors L in whole and leaves the sync timestamp alone",
     {{0x80200001, 0x80000000}, {0x80300001, 0x80000000}, {0xc0000000, 0x00000005}},
     {},
     R"(Block received length 6
received PAUSE: m=0, ifield=0x00001: H=0x80200001 L=0x80000000: TS=0x0000000090000000
received RESUME: m=0, ifield=0x00001: H=0x80300001 L=0x80000000: TS=0x0000000090000000
adc data: 0x0000 hit=0 module=0 asic=0 channel=0: H=0xc0000000 L=0x00000005: TS=0x0000000000000005
)"},
    {"wr high takes bits 47-28 from the last sync100 and changes nothing",
     {{0x80501234, 0x00000010}, {0x804abcde, 0x00000000}, {0x80501234, 0x00000010}, {0xc0000000, 0x00000001}},
     {},
     R"(Block received length 8
received WR High TS: m=0, ifield=0x01234: H=0x80501234 L=0x00000010: WR=0x1234000000000010
received SYNC100 TS: m=0, ifield=0xabcde: H=0x804abcde L=0x00000000: TS=0x0000abcde0000000
received WR High TS: m=0, ifield=0x01234: H=0x80501234 L=0x00000010: WR=0x1234abcde0000010
adc data: 0x0000 hit=0 module=0 asic=0 channel=0: H=0xc0000000 L=0x00000001: TS=0x0000abcde0000001
)"},
    {"a bad first item shows the block's words and the words left, and ends the walk",
     {{0x00000000, 0x00000000}, {0xc0000000, 0x00000001}, {0xc0000000, 0x00000002}},
     40,
     R"(Block received length 10
bad event data (10 8) - (0x00000000 0x00000000)
)"},
    {"a bad item after others",
     {{0xc0000000, 0x00000001}, {0x12345678, 0x9abcdef0}, {0xc0000000, 0x00000002}},
     {},
     R"(Block received length 6
adc data: 0x0000 hit=0 module=0 asic=0 channel=0: H=0xc0000000 L=0x00000001: TS=0x0000000000000001
bad event data (6 2) - (0x12345678 0x9abcdef0)
)"},
    {"a wave form item ends the walk",
     {{0x40000000, 0x00000000}, {0xc0000000, 0x00000001}, {0xc0000000, 0x00000002}},
     {},
     R"(Block received length 6
Wave form data is not supported!!!
)"},
    {"undefined codes do not end the walk",
     {{0x80000000, 0x00000000}, {0x80100000, 0x00000000}, {0xc0000000, 0x00000001}},
     {},
     R"(Block received length 6
received undefined information code: 0
received undefined information code: 1
adc data: 0x0000 hit=0 module=0 asic=0 channel=0: H=0xc0000000 L=0x00000001: TS=0x0000000000000001
)"},
};

TEST(ItemDecoder, WalksABlock) {
  for (const WalkCase &c : WalkCases) {
    SCOPED_TRACE(c.name);
    // The whole text must match, so an item listed after a bad or wave-form item fails the case,
    // as does a walk cut short by an undefined code.
    EXPECT_EQ(decoded(c.items, c.dataLength), c.listing);
  }
}

TEST(ItemDecoder, StartsEachBlockWithoutTimestamp) {
  const DataItem sync = {0x80400001, 0x00000000};
  // With the SYNC100 time carried over from the earlier call, this item would list 0x10000005
  // instead of 0x5. In the first call it stands before the SYNC100 item, so the time searched for
  // there can only come from the SYNC100 line.
  const DataItem adc = {0xc0000000, 0x00000005};
  // The block before ends on a SYNC100 time; the next block starts from 0.
  ASSERT_NE(decoded({adc, sync}).find("TS=0x0000000010000000"), std::string::npos);
  EXPECT_EQ(decoded({adc}), R"(Block received length 2
adc data: 0x0000 hit=0 module=0 asic=0 channel=0: H=0xc0000000 L=0x00000005: TS=0x0000000000000005
)");
}

// The length is a signed byte count, passed to the decoder as it stands; the listing shows the
// word count made from it.
struct LengthCase {
  std::int32_t dataLength;
  std::string listing;
};

// The payload holds these two ADC items, then zero words: bad items.
const std::vector<DataItem> TwoAdcItems = {{0xc0000001, 0x00000001}, {0xc0000002, 0x00000002}};
// Defined before LengthCases because that table concatenates these strings when it is initialized,
// and variables of one source file are initialized in the order of their definitions.
const std::string Adc1 =
    "adc data: 0x0001 hit=0 module=0 asic=0 channel=0: H=0xc0000001 L=0x00000001: TS=0x0000000000000001\n";
const std::string Adc2 =
    "adc data: 0x0002 hit=0 module=0 asic=0 channel=0: H=0xc0000002 L=0x00000002: TS=0x0000000000000002\n";

// Words are bytes divided by 4, rounded toward zero: 7 gives 1 and -1 gives 0. Negative counts are
// listed but walk nothing. An item needs two words, so a count of 3 lists one item and leaves the
// odd word alone. For 65511 bytes the count is 16377, and the bad third item ends at word 6,
// leaving 16371.
const LengthCase LengthCases[] = {
    {0, "Block received length 0\n"},
    {4, "Block received length 1\n"},
    {7, "Block received length 1\n"},
    {-1, "Block received length 0\n"},
    {-8, "Block received length -2\n"},
    {INT32_MIN, "Block received length -536870912\n"},
    {12, "Block received length 3\n" + Adc1},
    {13, "Block received length 3\n" + Adc1},
    {15, "Block received length 3\n" + Adc1},
    {16, "Block received length 4\n" + Adc1 + Adc2},
    {65511, "Block received length 16377\n" + Adc1 + Adc2 + "bad event data (16377 16371) - (0x00000000 0x00000000)\n"},
    // At and past the payload's capacity the count is that of the block's 16378 words.
    {65512, "Block received length 16378\n" + Adc1 + Adc2 + "bad event data (16378 16372) - (0x00000000 0x00000000)\n"},
    {65536, "Block received length 16378\n" + Adc1 + Adc2 + "bad event data (16378 16372) - (0x00000000 0x00000000)\n"},
    {INT32_MAX,
     "Block received length 16378\n" + Adc1 + Adc2 + "bad event data (16378 16372) - (0x00000000 0x00000000)\n"},
};

TEST(ItemDecoder, CountsWordsFromTheLengthWord) {
  for (const LengthCase &c : LengthCases) {
    // The rows have no name, so the length itself identifies a failing one.
    SCOPED_TRACE(c.dataLength);
    // The payload is the same for each row, and its zero fill stops long walks at the third item.
    // These rows therefore check the clamped count but not where a full walk ends; the next test
    // does that.
    EXPECT_EQ(decoded(TwoAdcItems, c.dataLength), c.listing);
  }
}

// With no bad item to stop it, the walk ends only by its word count. One item too many would read
// beyond the payload vector and add a line to the listing.
TEST(ItemDecoder, ClampedLengthWalksToTheBlockEndAndNoFurther) {
  // 16378 words of all ones: 8189 ADC items with every field at its widest.
  const std::string line =
      "adc data: 0x0fff hit=1 module=63 asic=15 channel=127: H=0xffffffff L=0xffffffff: TS=0x000000000fffffff\n";
  // The exact capacity in bytes, the size of a whole block with its header, and the largest
  // length: the last two are cut to the first.
  for (std::int32_t dataLength : {65512, 65536, INT32_MAX}) {
    SCOPED_TRACE(dataLength);
    std::string expected = "Block received length 16378\n";
    for (int i = 0; i < 8189; ++i) expected += line;
    // The length must be given here, since an empty item list would otherwise make it 0 and
    // nothing would be walked.
    EXPECT_EQ(decoded({}, dataLength, 0xffffffff), expected);
  }
}

}  // namespace
