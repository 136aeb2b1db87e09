#pragma once

// Clang's thread-safety attributes: the `threads` build checks with -Wthread-safety that a
// field is touched only with its lock held. Other compilers see nothing.
#if defined(__clang__)
#define ZS_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZS_THREAD_ATTRIBUTE(x)
#endif

#define ZS_CAPABILITY(name) ZS_THREAD_ATTRIBUTE(capability(name))
#define ZS_SCOPED_CAPABILITY ZS_THREAD_ATTRIBUTE(scoped_lockable)
#define ZS_GUARDED_BY(lock) ZS_THREAD_ATTRIBUTE(guarded_by(lock))
#define ZS_PT_GUARDED_BY(lock) ZS_THREAD_ATTRIBUTE(pt_guarded_by(lock))
#define ZS_ACQUIRED_BEFORE(...) ZS_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ZS_ACQUIRED_AFTER(...) ZS_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ZS_REQUIRES(...) ZS_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ZS_ACQUIRE(...) ZS_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ZS_RELEASE(...) ZS_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ZS_TRY_ACQUIRE(...) ZS_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ZS_EXCLUDES(...) ZS_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ZS_NO_THREAD_SAFETY_ANALYSIS ZS_THREAD_ATTRIBUTE(no_thread_safety_analysis)
