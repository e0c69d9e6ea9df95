#!/bin/sh
# Seconds since boot.
cut -d' ' -f1 /proc/uptime
