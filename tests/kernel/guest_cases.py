#!/usr/bin/python3
"""The kernel cases: run inside the virtual machine that scripts/kernel-test.sh
boots, as root, in a chroot of the host's root, with the real HID core, uhid
and hidraw of Debian's kernel below.

    guest_cases.py --build BUILD_DIR --results DIR GROUP

Each case of the group runs in turn; DIR/summary gets "PASS name" or
"FAIL name: why" per case and a last "END" line, and each case's commands
leave their output in DIR/<case>/. A case checks what the kernel handed over
against the scenario file's own bytes, never against the emulator's word.
"""

import argparse
import fcntl
import glob
import json
import os
import select
import signal
import struct
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "scenarios")

# The hidraw ioctls, from linux/hidraw.h: _IOC(direction, 'H', number, size).
IOC_WRITE, IOC_READ = 1, 2
HID_MAX_DESCRIPTOR_SIZE = 4096
BUS_USB = 0x03


def ioc(direction, number, size):
    return (direction << 30) | (size << 16) | (ord("H") << 8) | number


HIDIOCGRDESCSIZE = ioc(IOC_READ, 0x01, 4)
HIDIOCGRDESC = ioc(IOC_READ, 0x02, 4 + HID_MAX_DESCRIPTOR_SIZE)
HIDIOCGRAWINFO = ioc(IOC_READ, 0x03, 8)


def HIDIOCGFEATURE(length):
    return ioc(IOC_READ | IOC_WRITE, 0x07, length)


def HIDIOCSOUTPUT(length):
    return ioc(IOC_READ | IOC_WRITE, 0x0B, length)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def hex_bytes(text):
    return bytes(int(part, 16) for part in text.split())


def spaced(data):
    return " ".join("%02X" % b for b in data)


# --- hidraw, as any host program sees a device ------------------------------


def raw_info(fd):
    buffer = bytearray(8)
    fcntl.ioctl(fd, HIDIOCGRAWINFO, buffer)
    bus, vendor, product = struct.unpack("<Ihh", buffer)
    return bus, vendor & 0xFFFF, product & 0xFFFF


def report_descriptor(fd):
    size = bytearray(4)
    fcntl.ioctl(fd, HIDIOCGRDESCSIZE, size)
    (length,) = struct.unpack("<I", size)
    buffer = bytearray(struct.pack("<I", length) + bytes(HID_MAX_DESCRIPTOR_SIZE))
    fcntl.ioctl(fd, HIDIOCGRDESC, buffer)
    return bytes(buffer[4 : 4 + length])


def feature_report(fd, report_id, length):
    buffer = bytearray(length)
    buffer[0] = report_id
    got = fcntl.ioctl(fd, HIDIOCGFEATURE(length), buffer)
    return bytes(buffer[:got])


def read_report(fd, timeout):
    ready, _, _ = select.select([fd], [], [], timeout)
    if not ready:
        return None
    return os.read(fd, 4096)


def hidraw_nodes():
    """Every hidraw node: node path -> the uevent of its HID device."""
    nodes = {}
    for entry in glob.glob("/sys/class/hidraw/hidraw*"):
        try:
            with open(os.path.join(entry, "device", "uevent")) as uevent:
                fields = dict(line.rstrip("\n").split("=", 1) for line in uevent if "=" in line)
        except OSError:
            continue
        nodes["/dev/" + os.path.basename(entry)] = fields
    return nodes


def wait_for_node(unique_id, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for node, fields in hidraw_nodes().items():
            if fields.get("HID_UNIQ") == unique_id and os.path.exists(node):
                return node
        time.sleep(0.02)
    raise Failure("no hidraw node for %s appeared within %.0f s" % (unique_id, timeout))


def wait_until_gone(unique_id, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(f.get("HID_UNIQ") == unique_id for f in hidraw_nodes().values()):
            return
        time.sleep(0.02)
    raise Failure("the hidraw node of %s was still there %.0f s after its removal" % (unique_id, timeout))


# --- The commands under test --------------------------------------------------


class Context:
    def __init__(self, build, results, name):
        self.build = build
        self.hidcfu = os.path.join(build, "bin", "hidcfu")
        self.directory = os.path.join(results, name)
        os.makedirs(self.directory, exist_ok=True)
        self.count = 0

    def path(self, name):
        return os.path.join(self.directory, name)

    def run(self, *arguments, timeout=120, **options):
        """Runs hidcfu to its end; its output is kept beside the case's results."""
        self.count += 1
        log = self.path("%02d-%s" % (self.count, arguments[0]))
        done = subprocess.run([self.hidcfu, *arguments], capture_output=True, text=True,
                              timeout=timeout, **options)
        with open(log + ".out", "w") as out:
            out.write(done.stdout)
        with open(log + ".err", "w") as err:
            err.write(done.stderr)
        return done

    def emulate(self, scenario, *arguments, **options):
        return Emulator(self, scenario, arguments, **options)


class Emulator:
    """`hidcfu emulate` in the background, for as long as a case needs it."""

    def __init__(self, context, scenario, arguments, preexec_fn=None):
        self.context = context
        context.count += 1
        self.log = context.path("%02d-emulate" % context.count)
        self.stderr = open(self.log + ".err", "w")
        self.process = subprocess.Popen(
            [context.hidcfu, "emulate", scenario, "--json", *arguments],
            stdout=subprocess.PIPE, stderr=self.stderr, text=True, preexec_fn=preexec_fn)
        self.report = None
        self.status = None

    def unique_id(self, index):
        return "hidcfu-%d-%d" % (self.process.pid, index)

    def node(self, index, timeout=30.0):
        return wait_for_node(self.unique_id(index), timeout)

    def finish(self, timeout=60.0, interrupt=False):
        """Waits for the emulator's end (after Ctrl-C when asked); returns its report."""
        if interrupt:
            self.process.send_signal(signal.SIGINT)
        try:
            out, _ = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise Failure("hidcfu emulate did not end within %.0f s" % timeout)
        self.status = self.process.returncode
        with open(self.log + ".out", "w") as saved:
            saved.write(out)
        self.stderr.close()
        try:
            self.report = json.loads(out)
        except ValueError:
            raise Failure("hidcfu emulate (status %d) printed no JSON report" % self.status)
        check_json_conventions(self.report, "emulate")
        return self.report

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if not self.stderr.closed:
            self.stderr.close()


def check_json_conventions(document, command):
    """A --json document carries "schema": 1 at its top, and every status or
    reject-reason number has its name beside it under the same key with
    "_name" added (null where the number is), as every command of hidcfu does."""
    check(document.get("schema") == 1, "%s --json: schema %r, not 1" % (command, document.get("schema")))
    pending = [document]
    while pending:
        value = pending.pop()
        if isinstance(value, list):
            pending.extend(value)
            continue
        if not isinstance(value, dict):
            continue
        for key, item in value.items():
            if key == "status" or key.endswith("_status") or key == "reject_reason":
                named = key + "_name"
                check(named in value, "%s --json: %r has no %r beside it" % (command, key, named))
                check((item is None) == (value[named] is None),
                      "%s --json: %s %r beside %s %r" % (command, key, item, named, value[named]))
            pending.append(item)


def device_named(report, name):
    for device in report["devices"]:
        if device["name"] == name:
            return device
    raise Failure("the emulator's report has no device %r" % name)


# --- The cases -----------------------------------------------------------------

GROUPS = {}


def case(group):
    def register(function):
        GROUPS.setdefault(group, []).append(function)
        return function

    return register


def load(name):
    path = os.path.join(SCENARIOS, name)
    with open(path) as scenario:
        return path, json.load(scenario)


@case("uhid")
def kernel_path_reaches_the_device_model(context):
    """A uhid device is a hidraw node with the scenario's descriptor; a feature
    read gets the scenario's version report, and an output report written to
    the node or sent as SET_REPORT reaches the model, whose answer is read
    back."""
    path, scenario = load("probe.json")
    probe = scenario["devices"][0]
    descriptor = hex_bytes(probe["descriptor_hex"])
    version_body = hex_bytes(probe["version_report_hex"])
    with context.emulate(path) as emulator:
        node = emulator.node(0)
        fd = os.open(node, os.O_RDWR)
        try:
            bus, vendor, product = raw_info(fd)
            check((bus, vendor, product) == (BUS_USB, int(probe["vendor_id"], 16),
                                             int(probe["product_id"], 16)),
                  "%s: bus %d, %04x:%04x" % (node, bus, vendor, product))
            got = report_descriptor(fd)
            check(got == descriptor, "%s: descriptor %s, the scenario's is %s" %
                  (node, spaced(got), spaced(descriptor)))
            # Report 0x20 declares 60 bytes after its id; the scenario's body is
            # shorter and the device pads it with zeros.
            feature = feature_report(fd, 0x20, 61)
            expected = bytes([0x20]) + version_body + bytes(60 - len(version_body))
            check(feature == expected, "feature report 0x20: %s, expected %s" %
                  (spaced(feature), spaced(expected)))
            # Offer command 0 (start of the transaction) under the offer
            # report id 0x25, host token 0xAD in byte 4.
            offer = bytes([0x25, 0x00, 0x00, 0xFF, 0xAD]) + bytes(12)
            check(os.write(fd, offer) == 17, "the offer report was not written whole")
            answer = read_report(fd, 5.0)
            check(answer is not None, "no input report came back within 5 s")
            check(len(answer) == 17 and answer[0] == 0x25,
                  "answer %s: expected 17 bytes under the offer-response id 0x25" % spaced(answer))
            check(answer[4] == 0xAD and answer[13] == 0x01,
                  "answer %s: expected the token 0xAD echoed and status accept (1)" % spaced(answer))
            # Offer command 1 (start of the offer list) as a SET_REPORT the
            # kernel waits on, rather than an interrupt-OUT write.
            command = bytearray([0x25, 0x01, 0x00, 0xFF, 0xAD]) + bytearray(12)
            sent = fcntl.ioctl(fd, HIDIOCSOUTPUT(17), command)
            check(sent == 17, "SET_REPORT of the offer report took %d bytes" % sent)
            answer = read_report(fd, 5.0)
            check(answer is not None and answer[0] == 0x25 and answer[13] == 0x01,
                  "the SET_REPORT's answer: %s" % (spaced(answer) if answer else "none in 5 s"))
        finally:
            os.close(fd)
        keyboard_node = emulator.node(1)
        fd = os.open(keyboard_node, os.O_RDONLY)
        try:
            keyboard = hex_bytes(scenario["devices"][1]["descriptor_hex"])
            check(report_descriptor(fd) == keyboard, "the keyboard's descriptor differs")
        finally:
            os.close(fd)
        report = emulator.finish(interrupt=True)
        unique = [emulator.unique_id(0), emulator.unique_id(1)]
    check(emulator.status == 1, "emulate after Ctrl-C: status %d, expected 1 (stopped)" % emulator.status)
    check(report["stopped"], "the report does not say the run was stopped")
    device = device_named(report, "probe")
    check(device["version_reads"] == 1, "the model saw %d version reads" % device["version_reads"])
    check(device["offer_reports"] == 2, "the model saw %d offer reports" % device["offer_reports"])
    for unique_id in unique:
        wait_until_gone(unique_id)


@case("uhid")
def devices_lists_exactly_the_cfu_devices(context):
    """`hidcfu devices` lists the CFU device and not the keyboard beside it,
    with the identity the kernel gave the node."""
    path, scenario = load("probe.json")
    probe = scenario["devices"][0]
    with context.emulate(path) as emulator:
        cfu_node = emulator.node(0)
        keyboard_node = emulator.node(1)
        done = context.run("devices", "--json")
        emulator.finish(interrupt=True)
    check(done.returncode == 0, "devices: status %d: %s" % (done.returncode, done.stderr.strip()))
    document = json.loads(done.stdout)
    check_json_conventions(document, "devices")
    listed = document["devices"]
    nodes = [entry["node"] for entry in listed]
    check(nodes == [cfu_node], "devices listed %s; the CFU node is %s, the keyboard's %s" %
          (nodes, cfu_node, keyboard_node))
    entry = listed[0]
    check((entry["vendor_id"], entry["product_id"]) ==
          (int(probe["vendor_id"], 16), int(probe["product_id"], 16)),
          "listed as %04x:%04x" % (entry["vendor_id"], entry["product_id"]))
    check(entry["serial"] == emulator.unique_id(0),
          "listed with serial %r, the device's unique id is %r" % (entry["serial"], emulator.unique_id(0)))


@case("uhid")
def emulate_needs_write_access_to_uhid(context):
    """Without write access to /dev/uhid the emulator says so on one line and
    exits 2, with no device made."""
    def as_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    done = context.run("emulate", "--quiet", preexec_fn=as_nobody)
    check(done.returncode == 2, "status %d, expected 2" % done.returncode)
    lines = done.stderr.strip().splitlines()
    check(len(lines) == 1, "expected one line, got %r" % done.stderr)
    check("/dev/uhid" in lines[0] and "root" in lines[0], "the line names neither /dev/uhid nor root: %r" % lines[0])


# --- Updates over hidraw ----------------------------------------------------------

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples")
TYPICAL_IMAGES = os.path.join(EXAMPLES, "images", "typical")


def payload_records(path):
    """The payload file's records as the file states them: (address, data)."""
    with open(path, "rb") as payload:
        data = payload.read()
    records, at = [], 0
    while len(data) - at >= 5:
        address, length = struct.unpack_from("<IB", data, at)
        if length > len(data) - at - 5 or (records and address <= records[-1][0]):
            break
        records.append((address, data[at + 5 : at + 5 + length]))
        at += 5 + length
    return records


def offer_of(path):
    """(component id, version) of an offer file: bytes 2 and 4 to 7."""
    with open(path, "rb") as offer:
        data = offer.read(16)
    return data[2], struct.unpack_from("<I", data, 4)[0]


def component_entry(emulated, component):
    for entry in emulated["components"]:
        if entry["component_id"] == component:
            return entry
    raise Failure("the emulated device has no component 0x%02X" % component)


def check_flash_holds(emulated, component, payload_path):
    """Every record of the payload file lies in the component's flash dump
    at the record's own address."""
    flash = component_entry(emulated, component)["flash"]
    check(flash is not None, "component 0x%02X: nothing was written to its flash" % component)
    with open(flash["dump"], "rb") as dump:
        image = dump.read()
    start = flash["start_address"]
    extent = flash["end_address"] - start
    check(len(image) == extent, "the dump of 0x%02X holds %d bytes, its flash spans %d" %
          (component, len(image), extent))
    for index, (address, data) in enumerate(payload_records(payload_path)):
        at = address - start
        check(0 <= at and at + len(data) <= len(image),
              "component 0x%02X: record %d (0x%08X, %d bytes) lies outside its flash 0x%08X-0x%08X" %
              (component, index, address, len(data), start, start + len(image)))
        check(image[at : at + len(data)] == data,
              "component 0x%02X: record %d at 0x%08X differs from %s" %
              (component, index, address, os.path.basename(payload_path)))


def update(context, node, images, *arguments, timeout=180, **options):
    done = context.run("update", node, "--images", images, "--json", *arguments,
                       timeout=timeout, **options)
    try:
        report = json.loads(done.stdout)
    except ValueError:
        raise Failure("update %s (status %d) printed no JSON: %s" %
                      (node, done.returncode, done.stderr.strip()))
    check_json_conventions(report, "update")
    return done, report


def versions_after(updated):
    return {entry["component_id"]: entry["version"] for entry in updated["versions_after"] or []}


def update_example(context, scenario_name, images, status, committed, arrivals):
    """Runs one example scenario's device under `hidcfu update`; `committed`
    maps each component that must take an image to its offer and payload
    file, every other component's flash must stay empty."""
    scenario = os.path.join(EXAMPLES, scenario_name)
    dumps = context.path("flash")
    os.makedirs(dumps, exist_ok=True)
    with context.emulate(scenario, "--flash-dump", dumps) as emulator:
        node = emulator.node(0)
        done, report = update(context, node, images)
        emulated = emulator.finish(timeout=60)
    check(done.returncode == status, "update: status %d, expected %d: %s" %
          (done.returncode, status, done.stderr.strip()))
    check(emulator.status == 0, "emulate: status %d, problems %s" %
          (emulator.status, [d["problems"] for d in emulated["devices"]]))
    device = report["devices"][0]
    emulated_device = emulated["devices"][0]
    check(report["verifier"] == [], "verifier findings: %s" % report["verifier"])
    check(device["arrivals"] == arrivals and emulated_device["arrivals"] == arrivals,
          "arrivals: update saw %d, the device %d, expected %d" %
          (device["arrivals"], emulated_device["arrivals"], arrivals))
    check(emulated_device["protocol_errors"] == [],
          "the device saw the host err: %s" % emulated_device["protocol_errors"])
    after = versions_after(device)
    for entry in emulated_device["components"]:
        component = entry["component_id"]
        if component in committed:
            offer, payload = committed[component]
            check_flash_holds(emulated_device, component, payload)
            _, version = offer_of(offer)
            check(entry["version"] == version,
                  "component 0x%02X runs 0x%08X, its image is 0x%08X" % (component, entry["version"], version))
            check(after.get(component) == version,
                  "update read 0x%02X as %s after the reset, expected 0x%08X" %
                  (component, after.get(component), version))
        else:
            check(entry["flash"] is None, "component 0x%02X took an image it was not to take" % component)


def typical_images():
    return {0x10: (os.path.join(TYPICAL_IMAGES, "offer0.dat"), os.path.join(TYPICAL_IMAGES, "payload0.dat")),
            0x20: (os.path.join(TYPICAL_IMAGES, "offer1.dat"), os.path.join(TYPICAL_IMAGES, "payload1.dat"))}


@case("update")
def typical_update_with_re_arrival(context):
    """Both images are streamed through hidraw, each record lands at its own
    address, the device resets, arrives as a new node and reports the new
    versions; the verifier is clean."""
    update_example(context, "typical.json", TYPICAL_IMAGES, 0, typical_images(), 2)


@case("update")
def old_image_is_rejected_and_the_next_slot_goes_on(context):
    images = typical_images()
    update_example(context, "old-image.json", TYPICAL_IMAGES, 0, {0x20: images[0x20]}, 2)


@case("update")
def write_error_mid_stream_commits_nothing(context):
    update_example(context, "mid-stream.json", TYPICAL_IMAGES, 1, {}, 1)


@case("update")
def package_only_images_come_from_the_package(context):
    # The package holds the typical images (examples/package.json).
    update_example(context, "package-only.json", os.path.join(EXAMPLES, "images", "package"), 0,
                   typical_images(), 2)


@case("update")
def readme_walk_through_runs_as_written(context):
    """The README's lines for trying an update without hardware, as typed from
    the repository root, text output and all: emulate in the background,
    devices names the headset, update takes the node devices printed, and
    emulate ends on its own once the headset is done."""
    root = os.path.dirname(EXAMPLES)
    flash = context.path("flash")
    with open(context.path("readme-emulate.out"), "w") as out:
        emulate = subprocess.Popen([context.hidcfu, "emulate", "examples/typical.json",
                                    "--flash-dump", flash], cwd=root, stdout=out,
                                   stderr=subprocess.STDOUT)
        try:
            node = wait_for_node("hidcfu-%d-0" % emulate.pid)
            listed = context.run("devices", cwd=root)
            check(listed.returncode == 0 and listed.stdout.startswith(node + "  1209:0001  "
                                                                      "hidcfu emulate headset  "),
                  "devices printed %r" % listed.stdout)
            updated = context.run("update", node, "--images", "examples/images/typical", cwd=root,
                                  timeout=180)
            check(updated.returncode == 0, "update: status %d: %s" %
                  (updated.returncode, updated.stderr.strip()))
            status = emulate.wait(timeout=60)
        finally:
            if emulate.poll() is None:
                emulate.kill()
                emulate.wait()
    check(status == 0, "emulate ended with status %d" % status)
    # typical.json's headset has a DSP (0x10) and a codec (0x20), both updated.
    dumps = sorted(os.listdir(flash))
    check(dumps == ["0-headset-0x10.bin", "0-headset-0x20.bin"], "flash dumps %s" % dumps)


# --- The hidraw edge's own cases ------------------------------------------------


# A guest on a busy machine can take long to bring a node up.
NODE_PATIENCE = 60.0


def derived_scenario(context, name, change):
    """typical.json with `change` applied to its scenario dict, written beside
    the case's results; the image directory is the example's own."""
    with open(os.path.join(EXAMPLES, "typical.json")) as source:
        scenario = json.load(source)
    scenario["image_directory"] = TYPICAL_IMAGES
    change(scenario)
    path = context.path(name)
    with open(path, "w") as out:
        json.dump(scenario, out)
    return path


def one_line(done):
    lines = done.stderr.strip().splitlines()
    check(len(lines) == 1, "expected one line on stderr, got %r" % done.stderr)
    return lines[0]


@case("hidraw")
def device_that_never_comes_back_ends_the_update(context):
    """The headset takes both images, resets and never arrives again: the
    update says so and exits 1; what it streamed is in the flash."""
    def never_back(scenario):
        scenario["devices"][0]["reset"]["comes_back"] = False

    scenario = derived_scenario(context, "never-back.json", never_back)
    dumps = context.path("flash")
    os.makedirs(dumps, exist_ok=True)
    with context.emulate(scenario, "--flash-dump", dumps) as emulator:
        node = emulator.node(0, NODE_PATIENCE)
        done, report = update(context, node, TYPICAL_IMAGES, "--arrival-timeout", "3")
        emulated = emulator.finish(timeout=60)
    check(done.returncode == 1, "update: status %d, expected 1" % done.returncode)
    device = report["devices"][0]
    check(report["verifier"] == [], "verifier findings: %s" % report["verifier"])
    check(device["arrivals"] == 1 and device["reset"], "arrivals %d, reset %s" %
          (device["arrivals"], device["reset"]))
    check(any("did not come back within 3 s" in p for p in device["problems"]),
          "problems: %s" % device["problems"])
    check(device["versions_after"] is None, "versions after a return that never came: %s" %
          device["versions_after"])
    for component, (_, payload) in typical_images().items():
        check_flash_holds(emulated["devices"][0], component, payload)


@case("hidraw")
def surprise_removal_mid_stream_says_what_was_streamed(context):
    """The headset vanishes at content packet 30: the update names what it
    streamed, warns of a partial image, exits 1, and the verifier is clean."""
    def vanish(scenario):
        scenario["devices"][0]["faults"] = [{"packet": 30, "kind": "surprise_removal"}]

    scenario = derived_scenario(context, "vanish.json", vanish)
    with context.emulate(scenario) as emulator:
        node = emulator.node(0, NODE_PATIENCE)
        done, report = update(context, node, TYPICAL_IMAGES)
        emulated = emulator.finish(timeout=60)
    check(done.returncode == 1, "update: status %d, expected 1" % done.returncode)
    device = report["devices"][0]
    check(report["verifier"] == [], "verifier findings: %s" % report["verifier"])
    check(device["surprise_removed"], "the removal was not seen")
    problem = device["problems"][0] if device["problems"] else ""
    check(problem.startswith("the device left in the middle of the update; slot 0: ") and
          problem.endswith(" of 5000 bytes streamed; its flash may hold a partial image"),
          "problem: %r" % problem)
    # The device's side: removed as scripted, its node gone, and a stream cut
    # short committed nothing.
    emulated_device = emulated["devices"][0]
    check(emulator.status == 0 and emulated_device["surprise_removed"],
          "emulate: status %d, removed %s" % (emulator.status, emulated_device["surprise_removed"]))
    check(all(entry["flash"] is None for entry in emulated_device["components"]),
          "a stream cut at packet 30 committed an image")
    wait_until_gone(emulator.unique_id(0))


@case("hidraw")
def stray_report_and_late_answer_do_not_derail_the_update(context):
    """An input report nobody asked for and an answer that comes late (but
    within the time-out) reach the driver through the kernel; the update
    still commits both images."""
    def unruly(scenario):
        scenario["devices"][0]["faults"] = [
            {"exchange": 3, "kind": "extra_report"},
            {"packet": 20, "kind": "extra_report"},
            {"packet": 10, "kind": "late", "delay_ms": 1500},
        ]

    scenario = derived_scenario(context, "unruly.json", unruly)
    dumps = context.path("flash")
    os.makedirs(dumps, exist_ok=True)
    with context.emulate(scenario, "--flash-dump", dumps) as emulator:
        node = emulator.node(0, NODE_PATIENCE)
        done, report = update(context, node, TYPICAL_IMAGES)
        emulated = emulator.finish(timeout=60)
    check(done.returncode == 0, "update: status %d: %s" %
          (done.returncode, report["devices"][0]["problems"]))
    check(report["verifier"] == [], "verifier findings: %s" % report["verifier"])
    for component, (_, payload) in typical_images().items():
        check_flash_holds(emulated["devices"][0], component, payload)


@case("hidraw-devices")
def two_devices_only_the_named_one_is_touched(context):
    """Two headsets with the same ids: VID:PID is refused as ambiguous, and
    updating one node sends nothing at all to the other."""
    def two(scenario):
        second = json.loads(json.dumps(scenario["devices"][0]))
        second["name"] = "headset-b"
        scenario["devices"].append(second)

    scenario = derived_scenario(context, "two.json", two)
    with context.emulate(scenario) as emulator:
        named, other = emulator.node(0, NODE_PATIENCE), emulator.node(1, NODE_PATIENCE)
        ambiguous = context.run("update", "1209:0001", "--images", TYPICAL_IMAGES)
        done, report = update(context, named, TYPICAL_IMAGES)
        emulated = emulator.finish(timeout=30, interrupt=True)
    check(ambiguous.returncode == 2, "update 1209:0001: status %d" % ambiguous.returncode)
    line = one_line(ambiguous)
    check("2 CFU devices" in line and named in line and other in line, "refusal: %r" % line)
    check(done.returncode == 0, "update %s: status %d" % (named, done.returncode))
    untouched = device_named(emulated, "headset-b")
    check(untouched["version_reads"] == 0 and untouched["offer_reports"] == 0 and
          untouched["content_packets"] == 0,
          "%s was sent %d feature reads, %d offer reports, %d packets" %
          (other, untouched["version_reads"], untouched["offer_reports"],
           untouched["content_packets"]))


@case("hidraw-devices")
def devices_versions_reads_only_the_version_report(context):
    """`hidcfu devices --versions` runs the driver over the device and lists
    the versions the scenario gives its components; the device gets feature
    reads and no offer report."""
    scenario_path = os.path.join(EXAMPLES, "typical.json")
    with open(scenario_path) as source:
        components = json.load(source)["devices"][0]["components"]
    expected = [{"component_id": int(c["id"], 16), "version": int(c["version"], 16)}
                for c in components]
    with context.emulate(scenario_path) as emulator:
        node = emulator.node(0, NODE_PATIENCE)
        done = context.run("devices", "--versions", "--json")
        emulated = emulator.finish(timeout=30, interrupt=True)
    check(done.returncode == 0, "devices --versions: status %d: %s" % (done.returncode, done.stderr.strip()))
    document = json.loads(done.stdout)
    check_json_conventions(document, "devices")
    listed = document["devices"]
    check([entry["node"] for entry in listed] == [node], "listed %s" % listed)
    check(listed[0]["versions"] == expected, "versions %s, the scenario's %s" %
          (listed[0]["versions"], expected))
    device = emulated["devices"][0]
    check(device["version_reads"] >= 1 and device["offer_reports"] == 0,
          "the device saw %d version reads and %d offer reports" %
          (device["version_reads"], device["offer_reports"]))


@case("hidraw-devices")
def no_access_to_the_node_names_it_and_the_udev_rule(context):
    """A user who may not open the node gets one line naming the node, what
    access it needs and the udev rule; nothing reaches the device."""
    def as_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    with context.emulate(os.path.join(EXAMPLES, "typical.json")) as emulator:
        node = emulator.node(0, NODE_PATIENCE)
        os.chmod(node, 0o600)
        done = context.run("update", node, "--images", TYPICAL_IMAGES, preexec_fn=as_nobody)
        emulated = emulator.finish(timeout=30, interrupt=True)
    check(done.returncode == 2, "status %d, expected 2" % done.returncode)
    line = one_line(done)
    check(node in line and "permission denied" in line and "contrib/udev/70-hidcfu.rules" in line,
          "the line: %r" % line)
    device = emulated["devices"][0]
    check(device["version_reads"] == 0 and device["offer_reports"] == 0,
          "the device was read %d times and sent %d offer reports" %
          (device["version_reads"], device["offer_reports"]))


@case("hidraw-devices")
def descriptor_with_reserved_items_updates(context):
    """A descriptor carrying a reserved item type, a reserved main tag and a
    reserved local tag, which the kernel passes over, is read the same way
    by the driver's parser, and the update goes through."""
    probe = load("probe.json")[1]["devices"][0]
    descriptor = hex_bytes(probe["descriptor_hex"])
    collection = descriptor.index(bytes([0xA1, 0x01])) + 2
    # 0x0D: reserved type, tag 0, one byte; 0xD1: main tag 0xD; 0xB9: local
    # tag 0xB. Placed where no local item is pending.
    reserved = bytes([0x0D, 0x00, 0xD1, 0x00, 0xB9, 0x00])
    with_reserved = descriptor[:collection] + reserved + descriptor[collection:]

    def reserved_items(scenario):
        scenario["devices"][0]["descriptor_hex"] = spaced(with_reserved)

    scenario = derived_scenario(context, "reserved.json", reserved_items)
    dumps = context.path("flash")
    os.makedirs(dumps, exist_ok=True)
    with context.emulate(scenario, "--flash-dump", dumps) as emulator:
        node = emulator.node(0, NODE_PATIENCE)
        fd = os.open(node, os.O_RDONLY)
        try:
            check(report_descriptor(fd) == with_reserved, "the kernel changed the descriptor")
        finally:
            os.close(fd)
        listed = context.run("devices", "--json")
        done, report = update(context, node, TYPICAL_IMAGES)
        emulated = emulator.finish(timeout=60)
    nodes = [entry["node"] for entry in json.loads(listed.stdout)["devices"]]
    check(nodes == [node], "devices listed %s" % nodes)
    check(done.returncode == 0, "update: status %d: %s" %
          (done.returncode, report["devices"][0]["problems"]))
    for component, (_, payload) in typical_images().items():
        check_flash_holds(emulated["devices"][0], component, payload)


# --- Faults past a time-out, several devices, a hub's layout -----------------------


def check_flash_untouched_or_exact(emulated_device, images):
    """Whatever went wrong, no component's flash holds anything but its own
    image: empty, or each record of its payload at the record's address."""
    for entry in emulated_device["components"]:
        if entry["flash"] is not None:
            check(entry["component_id"] in images,
                  "component 0x%02X took an image it was never offered" % entry["component_id"])
            check_flash_holds(emulated_device, entry["component_id"], images[entry["component_id"]][1])


def check_claims_match_the_device(done, updated, emulated_device, images):
    """The update claims success only when the device really runs every image."""
    after = versions_after(updated["devices"][0])
    for component, (offer, _) in images.items():
        _, version = offer_of(offer)
        running = component_entry(emulated_device, component)["version"]
        if after.get(component) == version:
            check(running == version, "update read 0x%02X as 0x%08X, the device runs 0x%08X" %
                  (component, version, running))
        if done.returncode == 0:
            check(running == version, "update exited 0, but 0x%02X runs 0x%08X, not its image's 0x%08X" %
                  (component, running, version))


def update_scenario(context, name, *update_arguments, **update_options):
    """`hidcfu update` of the one device of a scenario of tests/kernel/scenarios
    with the typical images; returns both sides' reports."""
    dumps = context.path("flash")
    os.makedirs(dumps, exist_ok=True)
    with context.emulate(os.path.join(SCENARIOS, name), "--flash-dump", dumps) as emulator:
        node = emulator.node(0, NODE_PATIENCE)
        done, updated = update(context, node, TYPICAL_IMAGES, *update_arguments, **update_options)
        emulated = emulator.finish(timeout=60)
    check(updated["verifier"] == [], "verifier findings: %s" % updated["verifier"])
    return done, updated, emulator, emulated["devices"][0]


def first_problem(updated):
    problems = updated["devices"][0]["problems"]
    return problems[0] if problems else ""


@case("layouts")
def late_answer_counts_for_nothing(context):
    """A content answer 6 s late ends that stream at the host's 5 s wait and
    is never taken as another exchange's answer: every flash is its own
    image or empty, and the update claims only what the device runs."""
    done, updated, _, device = update_scenario(context, "late-answer.json")
    check_flash_untouched_or_exact(device, typical_images())
    check_claims_match_the_device(done, updated, device, typical_images())
    check(done.returncode == 1 or all(e["flash"] is not None for e in device["components"]),
          "update exited 0 with an image missing")


@case("layouts")
def two_devices_at_once(context):
    """Two identical headsets, each updated by its own `hidcfu update` at the
    same time: each follows its own device across the reset."""
    dumps = context.path("flash")
    os.makedirs(dumps, exist_ok=True)
    with context.emulate(os.path.join(SCENARIOS, "two-headsets.json"), "--flash-dump", dumps) as emulator:
        nodes = [emulator.node(0, NODE_PATIENCE), emulator.node(1, NODE_PATIENCE)]
        runs = []
        for index, node in enumerate(nodes):
            out = open(context.path("update-%d.out" % index), "w+")
            err = open(context.path("update-%d.err" % index), "w+")
            runs.append((subprocess.Popen([context.hidcfu, "update", node, "--images", TYPICAL_IMAGES, "--json"],
                                          stdout=out, stderr=err), out, err))
        reports = []
        for process, out, err in runs:
            status = process.wait(timeout=180)
            out.seek(0)
            err.seek(0)
            check(status == 0, "update %s: status %d: %s" % (process.args[2], status, err.read().strip()))
            reports.append(json.load(out))
        emulated = emulator.finish(timeout=60)
    check(emulator.status == 0, "emulate: status %d" % emulator.status)
    for index, device in enumerate(emulated["devices"]):
        check(device["arrivals"] == 2, "%s arrived %d times" % (device["name"], device["arrivals"]))
        for component, (_, payload) in typical_images().items():
            check_flash_holds(device, component, payload)
        check(reports[index]["devices"][0]["arrivals"] == 2, "update %d saw %d arrivals" %
              (index, reports[index]["devices"][0]["arrivals"]))


@case("layouts")
def hub_layout_the_kernel_parses(context):
    """A hub's descriptor (consumer keys first, the CFU collection with other
    ids and an extra button report) is parsed by the kernel, listed by
    `hidcfu devices` and updated whole."""
    path, scenario = load("hub.json")
    descriptor = hex_bytes(scenario["devices"][0]["descriptor_hex"])
    dumps = context.path("flash")
    os.makedirs(dumps, exist_ok=True)
    with context.emulate(path, "--flash-dump", dumps) as emulator:
        node = emulator.node(0, NODE_PATIENCE)
        fd = os.open(node, os.O_RDONLY)
        try:
            check(report_descriptor(fd) == descriptor, "the kernel hands out another descriptor")
        finally:
            os.close(fd)
        listed = context.run("devices", "--json")
        check(listed.returncode == 0, "devices: %s" % listed.stderr.strip())
        nodes = [entry["node"] for entry in json.loads(listed.stdout)["devices"]]
        check(nodes == [node], "devices listed %s, expected [%s]" % (nodes, node))
        done, updated = update(context, node, TYPICAL_IMAGES)
        emulated = emulator.finish(timeout=60)
    check(done.returncode == 0, "update: status %d: %s" % (done.returncode, first_problem(updated)))
    check(emulator.status == 0, "emulate: status %d" % emulator.status)
    device = emulated["devices"][0]
    for component, (_, payload) in typical_images().items():
        check_flash_holds(device, component, payload)


def write_payload(path, records):
    with open(path, "wb") as payload:
        for address, data in records:
            payload.write(struct.pack("<IB", address, len(data)) + data)


def runs_of(records):
    """The runs of consecutive addresses the records fill: (start, length)."""
    runs = []
    for address, data in records:
        if runs and runs[-1][0] + runs[-1][1] == address:
            runs[-1] = (runs[-1][0], runs[-1][1] + len(data))
        elif data:
            runs.append((address, len(data)))
    return runs


@case("layouts")
def gapped_payload_lands_record_by_record(context):
    """A payload whose records leave gaps (two bytes after a full packet's
    worth, then a jump of a page) reaches the device through hidraw with each
    record at its own address and nothing written in between."""
    images = context.path("images")
    os.makedirs(images)
    pattern = lambda n, seed: bytes((seed + 7 * i) & 0xFF for i in range(n))
    records = [(0x8000, pattern(30, 1)), (0x801E, pattern(22, 2)),   # one full packet
               (0x8036, pattern(40, 3)),                               # two bytes on
               (0x9000, pattern(52, 4)), (0x9034, pattern(17, 5)),   # a page on
               (0x9100, pattern(9, 6))]
    write_payload(os.path.join(images, "payload0.dat"), records)
    for name in ("offer0.dat", "offer1.dat", "payload1.dat"):
        with open(os.path.join(TYPICAL_IMAGES, name), "rb") as source, \
                open(os.path.join(images, name), "wb") as copy:
            copy.write(source.read())
    dumps = context.path("flash")
    os.makedirs(dumps)
    with context.emulate(os.path.join(EXAMPLES, "typical.json"), "--flash-dump", dumps) as emulator:
        node = emulator.node(0)
        done, updated = update(context, node, images)
        emulated = emulator.finish(timeout=60)
    check(done.returncode == 0, "update: status %d: %s" % (done.returncode, first_problem(updated)))
    device = emulated["devices"][0]
    check_flash_holds(device, 0x10, os.path.join(images, "payload0.dat"))
    check_flash_holds(device, 0x20, os.path.join(images, "payload1.dat"))
    flash = component_entry(device, 0x10)["flash"]
    written = [(run["start_address"], run["bytes"]) for run in flash["runs"]]
    check(written == runs_of(records), "component 0x10 holds runs %s, the payload's are %s" %
          ([("0x%X" % a, n) for a, n in written], [("0x%X" % a, n) for a, n in runs_of(records)]))


# --- Running a group -------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("group")
    arguments = parser.parse_args()
    cases = GROUPS.get(arguments.group)
    summary = os.path.join(arguments.results, "summary")
    with open(summary, "w") as out:
        if not cases:
            out.write("FAIL %s: no such group of cases\nEND 0 passed, 1 failed\n" % arguments.group)
            return 1
        failed = 0
        for function in cases:
            name = function.__name__
            context = Context(arguments.build, arguments.results, name)
            started = time.monotonic()
            try:
                function(context)
                line = "PASS %s (%.1f s)" % (name, time.monotonic() - started)
            except Failure as failure:
                failed += 1
                line = "FAIL %s: %s" % (name, failure)
            except Exception:
                failed += 1
                line = "FAIL %s: %s" % (name, traceback.format_exc().strip().replace("\n", " | "))
            print("kernel-test guest: " + line, flush=True)
            out.write(line + "\n")
            out.flush()
        out.write("END %d passed, %d failed\n" % (len(cases) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
