// Stand-ins for the system calls of the POSIX units (posix_calls.h): a test
// makes the N-th call of one entry that a predicate picks fail with an
// errno, or runs its own code around the real call. The real calls are
// back when the object goes, however the test ends.
//
//   fault_calls calls;
//   calls.fail<&posix_calls::close>(2, EIO);               // the second close
//   calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open); // every match
//   calls.on<&posix_calls::renameat>([&](auto real, int a, const char *f, int b, const char *t) {
//       ...; return real(a, f, b, t);
//   });
#ifndef RGBX2BMP_TEST_FAULT_CALLS_H
#define RGBX2BMP_TEST_FAULT_CALLS_H

#include "posix_calls.h"

#include <cerrno>
#include <functional>
#include <list>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace fault_detail {

// One entry's stand-in: a plain function (the table holds no closures) that
// runs the handlers set on the entry, the last one first; each one's
// `real` is the one set before it, and the first one's the real call.
template <auto entry, typename = decltype(entry)>
struct slot;

template <auto entry, typename R, typename... A>
struct slot<entry, R (*posix_calls::*)(A...)> {
    using real_call = R (*)(A...);
    static inline std::vector<std::function<R(real_call, A...)>> handlers;
    static inline real_call real = nullptr;
    static inline std::size_t level = 0;  // handlers below the one running
    static R below(A... a)
    {
        if (level == 0) {
            return real(a...);
        }
        const std::size_t mine = --level;
        R result = handlers[mine](&below, a...);
        level = mine + 1;
        return result;
    }
    static R call(A... a)
    {
        const std::size_t outer = level;
        level = handlers.size();
        R result = below(a...);
        level = outer;
        return result;
    }
};

// What a failed call returns: MAP_FAILED for mmap, -1 for the others.
template <typename R>
R failure_value()
{
    if constexpr (std::is_pointer_v<R>) {
        return static_cast<R>(MAP_FAILED);
    } else {
        return static_cast<R>(-1);
    }
}

} // namespace fault_detail

// Puts back the calls as they were when it was made, however a test that
// points entries of the table elsewhere by hand ends.
struct real_calls_after {
    posix_calls saved = system_calls;
    ~real_calls_after() { system_calls = saved; }
};

class fault_calls {
public:
    fault_calls() = default;
    ~fault_calls()
    {
        system_calls = saved;
        for (auto &reset : resets) {
            reset();
        }
    }
    fault_calls(const fault_calls &) = delete;
    fault_calls &operator=(const fault_calls &) = delete;

    // The real calls, as they were when the object was made.
    const posix_calls saved = system_calls;

    // Calls `handler(real, arguments...)` in place of the entry, where
    // `real` is what the entry called before (the real call, or the handler
    // set before this one).
    template <auto entry, typename handler_type>
    void on(handler_type handler)
    {
        using s = fault_detail::slot<entry>;
        if (s::handlers.empty()) {
            s::real = saved.*entry;
            resets.push_back([] { s::handlers.clear(); });
        }
        s::handlers.emplace_back(std::move(handler));
        system_calls.*entry = &s::call;
    }

    // The `nth` call of the entry that `match(arguments...)` accepts, counted
    // from 1, fails with `code` (0: every one of them); the others are made.
    // The count of matching calls so far, to look at.
    template <auto entry, typename match_type>
    const int &fail(int nth, int code, match_type match)
    {
        int &seen = counts.emplace_back(0);
        on<entry>([&seen, nth, code, match](auto real, auto... a) {
            if (match(a...)) {
                ++seen;
                if (nth == 0 || seen == nth) {
                    errno = code;
                    return fault_detail::failure_value<decltype(real(a...))>();
                }
            }
            return real(a...);
        });
        return seen;
    }

    template <auto entry>
    const int &fail(int nth, int code)
    {
        return fail<entry>(nth, code, [](auto...) { return true; });
    }

private:
    std::list<int> counts;
    std::vector<void (*)()> resets;
};

// The close of a regular file of `size` bytes (the filled output) fails
// with EIO, the file closed all the same, as a close that could not write
// back the data does.
inline void fail_filled_close(fault_calls &calls, off_t size)
{
    calls.on<&posix_calls::close>([size](auto real, int fd) {
        struct stat info {};
        const bool filled = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == size;
        const int result = real(fd);
        if (filled) {
            errno = EIO;
            return -1;
        }
        return result;
    });
}

// Predicates for openat's arguments (dir, name, flags, mode).
#ifdef O_TMPFILE
inline bool unnamed_open(int, const char *, int flags, mode_t)
{
    return (flags & O_TMPFILE) == O_TMPFILE;
}
#else
inline bool unnamed_open(int, const char *, int, mode_t)
{
    return false;
}
#endif

// The exclusive creation of a hidden temporary name.
inline bool hidden_create(int, const char *name, int flags, mode_t)
{
    return (flags & O_EXCL) != 0 && name[0] == '.' && !unnamed_open(0, name, flags, 0);
}

#endif
