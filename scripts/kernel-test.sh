#!/usr/bin/env bash
# Boots Debian's own kernel in a virtual machine and runs one group of the
# kernel cases (tests/kernel/guest_cases.py) inside it, against the real HID
# core, uhid and hidraw:
#   bash scripts/kernel-test.sh BUILD_DIR GROUP
# BUILD_DIR is a build tree (build/debug); its binaries run in the guest as
# they are, with this machine's root shared read-only. The kernel package is
# downloaded once (apt-get download, never installed) and kept under
# build/kernel/. The machine is qemu in software emulation: a nested KVM
# boot hung on the machines this runs on, and TCG always works.
#
# Fails, loudly, on anything that keeps the cases from running: a missing
# tool or kernel, a guest that does not power off within its time limit, a
# missing result, or any case that fails.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
fail() {
    echo "kernel-test: $*" >&2
    exit 1
}
[ $# -eq 2 ] || fail "usage: kernel-test.sh BUILD_DIR GROUP"
[ -d "$1" ] || fail "$1: no such build directory"
build=$(cd "$1" && pwd)
group=$2
[ -x "$build/bin/hidcfu" ] || fail "$build/bin/hidcfu: not built"

# The modules a guest needs, in the order they depend on each other: virtio
# and 9p for the shared root, then the HID core, hid-generic and uhid.
modules=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
    9pnet 9pnet_virtio netfs fscache 9p hid hid-generic uhid)
# A boot takes 6 to 11 s here and a group 20 to 90 s on a quiet machine,
# but the guest's processors are emulated: with the machine's load average
# near 50 the layouts group took 173 s, and all five groups ran at once. The
# limit only catches a guest that hangs, so it leaves room for a loaded host.
time_limit=${HIDCFU_KERNEL_TIME_LIMIT:-480}

for tool in qemu-system-x86_64 cpio gzip dpkg-deb apt-get apt-cache flock timeout; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run 'source scripts/setup.sh && hidcfu_setup test' (packages qemu-system-x86, cpio)"
done
busybox=/bin/busybox
dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q "install ok installed" && [ -x "$busybox" ] ||
    fail "busybox-static is not installed: the guest's /init runs on it"

# --- The kernel, once --------------------------------------------------------
cache=$here/build/kernel
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}
package=$(kernel_package)
if [ -z "$package" ]; then
    apt-get update -qq || true
    package=$(kernel_package)
fi
if [ -z "$package" ]; then
    # Offline, a kernel fetched before still serves.
    package=$(cd "$cache" && ls -d linux-image-*-amd64 2>/dev/null | tail -n 1 || true)
fi
[ -n "$package" ] || fail "cannot tell which kernel package linux-image-amd64 depends on (apt-cache depends linux-image-amd64 found nothing, even after apt-get update)"
unpacked=$cache/$package
if [ ! -f "$unpacked/.complete" ]; then
    rm -rf "$unpacked" "$cache/download"
    mkdir -p "$cache/download"
    if ! (cd "$cache/download" && apt-get download -qq "$package" 2>/dev/null); then
        # Stale package lists name a kernel the archive no longer has.
        apt-get update -qq || true
        package=$(kernel_package)
        [ -n "$package" ] || fail "apt-cache depends linux-image-amd64 names no kernel package"
        unpacked=$cache/$package
        (cd "$cache/download" && apt-get download -qq "$package") ||
            fail "apt-get download $package failed: the kernel the tests boot comes from Debian's archive"
    fi
    dpkg-deb -x "$cache"/download/"$package"_*.deb "$unpacked" ||
        fail "dpkg-deb -x of $package failed"
    rm -rf "$cache/download"
    touch "$unpacked/.complete"
fi
flock -u 9
version=${package#linux-image-}
vmlinuz=$unpacked/boot/vmlinuz-$version
[ -f "$vmlinuz" ] || fail "$vmlinuz: missing from $package"
module_tree=$unpacked/lib/modules/$version/kernel

# --- The guest's initramfs ---------------------------------------------------
work=$build/kernel-test/$group
rm -rf "$work"
mkdir -p "$work/root"/{bin,modules,host,proc,sys,dev} "$work/results"
cp "$busybox" "$work/root/bin/busybox"
for module in "${modules[@]}"; do
    found=$(find "$module_tree" -name "$module.ko" -o -name "$module.ko.xz" | head -n 1)
    [ -n "$found" ] || fail "module $module is not in $package"
    case $found in
    *.xz) xz -dc "$found" >"$work/root/modules/$module.ko" ;;
    *) cp "$found" "$work/root/modules/$module.ko" ;;
    esac
done
results=$work/results
cat >"$work/root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
say() { echo "kernel-test guest: \$*"; }
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in ${modules[*]}; do
    insmod /modules/\$module.ko || { say "insmod \$module failed"; poweroff -f; }
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro host /host || { say "the host's root did not mount"; poweroff -f; }
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs devtmpfs /host/dev
mount -t tmpfs tmpfs /host/tmp
mount -t 9p -o trans=virtio,version=9p2000.L results /host$results || { say "the results share did not mount"; poweroff -f; }
chroot /host /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TMPDIR=/tmp HOME=/tmp LANG=C.UTF-8 \\
    /usr/bin/python3 $here/tests/kernel/guest_cases.py --build $build --results $results $group
say "cases ended with status \$?"
sync
poweroff -f
INIT
chmod +x "$work/root/init"
(cd "$work/root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# --- The boot ----------------------------------------------------------------
echo "kernel-test: $group: booting $package (qemu, TCG)"
started=$(date +%s)
set +e
timeout --kill-after=10 "$time_limit" qemu-system-x86_64 \
    -accel tcg -cpu max -m 1024 -smp 2 -nographic -no-reboot -nic none \
    -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$results,mount_tag=results,security_model=none,multidevs=remap" \
    </dev/null >"$work/console.log" 2>&1
status=$?
set -e
elapsed=$(($(date +%s) - started))
show_console() {
    echo "kernel-test: the guest's console ($work/console.log), last lines:" >&2
    tail -n 40 "$work/console.log" | tr -d '\r' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' >&2
}
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    show_console
    fail "$group: the guest did not power off within $time_limit s"
fi
[ $status -eq 0 ] || { show_console; fail "$group: qemu ended with status $status"; }

summary=$results/summary
if [ ! -f "$summary" ] || ! grep -q '^END ' "$summary"; then
    show_console
    fail "$group: the guest left no complete result ($summary) after $elapsed s"
fi
grep -v '^END ' "$summary" || true
if grep -q '^FAIL ' "$summary"; then
    show_console
    fail "$group: $(grep -c '^FAIL ' "$summary") case(s) failed; details in $results"
fi
grep -q '^PASS ' "$summary" || fail "$group: the guest ran no case"
echo "kernel-test: $group: $(grep -c '^PASS ' "$summary") passed, 0 failed in $elapsed s"
