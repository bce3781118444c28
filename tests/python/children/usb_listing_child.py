"""The process of the platform-listing tests, run as `python -m children.usb_listing_child` where /sys and
/dev are the fake ones: the serial-port records kept from before the import as (level name, text),
and the listings for the hand's adapter, another USB device, no device and orvik's own, as JSON."""
import json

from support.log_support import keep

records = keep(fields=("levelname", "message"), loggers=("vexa_device_sdk.serial.serialport",))
import vexa_device_sdk as sdk  # noqa: E402
from vexa_device_sdk import orvik  # noqa: E402

print(json.dumps({
    "hand_adapter": sdk.available_usb_ports(0x0403, 0x6001).decode(),
    "other_usb": sdk.available_usb_ports(0x2341, 0x0043).decode(),
    "no_match": sdk.available_usb_ports(0, 0).decode(),
    "orvik": orvik.list_available_ports().decode(),
    "records": records.list(),
}))
