#ifndef VORDA_EXPORT_H
#define VORDA_EXPORT_H

/// @file
/// The markers of what the shared object exports, and of what it keeps to itself.

/// The library is built with hidden visibility; only what carries VORDA_EXPORT is part of the
/// shared object's interface, and that interface is held by the binary-interface check
/// (tools/abi-check.sh): what is exported stays, with its signature, from release to release.
#define VORDA_EXPORT __attribute__((visibility("default")))

/// A member of an exported class that only the library itself calls: its helpers and the
/// plumbing between its classes. It is not exported, so it may change or move at any time; a
/// client cannot call it.
#define VORDA_INTERNAL __attribute__((visibility("hidden")))

/// An inline member that the shared object exports as well: the callers see its body and inline
/// it, and the library's own build emits one exported copy, for clients that call it out of line
/// (every client built while it was not inline).
#ifdef VORDA_BUILDING_LIBRARY
#define VORDA_EXPORT_INLINE __attribute__((visibility("default"), used))
#else
#define VORDA_EXPORT_INLINE __attribute__((visibility("default")))
#endif

#endif
