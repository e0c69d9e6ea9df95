#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Seconds since boot.
cut -d' ' -f1 /proc/uptime
