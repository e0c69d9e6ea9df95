#!/bin/sh
# Total and available memory in kB.
grep -E '^(MemTotal|MemAvailable|SwapTotal):' /proc/meminfo
