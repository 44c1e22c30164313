// Clang's thread-safety annotations (-Wthread-safety), after Abseil's
// thread_annotations.h. They state which lock guards a member and which
// locks a function needs, takes or must not hold; clang checks them at
// compile time (the clang flavour of scripts/build.sh treats a violation as
// an error). Under other compilers they expand to nothing.
//
//   GUARDED_BY(mu)          the member is read and written only with mu held
//   PT_GUARDED_BY(mu)       what the pointer points to is guarded by mu
//   REQUIRES(mu)            the caller holds mu exclusively
//   REQUIRES_SHARED(mu)     the caller holds mu at least shared
//   ACQUIRE / RELEASE       the function takes / gives back mu (exclusive)
//   ACQUIRE_SHARED / RELEASE_SHARED, RELEASE_GENERIC   the shared forms
//   TRY_ACQUIRE(ok, mu)     takes mu when it returns ok
//   EXCLUDES(mu)            the caller must not hold mu (the function takes
//                           it, or must not run under it)
//   ACQUIRED_BEFORE(mu) / ACQUIRED_AFTER(mu)   lock order between members
//   CAPABILITY("mutex")     the class is a lock
//   SCOPED_CAPABILITY       the class holds a lock for a scope (RAII)
//   RETURN_CAPABILITY(mu)   the function returns (a reference to) mu
//   NO_THREAD_SAFETY_ANALYSIS   the function is not checked; say why
//
// Lambdas are checked as functions of their own: one that runs under a lock
// its caller holds says so, `[&](...) REQUIRES(mu) { ... }`.
#pragma once

#if defined(__clang__)
#define VZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VZ_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) VZ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VZ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VZ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VZ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VZ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CAPABILITY(x) VZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VZ_THREAD_ANNOTATION(scoped_lockable)
#define RETURN_CAPABILITY(x) VZ_THREAD_ANNOTATION(lock_returned(x))
#define ASSERT_CAPABILITY(x) VZ_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS VZ_THREAD_ANNOTATION(no_thread_safety_analysis)
