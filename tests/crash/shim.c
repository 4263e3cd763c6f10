// Preloaded into a crash-test child: counts the calls that change files below the folders named
// by QM_CRASH_ROOT (colon-separated) and, with QM_CRASH_AT=N, kills the process with SIGKILL
// just before the N-th of them. Counting starts when the program calls qm_crash_arm(), so the
// set-up it does first does not move the numbering. Every counted call is appended to the
// file QM_CRASH_REPORT as "call N name path", the kill as "kill N name path" and a normal
// end as "total N"; after each counted call of a counting run, "result N ok|failed". QM_CRASH_NO_SYNC makes the flushes (fsync, fdatasync, syncfs) no-ops.
//
// Only calls that go through the dynamic linker are seen: libc's own internal calls (stdio's
// buffered writes, remove()'s unlink) are not, which is why fopen and remove are wrapped
// themselves.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// At most this many folders from QM_CRASH_ROOT are kept, and any further entries in the list are
// ignored.
#define MAX_ROOTS 4

// Each row holds one root as a NUL-terminated prefix with its trailing slashes removed. root_count
// says how many rows are filled.
static char roots[MAX_ROOTS][4096];
static int root_count;
// This is parsed with strtol, so a missing or non-numeric value leaves it at 0.
static long kill_at;         // 0: count only
// Read and written only through atomic builtins, since any of the program's threads can make a
// counted call while another arms or disarms.
static int armed;
// Shared by all threads. The atomic add in hit gives each counted call its own number, and the
// numbering is not reset by arming again.
static long counter;
// An empty path turns reporting off.
static char report_path[4096];
static int no_sync;

// These are resolved in shim_init so that report() can reach libc directly. Going through the
// wrappers would count the report's own writes and re-enter hit.
static ssize_t (*real_write)(int, void const*, size_t);
static int (*real_open)(char const*, int, ...);

// RTLD_NEXT finds the definition that follows this library in the search order, which is the one
// the program would have called without the shim. A wrapper with nothing to forward to ends the
// process.
static void* next(char const* name)
{
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        static char const msg[] = "qm-crash shim: missing libc symbol\n";
        (void)!write(2, msg, sizeof msg - 1);
        abort();
    }
    return f;
}

// Runs when the library is loaded, before the program's own code, so the settings are read once
// and only arming decides when counting begins.
__attribute__((constructor)) static void shim_init(void)
{
    real_write = next("write");
    real_open = next("open");
    char const* r = getenv("QM_CRASH_ROOT");
    if (r) {
        // The list is split at each colon. For example, "/tmp/a//:/b:" gives "/tmp/a" and "/b".
        // Empty segments and segments too long for a row are skipped, and the n > 1 bound keeps a
        // lone "/" intact.
        while (*r && root_count < MAX_ROOTS) {
            char const* end = strchr(r, ':');
            size_t n = end ? (size_t)(end - r) : strlen(r);
            if (n > 0 && n < sizeof roots[0]) {
                memcpy(roots[root_count], r, n);
                roots[root_count][n] = '\0';
                while (n > 1 && roots[root_count][n - 1] == '/')
                    roots[root_count][--n] = '\0';
                ++root_count;
            }
            // When no colon remains, r moves to the terminating NUL, and that ends the loop.
            r = end ? end + 1 : r + n;
        }
    }
    char const* at = getenv("QM_CRASH_AT");
    kill_at = at ? strtol(at, NULL, 10) : 0;
    no_sync = getenv("QM_CRASH_NO_SYNC") != NULL;
    char const* rep = getenv("QM_CRASH_REPORT");
    // A path that would not fit leaves report_path empty, which turns reporting off rather than
    // writing to a truncated name.
    if (rep && strlen(rep) < sizeof report_path)
        strcpy(report_path, rep);
    // The engine, lsof and whatever else this program starts must run unobserved.
    unsetenv("LD_PRELOAD");
}

static void report(char const* line)
{
    if (!report_path[0])
        return;
    // The report is opened in append mode and closed for every line. The line is then in the
    // kernel before hit sends SIGKILL right after reporting a kill, so the kill cannot lose it.
    int fd = real_open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!real_write(fd, line, strlen(line));
    close(fd);
}

// This runs only on a normal exit. A SIGKILL skips it, so a killed run's report ends with its
// "kill" line and has no "total".
__attribute__((destructor)) static void shim_fini(void)
{
    char line[64];
    snprintf(line, sizeof line, "total %ld\n", __atomic_load_n(&counter, __ATOMIC_SEQ_CST));
    report(line);
}

// Not static, so the program under test can call them to bracket the part whose file changes are
// numbered.
void qm_crash_arm(void) { __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST); }
void qm_crash_disarm(void) { __atomic_store_n(&armed, 0, __ATOMIC_SEQ_CST); }

// The match is a prefix match that must end at a path boundary. With the root "/tmp/a", both
// "/tmp/a" and "/tmp/a/x" match, but "/tmp/ab" does not.
static int under_root(char const* path)
{
    for (int i = 0; i < root_count; ++i) {
        size_t n = strlen(roots[i]);
        if (strncmp(path, roots[i], n) == 0 && (path[n] == '/' || path[n] == '\0'))
            return 1;
    }
    return 0;
}

// The absolute form of a path given relative to a folder descriptor (or the working folder).
static int absolute(int dirfd, char const* path, char* out, size_t size)
{
    // A null path is never counted.
    if (!path)
        return 0;
    if (path[0] == '/') {
        int n = snprintf(out, size, "%s", path);
        return n > 0 && (size_t)n < size;
    }
    // A relative path is joined as text to the working folder or to the descriptor's folder. "."
    // and ".." parts stay as given, so under_root sees exactly that text.
    char base[4096];
    if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base))
            return 0;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n < 0)
            return 0;
        base[n] = '\0';
    }
    // A joined path that does not fit in out answers 0, so the call goes uncounted rather than
    // being judged on a cut path.
    int n = snprintf(out, size, "%s/%s", base, path);
    return n > 0 && (size_t)n < size;
}

// Gives the kernel's current name for the open file. For pipes, sockets and terminals the link
// text lies under no root, so writes to them are never counted.
static int fd_path(int fd, char* out, size_t size)
{
    if (fd < 0)
        return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0)
        return 0;
    out[n] = '\0';
    return 1;
}

// Counts one call; dies first when it is the chosen one. Answers the call's number (0: not
// counted).
static long hit(char const* name, char const* path)
{
    // Uncounted while disarmed, so the set-up before qm_crash_arm() does not shift the numbers.
    if (!__atomic_load_n(&armed, __ATOMIC_SEQ_CST))
        return 0;
    long n = __atomic_add_fetch(&counter, 1, __ATOMIC_SEQ_CST);
    char line[4200];
    // Example with QM_CRASH_AT=3: calls 1 and 2 go through without a line in the report. The third
    // writes "kill 3 name path", and the process dies before that call reaches libc.
    if (kill_at > 0 && n == kill_at) {
        snprintf(line, sizeof line, "kill %ld %s %s\n", n, name, path);
        report(line);
        // SIGKILL cannot be caught or ignored. The pause loop keeps this thread from returning
        // into the wrapped call while the signal is being delivered.
        kill(getpid(), SIGKILL);
        for (;;)
            pause();
    }
    // Only a counting run, one with no kill point, logs each call. That gives the harness the
    // numbers it can later choose kill points from.
    if (kill_at == 0) {
        snprintf(line, sizeof line, "call %ld %s %s\n", n, name, path);
        report(line);
    }
    return n;
}

// Records whether a counted call failed: a failed call changes nothing, so a kill before it
// leaves the same disk as a kill before the next one.
static void done(long n, long rc)
{
    // Nothing is recorded for uncounted calls or in a run that has a kill point.
    if (n == 0 || kill_at != 0)
        return;
    // errno is saved because report's open and write may change it, and the caller of the wrapped
    // call reads errno after a failure.
    int saved = errno;
    char line[64];
    // A negative rc is taken as failure. The fopen wrappers pass -1 for a null FILE*.
    snprintf(line, sizeof line, "result %ld %s\n", n, rc < 0 ? "failed" : "ok");
    report(line);
    errno = saved;
}

// armed is checked first so that unarmed calls skip getcwd and the /proc lookup entirely.
static long hit_path(char const* name, int dirfd, char const* path)
{
    if (!__atomic_load_n(&armed, __ATOMIC_SEQ_CST))
        return 0;
    char abs[4096];
    if (absolute(dirfd, path, abs, sizeof abs) && under_root(abs))
        return hit(name, abs);
    return 0;
}

static long hit_fd(char const* name, int fd)
{
    if (!__atomic_load_n(&armed, __ATOMIC_SEQ_CST))
        return 0;
    char p[4096];
    if (fd_path(fd, p, sizeof p) && under_root(p))
        return hit(name, p);
    return 0;
}

// Only an open that creates or truncates changes the disk by itself. An open for plain writing is
// left to the write wrappers, which count each write made through it.
#define CREATING(flags) (((flags) & (O_CREAT | O_TRUNC)) != 0)

// ---- opening

#define OPEN_WRAPPER(fname)                                                                         \
    int fname(char const* path, int flags, ...)                                                     \
    {                                                                                               \
        static int (*real)(char const*, int, ...);                                                  \
        if (!real)                                                                                  \
            real = next(#fname);                                                                    \
        mode_t mode = 0;                                                                            \
        if (flags & (O_CREAT | __O_TMPFILE)) {                                                      \
            va_list ap;                                                                             \
            va_start(ap, flags);                                                                    \
            mode = va_arg(ap, mode_t);                                                              \
            va_end(ap);                                                                             \
        }                                                                                           \
        long n = CREATING(flags) ? hit_path(#fname, AT_FDCWD, path) : 0;                           \
        int fd = real(path, flags, mode);                                                           \
        done(n, fd);                                                                                \
        return fd;                                                                                  \
    }
// Each name gets its own wrapper because a program may call either one. The mode is taken from the
// variable arguments only when the flags say one was passed, and 0 is forwarded otherwise.
// Counting happens before real() runs, so a kill here leaves the file as it was.
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(fname)                                                                       \
    int fname(int dirfd, char const* path, int flags, ...)                                          \
    {                                                                                               \
        static int (*real)(int, char const*, int, ...);                                             \
        if (!real)                                                                                  \
            real = next(#fname);                                                                    \
        mode_t mode = 0;                                                                            \
        if (flags & (O_CREAT | __O_TMPFILE)) {                                                      \
            va_list ap;                                                                             \
            va_start(ap, flags);                                                                    \
            mode = va_arg(ap, mode_t);                                                              \
            va_end(ap);                                                                             \
        }                                                                                           \
        long n = CREATING(flags) ? hit_path(#fname, dirfd, path) : 0;                              \
        int fd = real(dirfd, path, flags, mode);                                                    \
        done(n, fd);                                                                                \
        return fd;                                                                                  \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int creat(char const* path, mode_t mode)
{
    // creat always creates or truncates, so every call on a path under a root is counted.
    static int (*real)(char const*, mode_t);
    if (!real)
        real = next("creat");
    long n = hit_path("creat", AT_FDCWD, path);
    int fd = real(path, mode);
    done(n, fd);
    return fd;
}

// Any write, append or update mode counts, so "r+" and "wb" are counted and "r" is not. The file
// is counted when it is opened, because stdio's later writes to it are not seen.
static int writes_mode(char const* mode) { return mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+')); }

FILE* fopen(char const* path, char const* mode)
{
    static FILE* (*real)(char const*, char const*);
    if (!real)
        real = next("fopen");
    long n = writes_mode(mode) ? hit_path("fopen", AT_FDCWD, path) : 0;
    FILE* f = real(path, mode);
    done(n, f ? 0 : -1);
    return f;
}

// This duplicates fopen under the 64-bit name, since a program may call either one.
FILE* fopen64(char const* path, char const* mode)
{
    static FILE* (*real)(char const*, char const*);
    if (!real)
        real = next("fopen64");
    long n = writes_mode(mode) ? hit_path("fopen64", AT_FDCWD, path) : 0;
    FILE* f = real(path, mode);
    done(n, f ? 0 : -1);
    return f;
}

// ---- writing through a descriptor

ssize_t write(int fd, void const* buf, size_t n)
{
    // real_write is resolved here too, in case write is called before shim_init has run.
    if (!real_write)
        real_write = next("write");
    // What is counted is the file the descriptor names at the moment of the call, not the name it
    // was opened with.
    long k = hit_fd("write", fd);
    ssize_t r = real_write(fd, buf, n);
    done(k, r);
    return r;
}

// Each descriptor wrapper resolves its libc function once into a static pointer, counts the call,
// forwards it and records the result. The path wrappers further down have the same shape but check
// only one path: the source for rename and renameat, and the new name for link and symlink.
#define FD_WRAPPER(ret, fname, params, args)                                                        \
    ret fname params                                                                                \
    {                                                                                               \
        static ret(*real) params;                                                                   \
        if (!real)                                                                                  \
            real = next(#fname);                                                                    \
        long call = hit_fd(#fname, fd);                                                                \
        ret r = real args;                                                                          \
        done(call, (long)r);                                                                           \
        return r;                                                                                   \
    }

// Positioned and vectored writes are counted like write. Under QM_CRASH_NO_SYNC the flush wrappers
// below answer through fcntl(F_GETFD): a closed descriptor still fails with -1, as the real flush
// would, and an open one returns 0 without touching the disk.
FD_WRAPPER(ssize_t, pwrite, (int fd, void const* buf, size_t n, off_t off), (fd, buf, n, off))
FD_WRAPPER(ssize_t, pwrite64, (int fd, void const* buf, size_t n, off64_t off), (fd, buf, n, off))
FD_WRAPPER(ssize_t, writev, (int fd, struct iovec const* iov, int cnt), (fd, iov, cnt))
FD_WRAPPER(ssize_t, pwritev, (int fd, struct iovec const* iov, int cnt, off_t off), (fd, iov, cnt, off))
FD_WRAPPER(ssize_t, pwritev64, (int fd, struct iovec const* iov, int cnt, off64_t off), (fd, iov, cnt, off))
// A kill ends the process, not the machine: what was written is in the page cache either way,
// so with QM_CRASH_NO_SYNC the flushes are counted (and can be killed before) but skipped,
// which keeps hundreds of runs from waiting on the disk.
#define SYNC_WRAPPER(fname)                                                                         \
    int fname(int fd)                                                                               \
    {                                                                                               \
        static int (*real)(int);                                                                    \
        if (!real)                                                                                  \
            real = next(#fname);                                                                    \
        long call = hit_fd(#fname, fd);                                                                \
        int r = no_sync ? (fcntl(fd, F_GETFD) < 0 ? -1 : 0) : real(fd);                             \
        done(call, r);                                                                              \
        return r;                                                                                   \
    }
SYNC_WRAPPER(fsync)
SYNC_WRAPPER(fdatasync)
SYNC_WRAPPER(syncfs)
FD_WRAPPER(int, ftruncate, (int fd, off_t len), (fd, len))
FD_WRAPPER(int, ftruncate64, (int fd, off64_t len), (fd, len))
FD_WRAPPER(int, fchmod, (int fd, mode_t mode), (fd, mode))
FD_WRAPPER(int, fchown, (int fd, uid_t u, gid_t g), (fd, u, g))
FD_WRAPPER(int, futimens, (int fd, struct timespec const t[2]), (fd, t))

// ---- changing names

#define PATH_WRAPPER(ret, fname, params, path, args)                                                \
    ret fname params                                                                                \
    {                                                                                               \
        static ret(*real) params;                                                                   \
        if (!real)                                                                                  \
            real = next(#fname);                                                                    \
        long call = hit_path(#fname, AT_FDCWD, path);                                                  \
        ret r = real args;                                                                          \
        done(call, (long)r);                                                                           \
        return r;                                                                                   \
    }

#define PATHAT_WRAPPER(ret, fname, params, dirfd, path, args)                                       \
    ret fname params                                                                                \
    {                                                                                               \
        static ret(*real) params;                                                                   \
        if (!real)                                                                                  \
            real = next(#fname);                                                                    \
        long call = hit_path(#fname, dirfd, path);                                                     \
        ret r = real args;                                                                          \
        done(call, (long)r);                                                                           \
        return r;                                                                                   \
    }

PATH_WRAPPER(int, unlink, (char const* p), p, (p))
PATH_WRAPPER(int, rmdir, (char const* p), p, (p))
PATH_WRAPPER(int, remove, (char const* p), p, (p))
PATH_WRAPPER(int, mkdir, (char const* p, mode_t m), p, (p, m))
PATH_WRAPPER(int, chmod, (char const* p, mode_t m), p, (p, m))
PATH_WRAPPER(int, chown, (char const* p, uid_t u, gid_t g), p, (p, u, g))
PATH_WRAPPER(int, lchown, (char const* p, uid_t u, gid_t g), p, (p, u, g))
PATH_WRAPPER(int, truncate, (char const* p, off_t len), p, (p, len))
PATH_WRAPPER(int, truncate64, (char const* p, off64_t len), p, (p, len))
PATH_WRAPPER(int, symlink, (char const* target, char const* p), p, (target, p))
PATH_WRAPPER(int, link, (char const* from, char const* p), p, (from, p))
PATH_WRAPPER(int, rename, (char const* p, char const* to), p, (p, to))
PATHAT_WRAPPER(int, unlinkat, (int d, char const* p, int f), d, p, (d, p, f))
PATHAT_WRAPPER(int, mkdirat, (int d, char const* p, mode_t m), d, p, (d, p, m))
PATHAT_WRAPPER(int, fchmodat, (int d, char const* p, mode_t m, int f), d, p, (d, p, m, f))
PATHAT_WRAPPER(int, fchownat, (int d, char const* p, uid_t u, gid_t g, int f), d, p, (d, p, u, g, f))
PATHAT_WRAPPER(int, utimensat, (int d, char const* p, struct timespec const t[2], int f), d, p, (d, p, t, f))
PATHAT_WRAPPER(int, symlinkat, (char const* target, int d, char const* p), d, p, (target, d, p))
PATHAT_WRAPPER(int, linkat, (int fd, char const* from, int d, char const* p, int f), d, p, (fd, from, d, p, f))
PATHAT_WRAPPER(int, renameat, (int d, char const* p, int d2, char const* to), d, p, (d, p, d2, to))
PATHAT_WRAPPER(int, renameat2, (int d, char const* p, int d2, char const* to, unsigned f), d, p, (d, p, d2, to, f))
