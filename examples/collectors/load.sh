#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Load averages over 1, 5 and 15 minutes.
cut -d' ' -f1-3 /proc/loadavg
