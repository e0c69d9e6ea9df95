// SPDX-License-Identifier: Apache-2.0
/* zorvcore: the core platform services the client library stands on.
 *
 * Program start and close, deterministic authenticated text encryption, Base64
 * encoding, configuration key lookup and the details of the last failure.
 *
 * Thread safety: every function may be called from any thread. The error
 * details and the results of the last program close are kept per thread. The
 * program registry behind TOLRAPopen and TOLRAPclose is guarded by a mutex;
 * the limits of a program's run are process-wide atomic settings.
 *
 * No function writes more than the bufferSize it is given.
 *
 * Failures: each family of functions reports them one way, and each
 * function's comment says which of its results is the failure.
 * - Programs and their containment (TOLRAPopen, TOLRAPclose and the other
 *   TOLRAPopen* and TOLRAPclose* calls) and the key file's setting and making
 *   (TOLRACryptSetKeyFile, TOLRACryptWriteNewKeyFile) stand on system calls
 *   and report as they do: a failure result with errno set. Where a later
 *   call would overwrite errno before the caller can look, the thread's last
 *   one is kept (TOLRAPopenLastStartError, TOLRAPopenLastContainmentError).
 *   They never set the error details below.
 * - Encryption, decryption and the configuration lookup (TOLRACryptSzEncrypt,
 *   TOLRACryptSzDecrypt, TOLRAFileGetKeyValue) set the calling thread's error
 *   details on failure and clear them on success: TOLRAErrGet gives the
 *   TOLRA_ERR_* cause, TOLRAErrorGetFile and TOLRAErrorGetLine where it was
 *   raised. errno means nothing after them.
 * - TOLRABase64SzEncodeFull has one failure result (0), for a bad argument or
 *   a buffer too small, and sets neither.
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
  TOLRA_ERR_KEY_FILE = 0x0101,      /* the key file is missing, unreadable or not a
                                       regular file (a symbolic link is followed) */
  TOLRA_ERR_KEY_MALFORMED = 0x0102, /* the key file does not hold 128 hex digits */
  TOLRA_ERR_BUFFER_TOO_SMALL = 0x0103,
  TOLRA_ERR_CIPHER = 0x0104,         /* the cipher itself failed */
  TOLRA_ERR_AUTHENTICATION = 0x0105, /* a text was altered or made with another key */
  TOLRA_ERR_BAD_INPUT = 0x0106,      /* null argument, bad Base64, too short, unknown version */
  TOLRA_ERR_NO_MEMORY = 0x0107,
  TOLRA_ERR_KEY_PERMISSIONS = 0x0108,   /* the key file's mode lets group or others in (any of
                                           the bits 077), or it belongs to neither the
                                           caller's effective user nor root: it is not read */
  TOLRA_ERR_CONFIG_UNREADABLE = 0x0201, /* a configuration file cannot be read or is not
                                           a regular file */
  TOLRA_ERR_CONFIG_NO_KEY = 0x0202,     /* the key is not in the configuration file */
  TOLRA_ERR_CONFIG_TOO_LONG = 0x0203    /* the value and its terminator exceed bufferSize */
};

/* Starts `program` directly (never through a shell) with the argument vector
 * program, then the further const char* arguments up to a terminating null
 * pointer. Mode "r" is the only mode: the returned stream reads the program's
 * standard output. The program's standard input is /dev/null, its standard
 * error the caller's descriptor 2, and it inherits no other descriptor; it
 * starts with default signal dispositions and an empty signal mask, as the
 * leader of a new process group (its process group id is its process id).
 * Returns null with errno set when the program cannot be started (ENOENT,
 * EACCES, ENOEXEC, ...; also the error of making the process group, or of
 * opening /dev/null: the core opens it once, without blocking, and refuses
 * with ENODEV a /dev/null that is not the null device, such as a FIFO put in
 * its place, on which a start would hang), EINVAL for a null program, a program path that
 * does not start with '/' (a relative path would depend on the caller's
 * working directory) or another mode, and ENOMEM (or EMFILE, ...) when the
 * stream cannot be made. Reading the stream never waits past the limits in
 * force when it was opened (see TOLRAPopenSetTimeout below), nor past
 * TOLRAPopenCancelAll. */
ZORVCORE_EXPORT FILE* TOLRAPopen(const char* program, const char* mode, ...);

/* The errno of the calling thread's last TOLRAPopen when it returned null (a
 * program that could not be executed, as ENOEXEC for a file without a "#!"
 * line, ENOENT for a script naming a missing interpreter, EAGAIN when no
 * process can be made, ...); 0 when it started its program, also before any
 * call. Unlike errno, only the thread's next TOLRAPopen changes it. */
ZORVCORE_EXPORT int TOLRAPopenLastStartError(void);

/* Whether a caller whose program could not be started waits before it
 * returns. The collection run of libzorvcacheclient does: after a failed start
 * it sleeps for its collector's interval, so that a host calling it in a loop
 * does not spin on a broken collector. A host that schedules its own retries
 * sets 0, and such runs then return at once; 1, the default, keeps the wait.
 * Process-wide; any thread may set it at any time. */
ZORVCORE_EXPORT void TOLRAPopenSetWaitAfterFailedStart(int wait);

/* The setting above: 1 (the default) or 0. */
ZORVCORE_EXPORT int TOLRAPopenWaitAfterFailedStart(void);

/* Closes a stream from TOLRAPopen and reaps its program, waiting for it to end
 * (only until the stream's deadline, when it has one; see below). Returns the wait
 * status as waitpid gives it, or -1 when the program could not be waited for
 * (errno ECHILD, as when the host ignores SIGCHLD) or the stream did not come
 * from TOLRAPopen (errno EINVAL; it is then not closed). */
ZORVCORE_EXPORT int TOLRAPclose(FILE* stream);

/* --- Limits of a program's run ------------------------------------------
 *
 * By default a program runs as long as it likes and its whole output is read,
 * however long: TOLRAPopen and TOLRAPclose behave as described above and
 * nothing below changes them until the host asks for a limit or a stop.
 *
 * Reading a stream waits in poll for the output, the time left (with a time
 * limit) and cancellation. When the stream reaches its deadline (the time
 * limit passed, its output went over the output limit, or TOLRAPopenCancelAll
 * was called), the program's whole process group gets SIGTERM; output that
 * arrives afterwards is still read (up to the output limit) while the output
 * stays open, and when the grace period has passed the group gets SIGKILL and
 * the stream reads as ended. TOLRAPclose waits for the program only until the
 * deadline (a program may close its output and keep running), signalling the
 * group as above when it is reached; when the deadline has passed, it sends
 * SIGKILL to whatever is left of the group before it reaps the program, so
 * nothing of a cut run outlives it. A program that ends before its stream
 * reaches its deadline is never signalled, nor are the processes it left
 * behind. A process that moved itself to another process group or session is
 * out of reach. In a host that ignores SIGCHLD the kernel reaps the program as
 * it ends, and its group is then signalled by number alone.
 *
 * The settings are process-wide and apply to the streams opened after they are
 * made; any thread may change them at any time. The results of the last close
 * are kept per thread. Many streams may be read and closed at once on
 * different threads. */

/* Sets the time limit of the streams opened afterwards: `seconds` after the
 * program starts (on CLOCK_BOOTTIME, which keeps counting while the machine is
 * suspended) the stream reaches its deadline, and `graceSeconds` later its
 * group gets SIGKILL. 0 seconds, the default, means no time limit (the grace
 * period then only serves the output limit). A deadline passed during a
 * suspension is acted on within a second of the machine resuming. */
ZORVCORE_EXPORT void TOLRAPopenSetTimeout(unsigned int seconds, unsigned int graceSeconds);

/* Sets the output limit of the streams opened afterwards: a stream delivers at
 * most `bytes` bytes, and one whose program prints more reaches its deadline
 * (the further bytes are dropped). A program that prints exactly `bytes` bytes
 * is not over the limit. 0, the default, means no limit. It applies with or
 * without a time limit. */
ZORVCORE_EXPORT void TOLRAPopenSetOutputLimit(unsigned long long bytes);

/* Brings every stream to its deadline at once, whatever the limits (none
 * included): open ones, ones being closed, and every stream opened afterwards
 * (a stopping host needs no new run; such a run is started and gets SIGTERM at
 * once, so that a caller that goes on opening never waits long). Each
 * program's group then gets SIGKILL when the grace period of
 * TOLRAPopenSetTimeout has passed. It cannot be undone. Safe to call from a
 * signal handler and from any thread; errno is kept. */
ZORVCORE_EXPORT void TOLRAPopenCancelAll(void);

/* 1 when the calling thread's last TOLRAPclose closed a stream that had
 * reached its deadline (by time, output limit or cancellation): its output may
 * have been cut. Else 0, also before any close. */
ZORVCORE_EXPORT int TOLRAPcloseTimedOut(void);

/* 1 when the calling thread's last TOLRAPclose closed a stream whose program
 * printed more than the output limit (TOLRAPcloseTimedOut is then 1 as well).
 * Else 0. */
ZORVCORE_EXPORT int TOLRAPcloseOverLimit(void);

/* The errno of a read of the program's output that failed (the wait for
 * output in poll, or the read itself; the stream then read as an error) on
 * the stream the calling thread's last TOLRAPclose closed: the first such
 * failure, though the host may have read on after it. 0 when every read
 * succeeded, and before any close. It tells a run whose output could not be
 * read from one whose output was read whole. */
ZORVCORE_EXPORT int TOLRAPcloseReadError(void);

/* The result of the calling thread's last TOLRAPclose: the program's wait
 * status, or -1 (also before any close). */
ZORVCORE_EXPORT int TOLRAPcloseLastStatus(void);

/* What the run of the calling thread's last TOLRAPclose used. */
typedef struct TOLRAPcloseUsage {
  uint64_t cpuMicros;        /* CPU time, user and system, of the program and of the
                                descendants it reaped, as its wait reported it */
  uint64_t maxResidentBytes; /* the largest resident set among those processes */
  uint64_t outputBytes;      /* bytes read from the stream */
} TOLRAPcloseUsage;

/* Fills `usage` for the calling thread's last TOLRAPclose: all zero before
 * any close, and for a close whose program could not be reaped. A null
 * pointer is ignored. */
ZORVCORE_EXPORT void TOLRAPcloseGetUsage(TOLRAPcloseUsage* usage);

/* --- End of the limits of a program's run ------------------------------- */

/* --- Containment of a program's run --------------------------------------
 *
 * Off by default: a host that never calls these gets TOLRAPopen and
 * TOLRAPclose exactly as described above. */

/* The causes TOLRAPcloseGetFigures gives for a run stopped by a cgroup limit. */
enum {
  TOLRA_LIMIT_NONE = 0,
  TOLRA_LIMIT_MEMORY = 1, /* the kernel killed a process of the run at memory.max */
  TOLRA_LIMIT_PIDS = 2    /* a fork of the run failed at pids.max */
};

/* Places every program started afterwards in a cgroup of its own below the
 * cgroup v2 directory `dir`, ready before the program starts (the program is
 * cloned straight into it, so whatever it forks is inside from the start).
 * When the run ends (the program ended, or its stream was cut at a deadline
 * or cancelled), TOLRAPclose signals what is left in the cgroup with SIGTERM,
 * waits up to the grace period for it to go, kills the rest with cgroup.kill
 * (by freezing the cgroup and killing each member where that file is
 * missing) and waits until it holds no process. The emptied cgroup is then
 * kept idle, its files open, for a later run, which costs far less than a
 * new cgroup; the figures of TOLRAPcloseGetFigures are still each run's
 * own (see the peaks there). One that could not be emptied is left (the
 * host's next start should remove it). Idle cgroups are no more
 * than the most runs at once (at most 32); one idle for a minute is removed
 * at the next start or close; all are removed when this is called again
 * (any `dir`, null included), so a host turns cgroups off before it exits.
 * At a deadline, SIGTERM and SIGKILL go to
 * the whole cgroup, not only to the program's process group. The memory and
 * pids controllers are enabled below `dir` where `dir` offers them. `dir`
 * should hold no process. Null or "" turns cgroups off again. Returns 0, or
 * -1 with errno set: EINVAL for a relative path, ENOENT or ENOTDIR, ENOTSUP
 * for a directory that is no cgroup v2 one, EACCES when the host may not
 * place processes in it, ENOSYS where the kernel cannot clone into a cgroup;
 * the setting is then unchanged. */
ZORVCORE_EXPORT int TOLRAPopenSetCgroupRoot(const char* dir);

/* Limits of each run's cgroup for the programs started afterwards: memory.max
 * in bytes and pids.max in processes; 0, the default, means no limit. A run
 * with a limit whose file its cgroup lacks (the controller is not enabled
 * below the directory) fails to start, TOLRAPopen returning null with errno
 * ENOENT. They apply only to runs in cgroups. */
ZORVCORE_EXPORT void TOLRAPopenSetCgroupLimits(unsigned long long memoryMaxBytes,
                                               unsigned long long pidsMax);

/* The errno with which the calling thread's last TOLRAPopen could not place
 * its program in a cgroup of its own below the directory of
 * TOLRAPopenSetCgroupRoot: the run's cgroup could not be made (ENOENT once the
 * directory was removed), its limits could not be written, or the program
 * could not be cloned into it (EACCES where the host may not move processes
 * there, EOPNOTSUPP for a threaded cgroup, ...). Such a program was started
 * as without a cgroup, what it leaves ended through its process group as
 * TOLRAPopenSetEndLeftovers promises; with a cgroup limit set it was not
 * started (a run never goes without its limit) and TOLRAPopen returned null
 * with this errno. The start at which the kernel or a seccomp filter first
 * refuses a call a start into a cgroup needs (see TOLRAPopenCgroupsRefused)
 * gives that refusal's errno here too; later starts give 0 (the program runs
 * without a cgroup) or, with a cgroup limit set, fail with it. 0 when the
 * program was placed in its cgroup, when no directory is set, and before any
 * call. Only the thread's next TOLRAPopen changes it. */
ZORVCORE_EXPORT int TOLRAPopenLastContainmentError(void);

/* Whether starts into a cgroup were refused: the errno (EPERM, ENOSYS, E2BIG,
 * EINVAL) with which the kernel or a seccomp filter (a container's policy)
 * refused a call such a start needs, and, when `call` is not null, the name
 * of that call in `*call` ("clone3", "clone", "close_range"; a static string,
 * null when none was refused). It holds for the life of the process: from
 * that start on, programs are started as without a cgroup, what they leave
 * ended through their process groups as TOLRAPopenSetEndLeftovers promises,
 * and a run with a cgroup limit set fails with this errno rather than run
 * without its limit. Any other failure of a start (descriptors running out,
 * a cgroup that takes no process) fails or uncontains that start only. 0
 * while none was refused. Safe from any thread. */
ZORVCORE_EXPORT int TOLRAPopenCgroupsRefused(const char** call);

/* For programs started afterwards without a cgroup: when nonzero, once a
 * program has ended (or was cut) TOLRAPclose ends what it left: the rest of
 * its process group, and, in a host that made itself a child subreaper
 * (PR_SET_CHILD_SUBREAPER), the detached descendants of the run that came back
 * to the host (setsid, double forks). Each gets SIGTERM, the grace period of
 * TOLRAPopenSetTimeout to go, then SIGKILL, and is reaped. A run's
 * descendants are told by the variable ZORVCORE_RUN its program gets in its
 * environment; one that dropped it is out of reach, as is a process that left
 * the group without coming back to the host. Ended processes that came back
 * to a subreaper host, and the ended children of its main thread that no
 * TOLRAPopen started, are reaped too. In a subreaper host the first such
 * close opens the main thread's children list and stat under /proc, which
 * stay open (close-on-exec) for the later ones. 0, the default, leaves what
 * the program left alone. */
ZORVCORE_EXPORT void TOLRAPopenSetEndLeftovers(int on);

/* What the calling thread's last TOLRAPclose found of its run. */
typedef struct TOLRAPcloseFigures {
  uint32_t contained;       /* 1 when the run had a cgroup of its own */
  uint32_t stoppedByLimit;  /* TOLRA_LIMIT_* */
  uint32_t leftoversEnded;  /* processes left after the program ended, ended by the close */
  uint32_t reserved;        /* 0 */
  uint64_t cpuMicros;       /* CPU time of the whole run (what it added to cpu.stat
                               usage_usec) */
  uint64_t memoryPeakBytes; /* memory.peak of the run, above what its cgroup still held
                               of earlier runs (cached pages) when it started; 0 without
                               the memory controller and before Linux 6.12, where
                               memory.peak cannot be reset for a cgroup taken again
                               (TOLRAPcloseGetUsage's peak of the wait status stands in) */
  uint64_t processesPeak;   /* pids.peak of the run; 0 without the pids controller, and
                               0 (not known: every run holds one) in a cgroup taken
                               again whose earlier runs held more processes at once */
} TOLRAPcloseFigures;

/* Fills `figures` with what the calling thread's last TOLRAPclose found (all
 * zero before any close; a run without a cgroup sets only leftoversEnded).
 * Returns 0, or -1 with errno EINVAL for a null pointer. */
ZORVCORE_EXPORT int TOLRAPcloseGetFigures(TOLRAPcloseFigures* figures);

/* --- End of the containment of a program's run --------------------------- */

/* --- Credentials of a program's run ---------------------------------------
 *
 * Off by default: a thread that never calls TOLRAPopenSetCredentials starts
 * its programs as the host, with the host's environment and working
 * directory, exactly as described above. */

/* Who the programs a thread starts run as. */
typedef struct TOLRAPopenCredentials {
  const char* userName;   /* USER and LOGNAME of the program's environment */
  const char* home;       /* HOME (need not exist) */
  const char* shell;      /* SHELL */
  uint32_t uid;           /* real, effective and saved user id */
  uint32_t gid;           /* real, effective and saved group id */
  const uint32_t* groups; /* the supplementary groups, as initgroups would set them */
  uint32_t groupCount;
} TOLRAPopenCredentials;

/* Sets the credentials of the programs the calling thread starts afterwards
 * (the setting is the thread's own; other threads keep theirs). The child
 * takes them after it entered its cgroup and before it executes the program,
 * with the names resolved by the caller (nothing is looked up in the child):
 * the supplementary groups, then the group id, then the user id, real,
 * effective and saved alike; it empties its capability bounding, ambient,
 * inheritable, permitted and effective sets, sets PR_SET_NO_NEW_PRIVS unless
 * `uid` is 0 (no set-user-id program, nor file capabilities, can give back
 * what was dropped) and works in "/". Its environment is HOME, USER, LOGNAME
 * and SHELL from `credentials`, PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:
 * /usr/bin:/sbin:/bin and the variable that marks its run (see
 * TOLRAPopenSetEndLeftovers), nothing of the host's. A step that fails makes
 * the start fail, TOLRAPopen returning null with that step's errno (EPERM
 * when the host may not take those ids, ...): such a program never runs as
 * the host. A host that is not root may name only its own effective user and
 * group: it then keeps its supplementary groups and bounding set, which it
 * may not change, and the rest is as above. Null turns the setting off again.
 * The strings and groups are copied. Returns 0, or -1 with errno set: EINVAL
 * for a null string, ids of (uint32_t)-1, null groups with a count or more
 * than NGROUPS_MAX of them; EPERM when a host that is not root names ids
 * other than its own; ENOMEM. The setting is then unchanged. */
ZORVCORE_EXPORT int TOLRAPopenSetCredentials(const TOLRAPopenCredentials* credentials);

/* --- End of the credentials of a program's run --------------------------- */

/* Sets the key file used by encryption and decryption (128 hexadecimal digits,
 * a trailing newline allowed). The file is read only when it is a regular file
 * of the caller's effective user or of root, with no access for group or others
 * (mode 0600 or 0400), as OpenSSH wants a private key; a symbolic link is
 * followed and the file it names is judged (secret mounts are made of links).
 * It is never opened in a way that can block. Null restores the default.
 * Returns 0, or -1 with errno ENAMETOOLONG for a path longer than PATH_MAX.
 * The default is fixed when the library is built (normally
 * "/usr/zorv/etc/zorvcore.key"). */
ZORVCORE_EXPORT int TOLRACryptSetKeyFile(const char* path);

/* The key file in use, as a copy that belongs to the calling thread: a
 * TOLRACryptSetKeyFile on any thread never changes it, and it stays valid until
 * the same thread calls TOLRACryptGetKeyFile again (or ends). */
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
 * without '=' are ignored; a UTF-8 byte-order mark opening the file is skipped.
 * When a key appears on several lines, the last one wins. Returns the value's
 * length, with the value zero-terminated in `buffer`; a negative number when the
 * file cannot be read or is not a regular file (TOLRA_KEYVALUE_UNREADABLE; it is
 * never opened in a way that can block, so a FIFO or a device is refused at
 * once), the key is absent (TOLRA_KEYVALUE_NO_KEY), or the value and its
 * terminator do not fit in bufferSize (TOLRA_KEYVALUE_TOO_LONG; the value is
 * never cut). The error details are set on failure. */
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
