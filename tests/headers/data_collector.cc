// SPDX-License-Identifier: Apache-2.0
// The header compiles on its own.
#include "zorvcacheclient/data_collector.h"
