/* zorvcore: the core platform services the client library stands on.
 *
 * Program start and close, deterministic authenticated text encryption, Base64
 * encoding, configuration key lookup and the details of the last failure.
 *
 * Thread safety: every function may be called from any thread. The error
 * details are kept per thread. The program registry behind TOLRAPopen and
 * TOLRAPclose is guarded by a mutex; nothing else is shared.
 *
 * No function writes more than the bufferSize it is given.
 */
#ifndef ZORVCORE_ZORVCORE_H_
#define ZORVCORE_ZORVCORE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define ZORVCORE_EXPORT __attribute__((visibility("default")))
#else
#define ZORVCORE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes returned by TOLRAErrGet(). Each cause has its own code. */
enum {
  TOLRA_ERR_NONE = 0x0000,
  TOLRA_ERR_KEY_FILE = 0x0101,      /* the key file is missing, unreadable, a symbolic
                                       link or not a regular file */
  TOLRA_ERR_KEY_MALFORMED = 0x0102, /* the key file does not hold 128 hex digits */
  TOLRA_ERR_BUFFER_TOO_SMALL = 0x0103,
  TOLRA_ERR_CIPHER = 0x0104,         /* the cipher itself failed */
  TOLRA_ERR_AUTHENTICATION = 0x0105, /* a text was altered or made with another key */
  TOLRA_ERR_BAD_INPUT = 0x0106,      /* null argument, bad Base64, too short, unknown version */
  TOLRA_ERR_NO_MEMORY = 0x0107,
  TOLRA_ERR_KEY_PERMISSIONS = 0x0108,   /* the key file's mode lets group or others in (any of
                                           the bits 077): it is not read */
  TOLRA_ERR_CONFIG_UNREADABLE = 0x0201, /* a configuration file cannot be read */
  TOLRA_ERR_CONFIG_NO_KEY = 0x0202,     /* the key is not in the configuration file */
  TOLRA_ERR_CONFIG_TOO_LONG = 0x0203    /* the value and its terminator exceed bufferSize */
};

/* Starts `program` directly (never through a shell) with the argument vector
 * program, then the further const char* arguments up to a terminating null
 * pointer. Mode "r" is the only mode: the returned stream reads the program's
 * standard output. The program inherits descriptors 0 and 2 of the caller and
 * no other descriptor, with default signal dispositions and an empty signal
 * mask. Returns null with errno set when the program cannot be started (ENOENT,
 * EACCES, ENOEXEC, ...), and EINVAL for a null program or another mode. */
ZORVCORE_EXPORT FILE* TOLRAPopen(const char* program, const char* mode, ...);

/* Closes a stream from TOLRAPopen and reaps its program, waiting for it to end.
 * Returns the wait status as waitpid gives it, or -1 when the program could not
 * be waited for (errno ECHILD, as when the host ignores SIGCHLD) or the stream
 * did not come from TOLRAPopen (errno EINVAL; it is then not closed). */
ZORVCORE_EXPORT int TOLRAPclose(FILE* stream);

/* Sets the key file used by encryption and decryption (128 hexadecimal digits,
 * a trailing newline allowed). The file is read only when it is a regular file,
 * named directly (a symbolic link as the last component is refused), with no
 * access for group or others (mode 0600 or 0400), as OpenSSH wants a private
 * key; it is never opened in a way that can block. Null restores the default.
 * Returns 0, or -1 with errno ENAMETOOLONG for a path longer than PATH_MAX.
 * The default is fixed when the library is built (normally
 * "/usr/zorv/etc/zorvcore.key"). */
ZORVCORE_EXPORT int TOLRACryptSetKeyFile(const char* path);

/* The key file in use. The text stays valid until the next TOLRACryptSetKeyFile. */
ZORVCORE_EXPORT const char* TOLRACryptGetKeyFile(void);

/* Writes a new random key to `path` with mode 0600. Never overwrites: an
 * existing file (or symbolic link) makes it fail with errno EEXIST. Returns 0,
 * or -1 with errno set. */
ZORVCORE_EXPORT int TOLRACryptWriteNewKeyFile(const char* path);

/* The buffer size TOLRACryptSzEncrypt needs for a text of `textLength` bytes,
 * terminator included. */
ZORVCORE_EXPORT size_t TOLRACryptSzEncryptBound(size_t textLength);

/* Encrypts the zero-terminated `text` with AES-256-SIV: equal texts give equal
 * encrypted texts. The result in `buffer` is the Base64 text (no line breaks)
 * of the 16-byte synthetic IV followed by the ciphertext of a version byte and
 * the text, zero-terminated. Returns the bytes written, terminator included; 0
 * on failure, with the error details set. */
ZORVCORE_EXPORT int64_t TOLRACryptSzEncrypt(const char* text, char* buffer, size_t bufferSize);

/* The inverse of TOLRACryptSzEncrypt. Returns the bytes written, terminator
 * included (an empty text gives 1); 0 on failure, with the error details set:
 * TOLRA_ERR_BAD_INPUT for a text that is not Base64, too short or of an unknown
 * version, TOLRA_ERR_AUTHENTICATION for one altered in any way. Nothing is
 * written to `buffer` on failure. */
ZORVCORE_EXPORT int64_t TOLRACryptSzDecrypt(const char* text, char* buffer, size_t bufferSize);

/* Standard Base64 of `length` bytes, without line breaks (options 0; any other
 * value is refused), zero-terminated. Returns the bytes written, terminator
 * included, so length 0 gives 1; 0 when the buffer is too small (nothing is
 * written then) or an argument is bad. */
ZORVCORE_EXPORT uint32_t TOLRABase64SzEncodeFull(const void* source, uint32_t length, char* buffer,
                                                 uint32_t bufferSize, uint32_t options);

/* The failure results of TOLRAFileGetKeyValue. */
enum {
  TOLRA_KEYVALUE_UNREADABLE = -1,
  TOLRA_KEYVALUE_NO_KEY = -2,
  TOLRA_KEYVALUE_TOO_LONG = -3
};

/* Looks up `key` in a configuration file of `key=value` lines. Blanks around
 * key and value are ignored; a value inside double quotes loses the quotes and
 * keeps the blanks within them; blank lines, lines starting with '#' and lines
 * without '=' are ignored. When a key appears on several lines, the last one
 * wins. Returns the value's length, with the value zero-terminated in
 * `buffer`; a negative number when the file cannot be read
 * (TOLRA_KEYVALUE_UNREADABLE), the key is absent (TOLRA_KEYVALUE_NO_KEY), or
 * the value and its terminator do not fit in bufferSize
 * (TOLRA_KEYVALUE_TOO_LONG; the value is never cut). The error details are set
 * on failure. */
ZORVCORE_EXPORT int32_t TOLRAFileGetKeyValue(const char* configFile, const char* key, char* buffer,
                                             uint32_t bufferSize, uint32_t options);

/* Details of the calling thread's last failure. */
ZORVCORE_EXPORT uint32_t TOLRAErrGet(void);
ZORVCORE_EXPORT const char* TOLRAErrorGetFile(void);
ZORVCORE_EXPORT int32_t TOLRAErrorGetLine(void);

#ifdef __cplusplus
}
#endif

#endif /* ZORVCORE_ZORVCORE_H_ */
