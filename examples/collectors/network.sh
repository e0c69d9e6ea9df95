#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Network interfaces with their received and sent bytes.
tail -n +3 /proc/net/dev | awk '{ sub(":", "", $1); print $1, $2, $10 }'
