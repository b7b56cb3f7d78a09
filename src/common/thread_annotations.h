// Clang's thread-safety analysis (-Wthread-safety): macros that say which
// mutex guards which field and which functions expect it held. Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define ZANDREL_TSA(x) __attribute__((x))
#else
#define ZANDREL_TSA(x)
#endif

#define CAPABILITY(x) ZANDREL_TSA(capability(x))
#define SCOPED_CAPABILITY ZANDREL_TSA(scoped_lockable)
#define GUARDED_BY(x) ZANDREL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZANDREL_TSA(pt_guarded_by(x))
#define REQUIRES(...) ZANDREL_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZANDREL_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZANDREL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZANDREL_TSA(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZANDREL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZANDREL_TSA(no_thread_safety_analysis)
