// SPDX-License-Identifier: Apache-2.0
// Symbol visibility of the client library.
//
// The library is built with hidden visibility by default; only what is marked
// ZORVCACHECLIENT_EXPORT is part of the shared library's interface.
#ifndef ZORVCACHECLIENT_EXPORT_H_
#define ZORVCACHECLIENT_EXPORT_H_

#if defined(__GNUC__)
#define ZORVCACHECLIENT_EXPORT __attribute__((visibility("default")))
#define ZORVCACHECLIENT_HIDDEN __attribute__((visibility("hidden")))
#else
#define ZORVCACHECLIENT_EXPORT
#define ZORVCACHECLIENT_HIDDEN
#endif

#endif  // ZORVCACHECLIENT_EXPORT_H_
