"""What the test files and the children share and import: helpers around the simulated hand, a
mock BlueZ bus for the BLE tests, ports and connections ended and watched, waits, log capture,
hand-built frames, stand-ins for arguments. Nothing here is a test, and nothing here runs on its
own."""
