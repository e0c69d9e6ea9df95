// SPDX-License-Identifier: Apache-2.0
// The library's one logging helper.
//
// Every line goes to syslog as "<source>:<line> <message>": the format is the
// "%s:%d " prefix joined to the message format at compile time, handed to
// syslog unchanged with the unit's source name, the line of the logging
// statement and the message's own arguments. "%m" is left to syslog. The
// library never opens or configures the log.
//
// Each source file defines `constexpr char kLogSource[]` before using it.
#ifndef ZORVCACHECLIENT_SRC_LOG_H_
#define ZORVCACHECLIENT_SRC_LOG_H_

#include <syslog.h>

#define ZORV_LOG(priority, format, ...) \
  ::syslog((priority), "%s:%d " format, kLogSource, __LINE__, ##__VA_ARGS__)

#endif  // ZORVCACHECLIENT_SRC_LOG_H_
