#!/usr/bin/python3
"""Sends a load file as a minimal pyserial script would: each line and a CR,
then whatever comes up to the prompt '>'. Prints the transfer's seconds.

    pyserial_send.py PORT BAUD FILE
"""
import sys
import time

import serial

port, baud, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with serial.Serial(port, baud, timeout=10) as line, open(path, "rb") as load_file:
    start = time.monotonic()
    for text in load_file:
        line.write(text.rstrip(b"\r\n") + b"\r")
        if not line.read_until(b">").endswith(b">"):
            sys.exit("no prompt")
    print("elapsed %.6f" % (time.monotonic() - start))
