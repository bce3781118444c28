"""available_usb_ports: its arguments, and the platform's listing read from a fake sysfs tree (a USB
tty with its vendor, product, serial, manufacturer and product texts, another USB tty, a tty that
is not USB) mounted in a private mount namespace, where orvik.list_available_ports reads it too;
and a sysfs without ttys, where the listing fails."""
import json
import os
import subprocess
import sys

import pytest

import vexa_device_sdk as sdk
from conftest import BUILD_PY

HERE = os.path.dirname(os.path.abspath(__file__))


def test_function_shape_and_result_type():
    assert sdk.available_usb_ports.__text_signature__ == "(vid, pid)"
    ports = sdk.available_usb_ports(pid=0xFFFF, vid=0xFFFF)
    assert isinstance(ports, bytes)
    assert json.loads(ports) == []


@pytest.mark.parametrize("args, error_type, error", [
    ((65536, 1), OverflowError, "out of range integral type conversion attempted"),
    ((1, -1), OverflowError, "out of range integral type conversion attempted"),
    (("0403", 1), TypeError, "argument 'vid': 'str' object cannot be interpreted as an integer"),
    ((1, 2.0), TypeError, "argument 'pid': 'float' object cannot be interpreted as an integer"),
    ((1,), TypeError, "available_usb_ports() missing 1 required positional argument: 'pid'"),
])
def test_argument_errors(args, error_type, error):
    with pytest.raises(error_type) as e:
        sdk.available_usb_ports(*args)
    assert str(e.value) == error


USB_DEVICE = "devices/pci0000:00/0000:00:14.0/usb1/1-1"
# tty name -> (the tty's device folder below sys/, the folder its "device" link points to, the
# USB device folder and its attribute files, or None)
TTYS = {
    "ttyUSB0": (USB_DEVICE + "/1-1:1.0/ttyUSB0/tty/ttyUSB0", "../../../ttyUSB0",
                (USB_DEVICE, {"busnum": "1", "devnum": "4", "idVendor": "0403", "idProduct": "6001",
                              "serial": "A10K77", "manufacturer": 'Vexa "Labs"', "product": "Hand Link"})),
    "ttyACM0": ("devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0", "../../../1-2:1.0",
                ("devices/pci0000:00/0000:00:14.0/usb1/1-2",
                 {"busnum": "1", "devnum": "5", "idVendor": "2341", "idProduct": "0043"})),
    "ttyAMA0": ("devices/platform/serial-fake.0/tty/ttyAMA0", "../../../serial-fake.0", None),
}


def fake_tree(root):
    """sys/class/tty links to device folders, and the device nodes in dev/ as plain files."""
    sys_dir, dev_dir = os.path.join(root, "sys"), os.path.join(root, "dev")
    os.makedirs(os.path.join(sys_dir, "class", "tty"))
    os.makedirs(dev_dir)
    for name, (tty_dir, device_link, usb) in TTYS.items():
        os.makedirs(os.path.join(sys_dir, tty_dir))
        os.symlink(device_link, os.path.join(sys_dir, tty_dir, "device"))
        os.symlink("../../" + tty_dir, os.path.join(sys_dir, "class", "tty", name))
        if usb:
            for attr, value in usb[1].items():
                with open(os.path.join(sys_dir, usb[0], attr), "w") as f:
                    f.write(value + "\n")
        open(os.path.join(dev_dir, name), "w").close()
    return sys_dir, dev_dir


def in_private_namespace(sys_dir, dev_dir):
    """Runs usb_listing_child where /sys and /dev are the fake ones; None when no namespace can be
    made."""
    binds = " && ".join(
        [f"touch {dev_dir}/{n} && mount --bind /dev/{n} {dev_dir}/{n}" for n in ("null", "zero", "urandom")]
        + [f"mount --bind {sys_dir} /sys", f"mount --bind {dev_dir} /dev",
           f"exec {sys.executable} -m children.usb_listing_child"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_PY, HERE]))
    for prefix in (["unshare", "--mount", "--propagation", "private"],
                   ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]):
        try:
            r = subprocess.run(prefix + ["sh", "-c", binds], capture_output=True, text=True, env=env, timeout=60)
        except FileNotFoundError:
            return None
        if r.returncode == 0:
            return r
        if "unshare" not in r.stderr and "mount" not in r.stderr:
            return r  # the namespace was made; the failure is the code's own
    return None


def test_platform_listing_from_a_fake_sysfs(tmp_path):
    sys_dir, dev_dir = fake_tree(str(tmp_path))
    r = in_private_namespace(sys_dir, dev_dir)
    if r is None:
        pytest.skip("no private mount namespace can be made here (unshare refused)")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["hand_adapter"] == '[{"port_name":"/dev/ttyUSB0"}]'
    assert out["other_usb"] == '[{"port_name":"/dev/ttyACM0"}]'
    assert out["no_match"] == "[]"  # the tty that is not USB is never listed
    assert out["orvik"] == out["hand_adapter"]
    usb_lists = [msg for level, msg in out["records"] if msg.startswith("usb ports: ")]
    assert len(usb_lists) == 4 and len(set(usb_lists)) == 1
    usb0 = ('{name: "/dev/ttyUSB0", vid: 0x0403, pid: 0x6001, serial_number: "A10K77", '
            'manufacturer: "Vexa \\"Labs\\"", product: "Hand Link"}')
    acm0 = ('{name: "/dev/ttyACM0", vid: 0x2341, pid: 0x0043, serial_number: "", manufacturer: "", '
            'product: ""}')
    assert usb0 in usb_lists[0] and acm0 in usb_lists[0] and "ttyAMA0" not in usb_lists[0]
    assert ["INFO", "Available USB ports: [" + usb0 + "]"] in out["records"]


def test_platform_listing_failure_gives_an_empty_list(tmp_path):
    # A sysfs without class/tty: the enumeration fails, which the caller sees as no ports.
    sys_dir, dev_dir = str(tmp_path / "sys"), str(tmp_path / "dev")
    os.makedirs(sys_dir)
    os.makedirs(dev_dir)
    r = in_private_namespace(sys_dir, dev_dir)
    if r is None:
        pytest.skip("no private mount namespace can be made here (unshare refused)")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["hand_adapter"] == out["orvik"] == "[]"
    warnings = [msg for level, msg in out["records"] if level == "WARNING"]
    assert len(warnings) == 4
    assert all(msg.startswith("Error getting available ports: ") and len(msg) > 32 for msg in warnings)
