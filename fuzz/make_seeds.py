#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/: small files in the real formats
(the example images, scenarios and firmware files, and crafted packages,
payloads, reports and descriptors), each laid out as its target reads input.
Run it again after a format changes; the files it writes are committed."""
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def write(target, name, data):
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def example(*parts):
    with open(os.path.join(ROOT, "examples", *parts), "rb") as f:
        return f.read()


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def record(address, data):
    return u32(address) + bytes([len(data)]) + bytes(data)


def pattern(n, seed=0):
    return bytes((seed + i * 7) & 0xFF for i in range(n))


def payload_head(data, limit):
    """The leading whole records of a payload, up to about limit bytes."""
    out, at = b"", 0
    while at + 5 <= len(data) and len(out) < limit:
        n = data[at + 4]
        out += data[at:at + 5 + n]
        at += 5 + n
    return out


PAYLOADS = {
    "one-record": record(0x8000, pattern(10)),
    "two-records-joined": record(0x8000, pattern(30)) + record(0x9000, pattern(40, 3)),
    "two-full-packets": record(0x100, pattern(52)) + record(0x200, pattern(52, 9)),
    "address-falls": record(0x500, pattern(20)) + record(0x400, pattern(20)),
    "short": b"\x00\x80\x00",
    "announces-more": record(0x10, b"")[:4] + b"\x01",
    "trailing-bytes": record(0x10, pattern(12)) + b"\x01\x02\x03",
    "long-record": record(0x2000, pattern(255)),
    "empty-first": record(0x40, b"") + record(0x50, pattern(60)),
    "empty-last": record(0x40, pattern(60)) + record(0x50, b""),
    "address-top": record(0xFFFFFFE0, pattern(40)),
    "typical-head": payload_head(example("images", "typical", "payload0.dat"), 400),
}

# ---- payload streaming: report id, device mode, packet it acts on, payload
for i, (name, payload) in enumerate(PAYLOADS.items()):
    write("payload_stream_fuzz", name, bytes([0x26, i % 4, i % 3]) + payload)

# ---- version report: report length, id, read outcome, the report
def version_report(count, revision, entries, length=61, rid=0x20):
    body = bytes([count, 0, 0, revision])
    for version, cid in entries:
        body += u32(version) + bytes([0, cid, 0, 0])
    return struct.pack("<H", length) + bytes([rid, 0]) + bytes([rid]) + body


write("version_report_fuzz", "two-components",
      version_report(2, 0x12, [(0x04030201, 0x10), (0x00010000, 0x20)]))
write("version_report_fuzz", "revision-4-seven",
      version_report(7, 0x84, [(0x01000000 + i, 0x10 + i) for i in range(7)]))
write("version_report_fuzz", "count-nine-long",
      version_report(9, 2, [(i, i) for i in range(9)], length=80))
write("version_report_fuzz", "short-body", version_report(3, 2, [(5, 1)], length=14))
write("version_report_fuzz", "revision-3", version_report(1, 3, [(5, 1)]))
write("version_report_fuzz", "too-long", version_report(1, 2, [(5, 1)], length=81))
write("version_report_fuzz", "read-fails", struct.pack("<H", 61) + b"\x20\x0f")

# ---- package: device id, then the file
def name16(text):
    units = text.encode("utf-16-le")[:32]
    return units + b"\x00" * (32 - len(units))


def item_list(items):
    out = b""
    for name, data in items:
        out += name16(name) + u32(len(data)) + data
    return out


def package(devices, sets, set_index_override=None, total=None):
    header_len = 16 + 28 * (len(devices) + len(sets))
    lists = [item_list(items) for items in sets]
    table = b""
    offset = header_len
    for lst in lists:
        table += u32(offset) + u32(0) + u32(len(lst)) + b"\x00" * 16
        offset += len(lst)
    devs = b""
    for low, high, index in devices:
        devs += u32(low) + u32(high) + b"\x00" * 12 + u32(index) + b"\x00" * 4
    body = devs + table + b"".join(lists)
    size = 16 + len(body)
    return b"MDKZ" + u32(total if total is not None else size) + u32(len(devices)) + \
        u32(len(sets)) + body


OFFER0 = example("images", "typical", "offer0.dat")
OFFER1 = example("images", "typical", "offer1.dat")
SMALL0 = payload_head(example("images", "typical", "payload0.dat"), 120)
SMALL1 = payload_head(example("images", "typical", "payload1.dat"), 120)
HEADSET = 0x12090001
full_set = [("offer0", OFFER0), ("payload0", SMALL0), ("OFFER1", OFFER1), ("payload1", SMALL1)]
write("package_fuzz", "any-device", u32(HEADSET) + package([(0, 0, 0)], [full_set]))
write("package_fuzz", "range-match", u32(HEADSET) + package(
    [(0x12090000, 0x12090008, 0), (0x12090009, 0x120900FF, 1)],
    [[("offer0", OFFER1)], full_set]))
write("package_fuzz", "sixteen-unit-name", u32(HEADSET) + package(
    [(0, 0, 0)], [[("offer0.datxxxxxx", OFFER0), ("offer0", OFFER1), ("payload0", SMALL0)]]))
write("package_fuzz", "index-equals-count", u32(HEADSET) + package([(0, 0, 1)], [full_set]))
write("package_fuzz", "empty-list", u32(HEADSET) + package([(0, 0, 0)], [[]]))
write("package_fuzz", "no-match", u32(0x12345678) + package([(1, 2, 0)], [full_set]))
write("package_fuzz", "large-total", u32(HEADSET) + package([(0, 0, 0)], [full_set],
                                                           total=0xFFFFFFFF))

# ---- report descriptor: the CFU collection and variants of it
def item(tag, data=b""):
    size = {0: 0, 1: 1, 2: 2, 4: 3}[len(data)]
    return bytes([tag | size]) + data


def cfu_descriptor(ids=(0x20, 0x21, 0x22, 0x25, 0x26), counts=(60, 16, 16, 16, 60),
                   extra=b""):
    d = item(0x04, b"\x0b\xff") + item(0x08, b"\x01\x01") + item(0xA0, b"\x01")
    d += item(0x14, b"\x00") + item(0x24, b"\xff\x00") + item(0x74, b"\x08")
    layout = [(0x62, 0xB0), (0x8A, 0x80), (0x66, 0x80), (0x8E, 0x90), (0x61, 0x90)]
    for (usage, main), rid, count in zip(layout, ids, counts):
        d += item(0x84, bytes([rid])) + item(0x08, bytes([usage])) + \
            item(0x94, bytes([count])) + item(main, b"\x02")
    return d + extra + item(0xC0)


write("descriptor_fuzz", "cfu", cfu_descriptor())
write("descriptor_fuzz", "cfu-buttons", cfu_descriptor(extra=item(0x84, b"\x05") +
      item(0x04, b"\x09") + item(0x18, b"\x01") + item(0x28, b"\x08") + item(0x14, b"\x00") +
      item(0x24, b"\x01") + item(0x74, b"\x01") + item(0x94, b"\x08") + item(0x80, b"\x02")))
write("descriptor_fuzz", "cfu-nested", cfu_descriptor(extra=item(0xA0, b"\x02") +
      item(0xA4) + item(0x84, b"\x06") + item(0x08, b"\x30") + item(0x74, b"\x10") +
      item(0x94, b"\x02") + item(0x80, b"\x02") + item(0xB4) + item(0xC0)))
write("descriptor_fuzz", "no-report-ids",
      item(0x04, b"\x0b\xff") + item(0x08, b"\x01") + item(0xA0, b"\x01") +
      item(0x14, b"\x00") + item(0x24, b"\xff\x00") + item(0x74, b"\x08") +
      item(0x08, b"\x62") + item(0x94, b"\x3c") + item(0xB0, b"\x02") + item(0xC0))
write("descriptor_fuzz", "long-item-and-range",
      b"\xfe\x02\x10\xaa\xbb" + item(0x04, b"\x0c") + item(0x08, b"\x01") +
      item(0xA0, b"\x01") + item(0x18, b"\x01") + item(0x28, b"\x04") + item(0x74, b"\x04") +
      item(0x94, b"\x04") + item(0x14, b"\xf8") + item(0x24, b"\x07") + item(0x80, b"\x02") +
      item(0xC0))

# ---- transaction: report ids, three slots, then the device's script
def slot(offer, payload):
    return bytes([len(offer)]) + offer + struct.pack("<H", len(payload)) + payload


EMPTY_SLOT = b"\x00"
write("transaction_fuzz", "typical-all-answered",
      b"\x25\x26" + slot(OFFER0, SMALL0) + slot(OFFER1, SMALL1) + EMPTY_SLOT)
write("transaction_fuzz", "one-slot-late-answers",
      b"\x25\x26" + slot(OFFER0, PAYLOADS["two-records-joined"]) + EMPTY_SLOT + EMPTY_SLOT +
      bytes([0x08, 0x00, 0x08, 0x80, 0x88, 0x13, 0x00, 0x08, 0x00, 0x01, 0x0b, 0x00, 0x10]))
write("transaction_fuzz", "refused-and-silent",
      b"\x25\x26" + slot(OFFER0, PAYLOADS["two-full-packets"]) +
      slot(OFFER1[:15], b"") + slot(OFFER1, PAYLOADS["one-record"]) +
      bytes([0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x08, 0x00, 0x02, 0x06, 0x05]))
write("transaction_fuzz", "raw-answers",
      b"\x25\x26" + slot(OFFER0 + b"\x99" * 8, SMALL0) + EMPTY_SLOT + EMPTY_SLOT +
      bytes([0x10, 0x40]) + pattern(17) + bytes([0xC0, 0x88, 0x13]) + pattern(17, 5))

# ---- scenario files: the examples as they are
for name in sorted(os.listdir(os.path.join(ROOT, "examples"))):
    if name.endswith(".json"):
        write("scenario_fuzz", name, example(name))

# ---- tool readers: selector byte (0 offer, 1 payload, 2 Intel HEX, 3 S-record), then the file
def head_lines(data, lines):
    return b"".join(data.splitlines(keepends=True)[:lines])


HEX = example("firmware", "headset-dsp-1.0.0.6.hex")
SREC = example("firmware", "headset-codec-2.0.0.2.s19")
write("tool_readers_fuzz", "offer0", b"\x00" + OFFER0)
write("tool_readers_fuzz", "offer1", b"\x00" + OFFER1)
for name in ("two-records-joined", "address-falls", "trailing-bytes", "typical-head"):
    write("tool_readers_fuzz", "payload-" + name, b"\x01" + PAYLOADS[name])
write("tool_readers_fuzz", "hex-head", b"\x02\x00" + head_lines(HEX, 6) + b":00000001FF\n")
write("tool_readers_fuzz", "hex-tail", b"\x02\x01" + HEX.splitlines(keepends=True)[0] +
      b"".join(HEX.splitlines(keepends=True)[-3:]))
write("tool_readers_fuzz", "srec-head", b"\x03\x00" + head_lines(SREC, 4) +
      SREC.splitlines(keepends=True)[-1])
write("tool_readers_fuzz", "srec-tail", b"\x03\x01" + b"".join(SREC.splitlines(keepends=True)[-3:]))

# ---- deep nesting: just inside and past every depth limit, so the campaign
# starts where a hostile file's structure is and can grow it further
write("scenario_fuzz", "deep-brackets", '{"devices": ' + "[" * 2000 + "]" * 2000 + "}")
write("scenario_fuzz", "deep-objects",
      '{"devices": [' + '{"a": ' * 70 + "1" + "}" * 70 + "]}")

# ---- registry files: the example as it is, and keys as deep as Windows keeps
# them and one deeper
write("registry_fuzz", "headset.reg", example("headset.reg"))
REG_HEAD = "Windows Registry Editor Version 5.00\n\n"
for depth in (512, 513):
    write("registry_fuzz", "deep-%d" % depth,
          REG_HEAD + "[HKLM" + "\\k" * depth + ']\n"V"=dword:00000001\n')

# ---- registry files of each form the editor writes: its two headers, UTF-8
# and UTF-16LE with a byte-order mark, CRLF and LF, every value kind, the two
# deletions and hex lists continued over lines
REG_KEY = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\HID\\VID_1209&PID_0001\\0\\Device Parameters\\CFU]"
REG_VALUES = (REG_KEY + "\n"
              '"Path"="C:\\\\Firmware\\\\headset"\n'
              '@="default"\n'
              '"Count"=dword:0000002a\n'
              '"Blob"=hex:01,02,ff\n'
              '"Expand"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\n'
              '"List"=hex(7):61,00,00,00,62,00,00,00,00,00\n'
              '"Wide"=hex(b):01,00,00,00,00,00,00,80\n'
              '"Other"=hex(5):00,00,00,01\n')
write("registry_fuzz", "regedit4.reg", "REGEDIT4\n\n" + REG_KEY + '\n"Path"="images"\n')
write("registry_fuzz", "values-utf8.reg", REG_HEAD + REG_VALUES)
write("registry_fuzz", "values-crlf.reg", (REG_HEAD + REG_VALUES).replace("\n", "\r\n"))
write("registry_fuzz", "values-utf16.reg",
      b"\xff\xfe" + (REG_HEAD + REG_VALUES).replace("\n", "\r\n").encode("utf-16-le"))
write("registry_fuzz", "deletions.reg", REG_HEAD + REG_VALUES + "\n" + REG_KEY + '\n"Blob"=-\n'
      "\n[-" + REG_KEY[1:] + "\n")
write("registry_fuzz", "continued.reg", REG_HEAD + REG_KEY + "\n"
      '"Long"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n'
      "  16,17,18,19,1a,1b,1c,1d,1e,1f\n"
      '"Paths"=hex(7):61,00,3a,00,5c,00,00,00,\\\r\n  62,00,00,00,00,00\n')
write("registry_fuzz", "non-ascii.reg", REG_HEAD + REG_KEY + '\n"Name"="K\u00f6rper \u2014 \U0001f3a7"\n')

print("seed corpora written to", CORPUS, file=sys.stderr)
