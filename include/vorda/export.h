#ifndef VORDA_EXPORT_H
#define VORDA_EXPORT_H

// The library is built with hidden visibility; only what carries VORDA_EXPORT is part of the
// shared object's interface.
#define VORDA_EXPORT __attribute__((visibility("default")))

#endif
