#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Total and available memory in kB.
grep -E '^(MemTotal|MemAvailable|SwapTotal):' /proc/meminfo
