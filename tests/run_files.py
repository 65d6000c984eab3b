"""Run files for the Python tests: blocks made from their items, the tables
of a run decoded independently, from the program's listing of it, and the
crc32c of its bytes."""
import re
import struct

BLOCK = 65536


def block(items, length=None, header=(0, 0, 0, 0, 0)):
    words = list(header) + [len(items) * 8 if length is None else length & 0xFFFFFFFF]
    for h, l in items:
        words += [h, l]
    words = words[: BLOCK // 4]
    words += [0] * (BLOCK // 4 - len(words))
    return struct.pack(f"<{BLOCK // 4}I", *words)


def adc(module, asic, channel, value, hit=1):
    return 3 << 30 | hit << 29 | module << 23 | asic << 19 | channel << 12 | value


def info(m, code, ifield):
    return 2 << 30 | m << 24 | code << 20 | ifield


def crc32c(data):
    """crc32c by a plain table, nothing shared with the program."""
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
        table.append(c)
    r = 0xFFFFFFFF
    for b in data:
        r = table[(r ^ b) & 0xFF] ^ (r >> 8)
    return r ^ 0xFFFFFFFF


LINE = re.compile(
    r"adc data: 0x(?P<adc>[0-9a-f]{4}) hit=(?P<hit>\d) module=(?P<module>\d+) asic=(?P<asic>\d+) "
    r"channel=(?P<channel>\d+): H=0x[0-9a-f]{8} L=0x[0-9a-f]{8}: TS=0x(?P<ts>[0-9a-f]{16})$"
    r"|received (?P<name>PAUSE|RESUME|SYNC100 TS|WR High TS): m=(?P<m>\d+), ifield=0x(?P<ifield>[0-9a-f]{5}): "
    r"H=0x[0-9a-f]{8} L=0x(?P<l>[0-9a-f]{8}): (?:TS|WR)=0x(?P<its>[0-9a-f]{16})$"
    r"|received OXEL Disc: m=(?P<dm>\d+), 0x(?P<difield>[0-9a-f]{5}):  H=0x[0-9a-f]{8} L=0x(?P<dl>[0-9a-f]{8}): "
    r"TS=0x(?P<dts>[0-9a-f]{16})$"
    r"|received undefined information code: (?P<code>\d+)$"
    r"|(?P<wave>Wave form data is not supported!!!)$"
    r"|(?P<bad>bad event data .*)$")
CODES = {"PAUSE": 2, "RESUME": 3, "SYNC100 TS": 4, "WR High TS": 5}


def decode_listing(listing, data, first_block=1):
    """The tables, from the listing's lines; what a line does not show (an
    undefined item's module, ifield and L) from the file's words."""
    adc_rows, info_rows, block_rows = [], [], []
    number = first_block - 1
    item = synced = 0
    current = None
    for line in listing.splitlines():
        if line.startswith("buffer len="):
            number += 1
            item = synced = 0
            offset = (number - 1) * BLOCK
            words = struct.unpack_from("<6I", data, offset)
            current = {"offset": offset, "length": struct.unpack("<i", struct.pack("<I", words[5]))[0],
                       "header": list(words[:5]), "adc": 0, "info": 0, "end": 0}
            block_rows.append(current)
            continue
        if line.startswith("Block received length "):
            current["words"] = max(0, int(line.split()[-1]))
            continue
        found = LINE.match(line)
        if not found:
            continue
        item += 1
        g = found.groupdict()
        if g["adc"] is not None:
            adc_rows.append((number, item, int(g["module"]), int(g["asic"]), int(g["channel"]), int(g["adc"], 16),
                             int(g["hit"]), int(g["ts"], 16), synced))
            current["adc"] += 1
        elif g["name"] is not None:
            code = CODES[g["name"]]
            info_rows.append((number, item, int(g["m"]), code, int(g["ifield"], 16), int(g["l"], 16),
                              int(g["its"], 16), synced))
            current["info"] += 1
            if code == 4:
                synced = 1
        elif g["dm"] is not None:
            info_rows.append((number, item, int(g["dm"]), 6, int(g["difield"], 16), int(g["dl"], 16),
                              int(g["dts"], 16), synced))
            current["info"] += 1
        elif g["code"] is not None:
            h, l = struct.unpack_from("<2I", data, (number - 1) * BLOCK + 24 + (item - 1) * 8)
            info_rows.append((number, item, h >> 24 & 0x3F, int(g["code"]), h & 0xFFFFF, l, 0, synced))
            current["info"] += 1
        elif g["wave"] is not None:
            current["end"] = 2
        else:
            current["end"] = 1
    return adc_rows, info_rows, block_rows


ADC_COLUMNS = [("block", "u4"), ("item", "u2"), ("module", "u1"), ("asic", "u1"), ("channel", "u1"), ("adc", "u2"),
               ("hit", "u1"), ("ts", "u8"), ("synced", "u1")]
INFO_COLUMNS = [("block", "u4"), ("item", "u2"), ("module", "u1"), ("code", "u1"), ("ifield", "u4"), ("l", "u4"),
                ("ts", "u8"), ("synced", "u1")]
BLOCK_COLUMNS = [("offset", "u8"), ("length", "i4"), ("words", "u4"), ("header", "u4"), ("adc", "u4"),
                 ("info", "u4"), ("end", "u1")]


def damaged_run():
    """Every kind of item and each time rule, a clamped and a negative length,
    a bad and a wave-form item mid-block, an odd length; then 100 bytes."""
    blocks = [
        block([(adc(1, 2, 3, 0x123), 0xF0000005), (info(1, 4, 1), 0x80000000), (adc(1, 2, 3, 4), 5),
               (info(2, 2, 0xABCDE), 0xFFFFFFFF), (info(2, 3, 7), 9), (info(3, 5, 0x12345), 0x55),
               (info(3, 6, 0x54321), 0xF0000007), (info(4, 0, 3), 1), (info(5, 15, 4), 2), (adc(63, 15, 127, 4095, 0), 0)],
              header=(1, 2, 3, 4, 5)),
        block([(adc(7, 1, 1, i % 4096), i) for i in range(8200)], length=65536),
        block([(adc(1, 1, 1, 1), 1)], length=-8),
        block([(adc(2, 2, 2, 2), 2), (0x12345678, 0x9ABCDEF0), (adc(2, 2, 2, 3), 3)]),
        block([(info(9, 4, 2), 3), (0x40000000, 0), (adc(2, 2, 2, 3), 3)]),
        block([(adc(3, 3, 3, 3), 3), (adc(3, 3, 3, 4), 4)], length=13),
    ]
    return b"".join(blocks) + b"\x01" * 100
