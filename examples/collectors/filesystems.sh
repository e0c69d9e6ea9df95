#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Mounted filesystems with their use, in kB.
df -kP 2>/dev/null | tail -n +2 | awk '{ print $6, $2, $3, $4 }'
