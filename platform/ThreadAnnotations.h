#pragma once

// The locking contracts that clang's -Wthread-safety checks at compile time: which mutex guards a
// field, which a function needs held or must not hold. Other compilers see nothing.
#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A type that is a lock, and one that holds a lock for its scope.
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)

// The field is read with the mutex held, shared at least, and written with it held alone.
#define GUARDED_BY(mutex) THREAD_ANNOTATION(guarded_by(mutex))

// The caller holds the mutex, or must not hold it.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the mutex and returns holding it, or lets go of it.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// The order in which mutexes nest: this one is taken before, or after, the ones named, never the
// other way round. Checked with -Wthread-safety-beta.
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
