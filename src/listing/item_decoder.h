// The item decoder: one block's payload, item by item, with the 64-bit
// timestamps rebuilt from the block's last SYNC100 item.
#pragma once

#include <cstdint>

/// Lists the payload of one block: the "Block received length" line, then one
/// line per item, until fewer than two words are left or a bad or wave-form
/// item ends the walk. `payload` must hold PayloadCapacityWords words; however
/// large `DataLength` is, nothing past them is read. Keeps no state between
/// calls: each block's timestamps start from 0.
void checkDATAbuffer(const std::uint32_t *payload, std::int32_t DataLength);
