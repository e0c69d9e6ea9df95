#!/bin/sh
# Load averages over 1, 5 and 15 minutes.
cut -d' ' -f1-3 /proc/loadavg
