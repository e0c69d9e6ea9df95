#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# CPU model and count.
grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/^[^:]*: *//'
grep -c '^processor' /proc/cpuinfo 2>/dev/null
