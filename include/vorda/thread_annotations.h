#ifndef VORDA_THREAD_ANNOTATIONS_H
#define VORDA_THREAD_ANNOTATIONS_H

/// @file
/// The marks of the library's locking that Clang's thread-safety analysis checks (-Wthread-safety):
/// which mutex guards a field, which an operation expects held, which a guard takes and gives
/// back. They change no layout and no code; on other compilers they expand to nothing.

#if defined(__clang__)
/// One thread-safety attribute of Clang.
#define VORDA_THREAD_ANNOTATION(x) __attribute__((x))
#else
/// One thread-safety attribute of Clang; nothing on this compiler.
#define VORDA_THREAD_ANNOTATION(x)
#endif

/// A type whose objects are mutexes (the kind of capability named by x, "mutex").
#define VORDA_CAPABILITY(x) VORDA_THREAD_ANNOTATION(capability(x))
/// A class whose objects hold a mutex for their scope (a guard).
#define VORDA_SCOPED_CAPABILITY VORDA_THREAD_ANNOTATION(scoped_lockable)
/// A field that is read and written only with the mutex x held.
#define VORDA_GUARDED_BY(x) VORDA_THREAD_ANNOTATION(guarded_by(x))
/// A pointer whose object is used only with the mutex x held.
#define VORDA_PT_GUARDED_BY(x) VORDA_THREAD_ANNOTATION(pt_guarded_by(x))
/// An operation that expects the mutexes given held by its caller, and leaves them held.
#define VORDA_REQUIRES(...) VORDA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// An operation that takes the mutexes given (a guard's: the one it holds) and returns with them
/// held.
#define VORDA_ACQUIRE(...) VORDA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// An operation that gives back the mutexes given (a guard's: the one it holds).
#define VORDA_RELEASE(...) VORDA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// An operation whose locking the analysis cannot follow (each use says why).
#define VORDA_NO_THREAD_SAFETY_ANALYSIS VORDA_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
